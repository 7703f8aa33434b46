/*
 * Sends each manager request over a freshly connected ControlClient and turns the replies into the
 * application's types. call is the only path to the daemon. It tries to connect, and only on
 * notAnswering with a starter given does it start the daemon and keep reconnecting until the start
 * time-out passes. The request is sent only once a connection stands. daemonStarter builds such a
 * starter, which leaves the daemon in its own session.
 */
#include "FileProviderHost/ManagerClient.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "FileProviderHost/ControlSocket.hpp"
#include "FileProviderHost/HostError.hpp"

namespace corvane::host {

using nlohmann::json;

ManagerClient::ManagerClient(ManagerClientOptions options, platform::Clock& clock,
                             platform::Sleeper& sleeper)
    : options_(std::move(options)), clock_(clock), sleeper_(sleeper) {}

json ManagerClient::call(const std::string& op, json arguments) {
    std::optional<ControlClient> client;
    try {
        client.emplace(options_.socketPath, options_.replyTimeout);
    } catch (const HostError& error) {
        // Any other error, or notAnswering with no starter, reaches the caller unchanged; only the
        // case that starting the daemon could cure leaves client empty.
        if (error.code() != HostErrorCode::notAnswering || !options_.startDaemon) {
            throw;
        }
    }
    if (!client) {
        options_.startDaemon();
        // With the defaults (a 10000 ms time-out and 50 ms between tries), a slow daemon gets
        // roughly 200 attempts. The deadline is checked only after a failed attempt, so at least
        // one attempt follows the start.
        const auto deadline = clock_.monotonicNow() + options_.startTimeout;
        while (!client) {
            try {
                client.emplace(options_.socketPath, options_.replyTimeout);
            } catch (const HostError& error) {
                // Any error but notAnswering cannot be cured by waiting, so it ends the wait at
                // once.
                if (error.code() != HostErrorCode::notAnswering) {
                    throw;
                }
                if (clock_.monotonicNow() >= deadline) {
                    throw HostError(HostErrorCode::notAnswering,
                                    "The file provider daemon was started but does not answer "
                                    "on " +
                                        options_.socketPath.string() + ".");
                }
                // A default std::stop_token has no stop state, so nothing can cut this pause
                // short.
                sleeper_.sleep(options_.retryInterval, std::stop_token{});
            }
        }
    }
    return client->call(op, std::move(arguments));
}

std::vector<DomainStatus> ManagerClient::domains() {
    const json result = call("domains", json::object());
    const auto bad = [] {
        return HostError(HostErrorCode::malformedRequest, "The list of domains cannot be read.");
    };
    if (!result.is_array()) {
        throw bad();
    }
    std::vector<DomainStatus> domains;
    for (const json& entry : result) {
        // An entry that is not an object with a string identifier, a string displayName and a
        // boolean connected fails the whole list with malformedRequest.
        if (!entry.is_object() || !entry.contains("identifier") ||
            !entry["identifier"].is_string() || !entry.contains("displayName") ||
            !entry["displayName"].is_string() || !entry.contains("connected") ||
            !entry["connected"].is_boolean()) {
            throw bad();
        }
        DomainStatus status;
        status.domain = {entry["identifier"].get<std::string>(),
                         entry["displayName"].get<std::string>()};
        status.connected = entry["connected"].get<bool>();
        // Optional: when it is absent or not a string, the reason stays empty.
        if (entry.contains("disconnectReason") && entry["disconnectReason"].is_string()) {
            status.disconnectReason = entry["disconnectReason"].get<std::string>();
        }
        domains.push_back(std::move(status));
    }
    return domains;
}

void ManagerClient::add(const fp::Domain& domain) {
    call("add", {{"identifier", domain.identifier}, {"displayName", domain.displayName}});
}

void ManagerClient::remove(const std::string& identifier) {
    call("remove", {{"identifier", identifier}});
}

void ManagerClient::disconnect(const std::string& identifier, const std::string& reason) {
    call("disconnect", {{"identifier", identifier}, {"reason", reason}});
}

void ManagerClient::reconnect(const std::string& identifier) {
    call("reconnect", {{"identifier", identifier}});
}

std::vector<MaterialisedItem> ManagerClient::materialisedItems(const std::string& identifier) {
    return materialisedItemsFromJson(call("materialisedItems", {{"identifier", identifier}}));
}

void ManagerClient::evict(const std::string& identifier, const std::string& item) {
    call("evict", {{"identifier", identifier}, {"item", item}});
}

PendingChanges ManagerClient::pendingChanges(const std::string& identifier) {
    return pendingChangesFromJson(call("pendingChanges", {{"identifier", identifier}}));
}

std::function<void()> daemonStarter(std::filesystem::path program,
                                    std::vector<std::string> arguments,
                                    std::filesystem::path logFile) {
    return [program = std::move(program), arguments = std::move(arguments),
            logFile = std::move(logFile)] {
        std::vector<std::string> all = arguments;
        all.insert(all.begin(), program.string());
        // argv points into `all`, which lives until execv, and ends with the null pointer execv
        // needs; its first entry is `program`, which execv takes as a path without searching PATH.
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // Forked twice so that the daemon is nobody's child: the caller has no process to wait
        // for, and the daemon outlives it.
        const pid_t first = ::fork();
        if (first < 0) {
            throw HostError(HostErrorCode::notAnswering, "The daemon could not be started.");
        }
        if (first == 0) {
            ::setsid();
            // Only the grandchild, for which fork returned 0, goes on; the middle child exits, so
            // the parent's wait ends quickly.
            if (::fork() != 0) {
                ::_exit(0);
            }
            const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            const int output =
                logFile.empty()
                    ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                    : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (input >= 0) {
                ::dup2(input, 0);
            }
            if (output >= 0) {
                ::dup2(output, 1);
                ::dup2(output, 2);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        // Reaps the middle child so it leaves no zombie, waiting again when a signal interrupts
        // the wait; its exit status is not looked at.
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
    };
}

}  // namespace corvane::host
