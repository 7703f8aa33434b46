// corvane-fileproviderd: the file provider daemon of one user, a domain's process, and a small
// command line over the daemon's control socket.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderHost/Daemon.hpp"
#include "FileProviderHost/DomainChild.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/SharedContainer.hpp"
#include "SharedModels/AccountStore.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage:\n"
    "  corvane-fileproviderd [serve] [--socket PATH] [--state DIR] [--mount-root DIR]\n"
    "      [--container DIR]\n"
    "      Runs the daemon: keeps the registered domains and mounts each connected one at\n"
    "      <mount root>/Corvane-<display name> (mount root: $CORVANE_MOUNT_ROOT, else\n"
    "      ~/CloudStorage). Socket: $XDG_RUNTIME_DIR/corvane/fileproviderd.sock; state:\n"
    "      ${XDG_STATE_HOME:-~/.local/state}/corvane/fileprovider.\n"
    "  corvane-fileproviderd domain --identifier ID --display-name NAME --state DIR\n"
    "      --mount DIR --container DIR\n"
    "      Runs one domain (started by the daemon).\n"
    "  corvane-fileproviderd [--socket PATH] [--no-start] COMMAND\n"
    "      Asks the daemon, starting it when nothing answers (unless --no-start):\n"
    "        list | add ID NAME | remove ID | disconnect ID REASON | reconnect ID\n"
    "        materialised ID | evict ID ITEM\n"
    "        register-accounts   adds a domain for every account of the accounts file\n";

// Options of the form "--name value"; anything else is a positional word.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    bool noStart = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--no-start") {
            arguments.noStart = true;
        } else if (word.rfind("--", 0) == 0) {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            arguments.options[word.substr(2)] = argv[++i];
        } else {
            arguments.words.push_back(word);
        }
    }
    return arguments;
}

std::string option(const Arguments& arguments, const std::string& name,
                   const std::string& fallback = {}) {
    const auto found = arguments.options.find(name);
    return found == arguments.options.end() ? fallback : found->second;
}

// Stop signals are taken by one thread, which turns them into a stop request; every other
// thread (made after this) keeps them blocked.
class StopOnSignal {
  public:
    StopOnSignal() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::jthread([this] {
            int signal = 0;
            sigwait(&signals_, &signal);
            signalled_ = true;
            source_.request_stop();
        });
    }
    ~StopOnSignal() {
        // Wakes the waiting thread if no signal came.
        if (!signalled_) {
            pthread_kill(thread_.native_handle(), SIGTERM);
        }
    }
    std::stop_token token() const { return source_.get_token(); }
    void requestStop() { source_.request_stop(); }

  private:
    sigset_t signals_{};
    std::atomic<bool> signalled_{false};
    std::stop_source source_;
    std::jthread thread_;
};

fs::path selfProgram() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("corvane-fileproviderd") : self;
}

int serve(const Arguments& arguments) {
    const auto environment = host::HostEnvironment::ofProcess();
    host::DaemonOptions options;
    options.socketPath = option(arguments, "socket", host::controlSocketPath(environment).string());
    options.stateFolder = option(arguments, "state", host::daemonStateFolder(environment).string());
    options.mountRoot = option(arguments, "mount-root", host::mountRoot(environment).string());
    const std::string container = option(arguments, "container");
    options.container = container.empty() ? platform::sharedContainerPath() : fs::path(container);
    options.program = selfProgram();
    StopOnSignal stop;
    try {
        host::runDaemon(options, stop.token());
    } catch (const host::HostError& error) {
        if (error.code() == host::HostErrorCode::alreadyRunning) {
            std::fprintf(stderr,
                         "corvane-fileproviderd: a daemon is already running for this user "
                         "(socket %s); not starting a second one.\n",
                         options.socketPath.c_str());
            return 2;
        }
        throw;
    }
    return 0;
}

int domain(const Arguments& arguments) {
    host::DomainChildOptions options;
    options.domainIdentifier = option(arguments, "identifier");
    options.displayName = option(arguments, "display-name");
    options.stateFolder = option(arguments, "state");
    options.mountPoint = option(arguments, "mount");
    options.container = option(arguments, "container");
    if (options.domainIdentifier.empty() || options.displayName.empty() ||
        options.stateFolder.empty() || options.mountPoint.empty() || options.container.empty()) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    StopOnSignal stop;
    // A domain process ends with its daemon: it unmounts and the restarted daemon mounts anew.
    std::jthread parentWatch;
    if (const std::string pipe = option(arguments, "parent-pipe"); !pipe.empty()) {
        const int descriptor = std::atoi(pipe.c_str());
        parentWatch = std::jthread([&stop, descriptor](std::stop_token own) {
            if (host::waitForParentEnd(descriptor, own)) {
                stop.requestStop();
            }
        });
    }
    return host::runDomainChild(options, stop.token());
}

void printDomains(const std::vector<host::DomainStatus>& domains) {
    for (const auto& status : domains) {
        std::printf("%s\t%s\t%s%s%s\n", status.domain.identifier.c_str(),
                    status.domain.displayName.c_str(),
                    status.connected ? "connected" : "disconnected",
                    status.disconnectReason.empty() ? "" : ": ", status.disconnectReason.c_str());
    }
}

int command(const Arguments& arguments) {
    const auto environment = host::HostEnvironment::ofProcess();
    host::ManagerClientOptions options;
    options.socketPath = option(arguments, "socket", host::controlSocketPath(environment).string());
    if (!arguments.noStart) {
        std::vector<std::string> daemonArguments = {"serve", "--socket",
                                                    options.socketPath.string()};
        fs::path logFile;
        if (const auto state = arguments.options.find("state"); state != arguments.options.end()) {
            daemonArguments.insert(daemonArguments.end(), {"--state", state->second});
        }
        if (const auto root = arguments.options.find("mount-root");
            root != arguments.options.end()) {
            daemonArguments.insert(daemonArguments.end(), {"--mount-root", root->second});
        }
        const fs::path stateFolder =
            option(arguments, "state", host::daemonStateFolder(environment).string());
        platform::createPrivateDirectory(stateFolder);
        options.startDaemon =
            host::daemonStarter(selfProgram(), daemonArguments, stateFolder / "fileproviderd.log");
    }
    host::ManagerClient client(options, platform::Clock::system(), platform::Sleeper::real());
    const auto& words = arguments.words;
    const auto need = [&](std::size_t count) {
        if (words.size() != count) {
            throw host::HostError(host::HostErrorCode::invalidArgument,
                                  "Wrong number of arguments for \"" + words[0] + "\".");
        }
    };
    const std::string& verb = words[0];
    if (verb == "list") {
        need(1);
        printDomains(client.domains());
    } else if (verb == "add") {
        need(3);
        client.add({words[1], words[2]});
    } else if (verb == "remove") {
        need(2);
        client.remove(words[1]);
    } else if (verb == "disconnect") {
        need(3);
        client.disconnect(words[1], words[2]);
    } else if (verb == "reconnect") {
        need(2);
        client.reconnect(words[1]);
    } else if (verb == "materialised") {
        need(2);
        for (const auto& item : client.materialisedItems(words[1])) {
            std::printf("%s\t%s\n", item.identifier.c_str(),
                        item.lastUsedDate
                            ? std::to_string(item.lastUsedDate->microsecondsSince1970()).c_str()
                            : "-");
        }
    } else if (verb == "evict") {
        need(3);
        client.evict(words[1], words[2]);
    } else if (verb == "register-accounts") {
        need(1);
        const auto loaded = AccountStore::loadResult(platform::sharedContainerPath());
        if (loaded.state == AccountStore::AccountFileState::unreadable ||
            loaded.state == AccountStore::AccountFileState::unavailable) {
            std::fprintf(stderr,
                         "corvane-fileproviderd: the accounts file cannot be read; no domain "
                         "was added.\n");
            return 1;
        }
        for (const auto& account : loaded.accounts) {
            client.add({account.id.string(), account.displayName});
            std::printf("registered %s (%s)\n", account.displayName.c_str(),
                        account.id.string().c_str());
        }
    } else {
        std::fputs(kUsage, stderr);
        return 64;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    const auto& words = arguments->words;
    try {
        if (words.empty() || words[0] == "serve") {
            return serve(*arguments);
        }
        if (words[0] == "domain") {
            return domain(*arguments);
        }
        if (words[0] == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return command(*arguments);
    } catch (const fp::FileProviderError& error) {
        std::fprintf(stderr, "corvane-fileproviderd: %s\n",
                     error.code() == fp::FileProviderErrorCode::providerNotFound
                         ? "no such domain is registered."
                         : error.what());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-fileproviderd: %s\n", error.what());
    }
    return 1;
}
