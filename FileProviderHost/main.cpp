// corvane-fileproviderd: the file provider daemon of one user, a domain's process, and a small
// command line over the daemon's control socket.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FileProviderHost/ChildSupervisor.hpp"
#include "FileProviderHost/Daemon.hpp"
#include "FileProviderHost/DomainChild.hpp"
#include "FileProviderHost/HostError.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/Clock.hpp"
#include "Platform/FileProvider/FileProviderError.hpp"
#include "Platform/Logger.hpp"
#include "Platform/SharedContainer.hpp"
#include "Platform/Uuid.hpp"
#include "SharedModels/AccountStore.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::daemonSubsystem), "Daemon");
    return logger;
}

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
    "  corvane-fileproviderd [--socket PATH] [--no-start] [--container DIR] COMMAND\n"
    "      Asks the daemon, starting it when nothing answers (unless --no-start):\n"
    "        list | remove ID | disconnect ID REASON | reconnect ID\n"
    "        add ID NAME         mounts the account ID of the accounts file as NAME\n"
    "        materialised ID     the domain's files with a local copy: path, size, last use\n"
    "        evict ID PATH|ITEM  drops the local copy of a file in the domain's folder (or of\n"
    "                            the item with that identifier); it downloads again on open\n"
    "        register-accounts   adds a domain for every account of the accounts file\n"
    "  CORVANE_LOG_PRIVATE=1 shows file names and paths in the log lines of the daemon and\n"
    "  of the domain processes it starts (never secrets); by default they are <private>.\n";

// Options of the form "--name value"; anything else is a positional word.
struct Arguments {
    std::map<std::string, std::string> options;
    std::vector<std::string> words;
    bool noStart = false;
    bool help = false;
};

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--no-start") {
            arguments.noStart = true;
        } else if (word == "--help" || word == "-h") {
            arguments.help = true;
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
            // The application and scripts/run each make sure a daemon runs: the second start
            // is expected, not a fault.
            log().notice(
                "a daemon is already running for this user (socket %{public}s); this "
                "start is not needed",
                options.socketPath.string());
            return 2;
        }
        throw;
    }
    return 0;
}

// Once asked to stop, by its daemon or by the daemon's end, a domain process ends within this
// bound whatever the server does: a listing or an upload that the server never answers must not
// keep the replica's lock, and with it the folder, from the next process for minutes. Ending
// here is no worse than a kill -9, which the replica is made to survive.
constexpr std::chrono::seconds kStopBound{3};

// Ends the process kStopBound after `stop` is triggered, unless `own` is triggered first (the
// process is ending by itself).
void boundTheEnd(std::stop_token stop, std::stop_token own, const fs::path& mountPoint) {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool stopping = false;
    std::stop_callback onStop(stop, [&] {
        std::lock_guard lock(mutex);
        stopping = true;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    if (!changed.wait(lock, own, [&] { return stopping; })) {
        return;
    }
    changed.wait_for(lock, own, kStopBound, [] { return false; });
    if (own.stop_requested()) {
        return;
    }
    log().error("the domain process did not end within %{public}d s of its stop; ending it now",
                static_cast<long long>(kStopBound.count()));
    // The replica's lock goes with the process; the mount must not stay behind as a dead one.
    host::detachLeftoverMount(mountPoint);
    std::_Exit(1);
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
    const std::jthread endBound([&stop, mountPoint = options.mountPoint](std::stop_token own) {
        boundTheEnd(stop.token(), own, mountPoint);
    });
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

// The accounts file the command line checks identifiers against.
fs::path containerOf(const Arguments& arguments) {
    const std::string container = option(arguments, "container");
    return container.empty() ? platform::sharedContainerPath() : fs::path(container);
}

// Only an account of the accounts file can be served: any other identifier would mount a folder
// that answers every call with "Permission denied".
void requireAccount(const fs::path& container, const std::string& identifier) {
    const auto loaded = AccountStore::loadResult(container);
    if (loaded.state == AccountStore::AccountFileState::unreadable ||
        loaded.state == AccountStore::AccountFileState::unavailable) {
        throw host::HostError(host::HostErrorCode::invalidArgument,
                              "the accounts file cannot be read; nothing was added.");
    }
    const auto id = platform::Uuid::parse(identifier);
    for (const auto& account : loaded.accounts) {
        if (id && account.id == *id) {
            return;
        }
    }
    throw host::HostError(host::HostErrorCode::invalidArgument,
                          "no account of the accounts file has the identifier \"" + identifier +
                              "\"; nothing was added (corvane-account add makes one).");
}

// `text` as one line that a terminal shows as it is: names come from the bucket, and a line
// break or an escape sequence in one must not forge lines or drive the terminal.
std::string printable(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            line.append("\\\\");
        } else if (byte < 0x20 || byte == 0x7F) {
            line.append("\\x").push_back(kHex[byte >> 4]);
            line.push_back(kHex[byte & 0x0F]);
        } else {
            line.push_back(c);
        }
    }
    return line;
}

// "2026-12-13 14:05:09" in local time.
std::string readableDate(const std::optional<platform::Date>& date) {
    if (!date) {
        return "never used";
    }
    const auto seconds = static_cast<std::time_t>(date->microsecondsSince1970() / 1'000'000);
    std::tm local{};
    char text[32];
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return "-";
    }
    return text;
}

std::string readableSize(std::int64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " bytes";
    }
    const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// Where the daemon mounts the domain `identifier`.
fs::path mountFolderOf(host::ManagerClient& client, const Arguments& arguments,
                       const std::string& identifier) {
    for (const auto& status : client.domains()) {
        if (status.domain.identifier == identifier) {
            const fs::path root =
                option(arguments, "mount-root",
                       host::mountRoot(host::HostEnvironment::ofProcess()).string());
            return host::mountPointFor(root, status.domain.displayName);
        }
    }
    throw fp::FileProviderError(fp::FileProviderErrorCode::providerNotFound);
}

// `path` relative to `folder`, with "." for the folder itself; none when it is outside.
std::optional<fs::path> inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative;
}

// The item `given` names: a path in the domain's folder (absolute, or relative to the current
// folder) or an item identifier. Only an item the domain lists as having a local copy is
// named by a path, so no path from the command line reaches the daemon.
std::string itemToEvict(host::ManagerClient& client, const Arguments& arguments,
                        const std::string& identifier, const std::string& given) {
    std::error_code error;
    const bool isPath = given.find('/') != std::string::npos || given == "." || given == ".." ||
                        fs::exists(fs::symlink_status(given, error));
    if (!isPath) {
        return given;
    }
    fs::path path = fs::absolute(given, error).lexically_normal();
    if (error) {
        throw host::HostError(host::HostErrorCode::invalidArgument,
                              "\"" + given + "\" cannot be made an absolute path.");
    }
    if (!path.has_filename()) {
        path = path.parent_path();  // "folder/"
    }
    const fs::path folder = mountFolderOf(client, arguments, identifier);
    // The current folder comes from the kernel with symbolic links resolved; the mount folder as
    // the daemon names it may hold some (a linked home folder).
    const fs::path resolvedFolder =
        fs::weakly_canonical(folder.parent_path(), error) / folder.filename();
    std::optional<fs::path> relative = inside(path, folder.lexically_normal());
    if (!relative && !error) {
        relative = inside(path, resolvedFolder.lexically_normal());
    }
    if (!relative) {
        throw host::HostError(host::HostErrorCode::invalidArgument,
                              "\"" + given + "\" is not in the folder of domain " + identifier +
                                  " (" + folder.string() + "); nothing was evicted.");
    }
    if (*relative == ".") {
        throw host::HostError(host::HostErrorCode::invalidArgument,
                              "the domain's folder itself cannot be evicted; name a file or "
                              "folder inside it.");
    }
    for (const auto& item : client.materialisedItems(identifier)) {
        if (!item.path.empty() &&
            inside(fs::path(item.path).lexically_normal(), folder.lexically_normal()) == relative) {
            return item.identifier;
        }
    }
    // A mistyped name is told as such, not as a file that merely has no copy here.
    std::error_code lookError;
    if (fs::symlink_status(path, lookError).type() == fs::file_type::not_found) {
        throw host::HostError(host::HostErrorCode::invalidArgument,
                              "\"" + given + "\" does not exist; nothing was evicted.");
    }
    throw host::HostError(host::HostErrorCode::invalidArgument,
                          "\"" + given + "\" has no local copy to evict.");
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
        if (const auto container = arguments.options.find("container");
            container != arguments.options.end()) {
            daemonArguments.insert(daemonArguments.end(), {"--container", container->second});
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
        requireAccount(containerOf(arguments), words[1]);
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
            std::printf("%s\t%s\t%s\n",
                        printable(item.path.empty() ? item.identifier : item.path).c_str(),
                        readableSize(item.size).c_str(), readableDate(item.lastUsedDate).c_str());
        }
    } else if (verb == "evict") {
        need(3);
        client.evict(words[1], itemToEvict(client, arguments, words[1], words[2]));
    } else if (verb == "register-accounts") {
        need(1);
        const auto loaded = AccountStore::loadResult(containerOf(arguments));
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

// The texts of the codes a command meets; the platform's own text only names the code.
std::string describe(const fp::FileProviderError& error) {
    switch (error.code()) {
        case fp::FileProviderErrorCode::providerNotFound:
            return "no such domain is registered.";
        case fp::FileProviderErrorCode::noSuchItem:
            return "the domain has no such item.";
        case fp::FileProviderErrorCode::unsyncedEdits:
            return "the item has changes not yet uploaded; it was not evicted.";
        case fp::FileProviderErrorCode::nonEvictable:
            return "the item is open; it was not evicted.";
        default:
            return error.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::configurePrivateValues(std::getenv(platform::kLogPrivateVariable));
    const auto arguments = parse(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 64;
    }
    if (arguments->help) {
        std::fputs(kUsage, stdout);
        return 0;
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
        std::fprintf(stderr, "corvane-fileproviderd: %s\n", describe(error).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane-fileproviderd: %s\n", error.what());
    }
    return 1;
}
