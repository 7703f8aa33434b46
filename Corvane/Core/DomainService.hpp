// The file provider manager as the application sees it: the domains registered for it, and per
// domain add, remove, disconnect, reconnect, the materialised items, eviction and the count of
// files with changes not yet uploaded. Every call
// returns at once; its completion runs once, on any thread, later (never inside the call), as
// long as the service lives. The models hand completions back to the main queue themselves.
//
// Production: ManagerClientDomainService, over the host's manager client. Tests: a scripted
// service whose completions the test releases in any order.
//
// Thread safety: calls may come from any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Corvane/Core/WorkerThread.hpp"
#include "FileProviderHost/ChildControl.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "FileProviderHost/PendingChanges.hpp"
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
    using PendingCompletion =
        std::function<void(host::PendingChanges changes, std::exception_ptr error)>;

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
    virtual void pendingChanges(const std::string& identifier, PendingCompletion completion) = 0;
};

// The text the user and the log see for an error: what() of a standard exception.
std::string describeError(const std::exception_ptr& error);

// The manager client's way to start the file provider daemon: host::daemonStarter, once
// `program` is known to be a file this user may run. The daemon is started detached, so a
// program that cannot run at all would otherwise only show as a daemon that does not answer.
// The starter throws host::HostError (not answering) naming the program when it cannot be run.
std::function<void()> daemonStarterFor(std::filesystem::path program,
                                       std::vector<std::string> arguments,
                                       std::filesystem::path logFile);

// Runs the calls one after the other on a worker thread of its own, since a manager client call
// blocks until the daemon answers. One at a time and in the order given, so that reconciliations
// that overlap reach the daemon in the order they were made and the latest one decides what
// stays registered. The destructor lets the call under way finish and drops the others, whose
// completions then never run.
class ManagerClientDomainService final : public DomainService {
  public:
    explicit ManagerClientDomainService(host::ManagerClient& client) : client_(client) {}

    void getDomains(DomainsCompletion completion) override;
    void add(const fp::Domain& domain, ErrorCompletion completion) override;
    void remove(const std::string& identifier, ErrorCompletion completion) override;
    void disconnect(const std::string& identifier, const std::string& reason,
                    ErrorCompletion completion) override;
    void reconnect(const std::string& identifier, ErrorCompletion completion) override;
    void materialisedItems(const std::string& identifier, ItemsCompletion completion) override;
    void evict(const std::string& identifier, const std::string& item,
               ErrorCompletion completion) override;
    void pendingChanges(const std::string& identifier, PendingCompletion completion) override;

  private:
    void start(std::function<void()> call);

    host::ManagerClient& client_;
    WorkerThread worker_;  // last: stops before the client reference could matter
};

}  // namespace corvane::app
