// The file provider manager as the application sees it: the domains registered for it, and per
// domain add, remove, disconnect, reconnect, the materialised items and eviction. Every call
// returns at once; its completion runs exactly once, on any thread, later (never inside the
// call). The models hand completions back to the main queue themselves.
//
// Production: ManagerClientDomainService, over the host's manager client. Tests: a scripted
// service whose completions the test releases in any order.
//
// Thread safety: calls may come from any thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/FileProvider/Types.hpp"

namespace corvane::app {

// Null on success.
using ErrorCompletion = std::function<void(std::exception_ptr error)>;

class DomainService {
  public:
    using DomainsCompletion =
        std::function<void(std::vector<fp::Domain> domains, std::exception_ptr error)>;
    using ItemsCompletion =
        std::function<void(std::vector<host::MaterialisedItem> items, std::exception_ptr error)>;

    virtual ~DomainService() = default;

    virtual void getDomains(DomainsCompletion completion) = 0;
    virtual void add(const fp::Domain& domain, ErrorCompletion completion) = 0;
    virtual void remove(const std::string& identifier, ErrorCompletion completion) = 0;
    virtual void disconnect(const std::string& identifier, const std::string& reason,
                            ErrorCompletion completion) = 0;
    virtual void reconnect(const std::string& identifier, ErrorCompletion completion) = 0;
    virtual void materialisedItems(const std::string& identifier, ItemsCompletion completion) = 0;
    virtual void evict(const std::string& identifier, const std::string& item,
                       ErrorCompletion completion) = 0;
};

// The text the user and the log see for an error: what() of a standard exception.
std::string describeError(const std::exception_ptr& error);

// Runs each call on a thread of its own, since a manager client call blocks until the daemon
// answers (a removal waits for the domain's unmount) and a slow call must not hold up the others.
// The destructor waits for calls still running.
class ManagerClientDomainService final : public DomainService {
  public:
    explicit ManagerClientDomainService(host::ManagerClient& client) : client_(client) {}
    ~ManagerClientDomainService() override;

    void getDomains(DomainsCompletion completion) override;
    void add(const fp::Domain& domain, ErrorCompletion completion) override;
    void remove(const std::string& identifier, ErrorCompletion completion) override;
    void disconnect(const std::string& identifier, const std::string& reason,
                    ErrorCompletion completion) override;
    void reconnect(const std::string& identifier, ErrorCompletion completion) override;
    void materialisedItems(const std::string& identifier, ItemsCompletion completion) override;
    void evict(const std::string& identifier, const std::string& item,
               ErrorCompletion completion) override;

  private:
    void start(std::function<void()> call);

    host::ManagerClient& client_;
    std::mutex mutex_;
    std::condition_variable finished_;
    int running_ = 0;  // guarded by mutex_
};

}  // namespace corvane::app
