/*
 * Runs each manager client call as a closure on worker_, away from the caller's thread. The
 * closure catches whatever the call throws into an exception_ptr and hands it to the completion,
 * together with any result gathered before the throw. daemonStarterFor checks the daemon program
 * each time the daemon is to be started, then hands over to host::daemonStarter. describeError
 * turns a captured exception into the text shown to the user.
 */
#include "Corvane/Core/DomainService.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "FileProviderHost/HostError.hpp"

namespace corvane::app {

std::function<void()> daemonStarterFor(std::filesystem::path program,
                                       std::vector<std::string> arguments,
                                       std::filesystem::path logFile) {
    // `program` is passed as an lvalue, not moved, because the closure on the next line still
    // captures it.
    auto start = host::daemonStarter(program, std::move(arguments), std::move(logFile));
    return [program = std::move(program), start = std::move(start)] {
        std::error_code error;
        // The error_code overload does not throw; when it reports an error, that error's message
        // becomes the reason, otherwise a plain "not a program file" does (a directory, for
        // instance).
        const bool regular = std::filesystem::is_regular_file(program, error);
        std::string reason;
        if (!regular) {
            reason = error ? error.message() : "not a program file";
        } else if (::access(program.c_str(), X_OK) != 0) {
            reason = std::strerror(errno);
        }
        if (!reason.empty()) {
            // The check runs on every start rather than once at creation, so a program deleted or
            // made non-executable later is still named here.
            throw host::HostError(host::HostErrorCode::notAnswering,
                                  "The file provider daemon could not be started: " +
                                      program.string() + ": " + reason + ".");
        }
        start();
    };
}

std::string describeError(const std::exception_ptr& error) {
    // A null pointer is the success case and yields an empty string.
    if (!error) {
        return {};
    }
    try {
        // Rethrowing is the only way to learn the exception's type; anything not derived from
        // std::exception gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void ManagerClientDomainService::start(std::function<void()> call) {
    // The stop token is ignored: once a call has begun it runs to its end.
    worker_.run([call = std::move(call)](std::stop_token) { call(); });
}

void ManagerClientDomainService::getDomains(DomainsCompletion completion) {
    start([this, completion = std::move(completion)] {
        std::vector<fp::Domain> domains;
        std::exception_ptr error;
        try {
            // Only the domain of each status is kept; if domains() itself throws, the list stays
            // empty.
            for (auto& status : client_.domains()) {
                domains.push_back(std::move(status.domain));
            }
        } catch (...) {
            error = std::current_exception();
        }
        // The completion runs outside the try, so an exception thrown by the completion itself is
        // not handed back to it as the call's error.
        completion(std::move(domains), error);
    });
}

namespace {

// Shared shape of the calls without a result: the completion gets a null pointer on success, or
// what the call threw.
template <typename Call>
std::function<void()> errorCall(Call call, ErrorCompletion completion) {
    return [call = std::move(call), completion = std::move(completion)] {
        std::exception_ptr error;
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        completion(error);
    };
}

}  // namespace

void ManagerClientDomainService::add(const fp::Domain& domain, ErrorCompletion completion) {
    // The arguments are captured by value, so the caller's objects may be gone before the worker
    // gets to the call.
    start(errorCall([this, domain] { client_.add(domain); }, std::move(completion)));
}

void ManagerClientDomainService::remove(const std::string& identifier, ErrorCompletion completion) {
    start(errorCall([this, identifier] { client_.remove(identifier); }, std::move(completion)));
}

void ManagerClientDomainService::disconnect(const std::string& identifier,
                                            const std::string& reason, ErrorCompletion completion) {
    start(errorCall([this, identifier, reason] { client_.disconnect(identifier, reason); },
                    std::move(completion)));
}

void ManagerClientDomainService::reconnect(const std::string& identifier,
                                           ErrorCompletion completion) {
    start(errorCall([this, identifier] { client_.reconnect(identifier); }, std::move(completion)));
}

void ManagerClientDomainService::materialisedItems(const std::string& identifier,
                                                   ItemsCompletion completion) {
    // On failure the completion gets an empty item list along with the error.
    start([this, identifier, completion = std::move(completion)] {
        std::vector<host::MaterialisedItem> items;
        std::exception_ptr error;
        try {
            items = client_.materialisedItems(identifier);
        } catch (...) {
            error = std::current_exception();
        }
        completion(std::move(items), error);
    });
}

void ManagerClientDomainService::evict(const std::string& identifier, const std::string& item,
                                       ErrorCompletion completion) {
    start(errorCall([this, identifier, item] { client_.evict(identifier, item); },
                    std::move(completion)));
}

void ManagerClientDomainService::pendingChanges(const std::string& identifier,
                                                PendingCompletion completion) {
    // On failure `changes` stays default-constructed, and the error tells the receiver not to
    // trust it.
    start([this, identifier, completion = std::move(completion)] {
        host::PendingChanges changes;
        std::exception_ptr error;
        try {
            changes = client_.pendingChanges(identifier);
        } catch (...) {
            error = std::current_exception();
        }
        completion(std::move(changes), error);
    });
}

}  // namespace corvane::app
