// corvane: the application without windows. Runs the start-up sequence on the GLib main loop
// (the import of a pending account file, the forced remount or the reconciliation of every
// account's domain with the file provider daemon, starting the daemon when it is not running)
// and then keeps the cache sweeper going until SIGINT or SIGTERM.
//
// The relocation offer and the update offer need a window to ask the user in, so this program
// leaves both to the windowed application.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "Corvane/Core/CacheSweeper.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/GLibMainQueue.hpp"
#include "Corvane/Core/Startup.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/Clock.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/SharedContainer.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: corvane [--daemon PATH]\n"
    "  Registers every account's domain with the file provider daemon and keeps the local\n"
    "  caches within their caps until interrupted. --daemon: the corvane-fileproviderd to start\n"
    "  when none runs (default: the one beside this program).\n";

fs::path besideSelf(const char* name) {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(name) : self.parent_path() / name;
}

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path daemonProgram = besideSelf("corvane-fileproviderd");
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--daemon" && i + 1 < argc) {
            daemonProgram = argv[++i];
        } else if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "corvane: unknown argument \"%s\"\n%s", word.c_str(), kUsage);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    try {
        // Before the service: its destructor waits for calls whose answers go to the queue.
        std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(
            g_main_loop_new(nullptr, FALSE), g_main_loop_unref);
        app::GLibMainQueue queue;
        const fs::path container = platform::sharedContainerPath();
        const auto environment = host::HostEnvironment::ofProcess();
        const fs::path stateFolder = host::daemonStateFolder(environment);
        platform::createDirectoryWithMode(stateFolder, 0700);

        host::ManagerClientOptions options;
        options.socketPath = host::controlSocketPath(environment);
        options.startDaemon =
            host::daemonStarter(daemonProgram, {"serve", "--socket", options.socketPath.string()},
                                stateFolder / "fileproviderd.log");
        host::ManagerClient client(options, platform::Clock::system(), platform::Sleeper::real());
        app::ManagerClientDomainService service(client);

        platform::LibsecretBackend secrets;
        platform::FolderNotificationPoster notifications(container);

        auto domains = app::DomainManager::create({queue, service, secrets, container});
        auto sweeper = app::CacheSweeper::create({container, queue, service, notifications});
        // The status line is the panel's; without one it goes to the standard error.
        domains->changed.connect([&domains] {
            if (const auto& message = domains->statusMessage()) {
                std::fprintf(stderr, "corvane: %s\n", message->c_str());
            }
        });

        app::runStartupSequence(app::StartupSteps{
            nullptr,
            *domains,
            [&sweeper] { sweeper->start(); },
            nullptr,
        });

        const guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop.get());
        const guint terminate = g_unix_signal_add(SIGTERM, quitLoop, loop.get());
        g_main_loop_run(loop.get());
        g_source_remove(interrupt);
        g_source_remove(terminate);
        sweeper.reset();
        domains.reset();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", e.what());
        return 1;
    }
    return 0;
}
