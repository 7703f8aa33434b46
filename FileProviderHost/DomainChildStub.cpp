// Stands in for the domain process until the replica and the mount are built: it only waits to
// be stopped, so that the daemon's supervision can run end to end.
#include <condition_variable>
#include <mutex>

#include "FileProviderHost/DomainChild.hpp"
#include "Platform/Logger.hpp"

namespace corvane::host {

int runDomainChild(const DomainChildOptions& options, std::stop_token stop) {
    const platform::Logger log("com.pellmoorsoftware.corvane.fileproviderd", "DomainChild");
    log.notice("domain %{public}s has no mount in this build", options.domainIdentifier);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait(lock, stop, [] { return false; });
    return 0;
}

}  // namespace corvane::host
