// corvane: the application. On a desktop it is the windowed application: one instance per
// session with its tray item, its windows and its alerts (a later start of the program opens the
// panel of the running one). Without a display it runs the same core without windows.
//
// Either way it runs the start-up sequence on the GLib main loop (the import of a pending account
// file, the forced remount or the reconciliation of every account's domain with the file provider
// daemon, starting the daemon when it is not running) and keeps the cache sweeper going until
// asked to end or until SIGINT or SIGTERM. The relocation offer and the update checker need a
// window to ask the user in, so only the windowed application runs them.
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Corvane/Core/AccountsFileWatch.hpp"
#include "Corvane/Core/AppCore.hpp"
#include "Corvane/Core/BuildConfig.hpp"
#include "Corvane/Core/BundleInfo.hpp"
#include "Corvane/Core/BundleMover.hpp"
#include "Corvane/Core/CacheSweeper.hpp"
#include "Corvane/Core/DomainManager.hpp"
#include "Corvane/Core/DomainService.hpp"
#include "Corvane/Core/DomainWatch.hpp"
#include "Corvane/Core/GLibMainQueue.hpp"
#include "Corvane/Core/NotificationSource.hpp"
#include "Corvane/Core/ProcessRunner.hpp"
#include "Corvane/Core/Startup.hpp"
#include "Corvane/Core/StatusLineLog.hpp"
#include "Corvane/Core/TransfersModel.hpp"
#include "Corvane/Core/Translocation.hpp"
#include "Corvane/Core/UpdateChecker.hpp"
#include "Corvane/Core/UserDefaults.hpp"
#include "Corvane/Core/WorkerThread.hpp"
#include "Corvane/Gtk/AccountsPage.hpp"
#include "Corvane/Gtk/CorvaneApplication.hpp"
#include "Corvane/Gtk/GtkAlertPresenter.hpp"
#include "Corvane/Gtk/PanelWindow.hpp"
#include "Corvane/Gtk/SettingsWindow.hpp"
#include "Corvane/Gtk/StatusNotifierItem.hpp"
#include "Corvane/ViewModels/AccountSettingsViewModel.hpp"
#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"
#include "Corvane/ViewModels/MenuBarLabelViewModel.hpp"
#include "Corvane/ViewModels/MenuBarPanelViewModel.hpp"
#include "Corvane/ViewModels/StatusLine.hpp"
#include "FileProviderHost/HostPaths.hpp"
#include "FileProviderHost/ManagerClient.hpp"
#include "Platform/Clock.hpp"
#include "Platform/CurlHttpSession.hpp"
#include "Platform/LibsecretBackend.hpp"
#include "Platform/Logger.hpp"
#include "Platform/Notifications.hpp"
#include "Platform/SharedContainer.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: corvane [--daemon PATH]\n"
    "  Registers every account's domain with the file provider daemon and keeps the local\n"
    "  caches within their caps until asked to end; on a desktop it shows its tray item, and\n"
    "  starting it again opens its panel. --daemon: the corvane-fileproviderd to start when\n"
    "  none runs (default: the one beside this program).\n"
    "  CORVANE_LOG_PRIVATE=1 shows file names and paths in its log lines (never secrets).\n";

fs::path selfPath() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

fs::path besideSelf(const char* name) {
    const fs::path self = selfPath();
    return self.empty() ? fs::path(name) : self.parent_path() / name;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// How to reach the file provider daemon, starting it when none answers.
host::ManagerClientOptions daemonClientOptions(const fs::path& daemonProgram) {
    const auto environment = host::HostEnvironment::ofProcess();
    const fs::path stateFolder = host::daemonStateFolder(environment);
    platform::createDirectoryWithMode(stateFolder, 0700);
    host::ManagerClientOptions options;
    options.socketPath = host::controlSocketPath(environment);
    options.startDaemon =
        app::daemonStarterFor(daemonProgram, {"serve", "--socket", options.socketPath.string()},
                              stateFolder / "fileproviderd.log");
    return options;
}

// Whether a domain's folder is mounted, by the mount table; empty when the mount root cannot be
// known (every folder then counts as mounted).
std::function<bool(const fp::Domain&)> mountCheck() {
    try {
        const fs::path root = host::mountRoot(host::HostEnvironment::ofProcess());
        return [root](const fp::Domain& domain) {
            return app::isMountPoint(host::mountPointFor(root, domain.displayName));
        };
    } catch (const std::exception&) {
        return {};
    }
}

// The status line is the panel's; it also goes to the standard error, the application's log.
void logStatusMessages(app::DomainManager& domains) {
    domains.changed.connect([&domains] {
        if (const auto& message = domains.statusMessage()) {
            std::fprintf(stderr, "corvane: %s\n", message->c_str());
        }
    });
}

gboolean quitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

int runHeadless(const fs::path& daemonProgram) {
    // Before the service: its destructor waits for calls whose answers go to the queue.
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                  g_main_loop_unref);
    app::GLibMainQueue queue;
    const fs::path container = platform::sharedContainerPath();
    host::ManagerClient client(daemonClientOptions(daemonProgram), platform::Clock::system(),
                               platform::Sleeper::real());
    app::ManagerClientDomainService service(client);

    platform::LibsecretBackend secrets;
    platform::FolderNotificationPoster notifications(container);

    auto domains = app::DomainManager::create({queue, service, secrets, container});
    // corvane-account adds and removes accounts while this runs: follow the file as the desktop
    // application does.
    std::unique_ptr<app::AccountsFileWatch> accountsFile;
    try {
        accountsFile = std::make_unique<app::AccountsFileWatch>(
            container, queue, [weak = std::weak_ptr<app::DomainManager>(domains)] {
                if (const auto domains = weak.lock()) {
                    domains->accountsFileChanged();
                }
            });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "corvane: the accounts file cannot be followed: %s\n", error.what());
    }
    auto sweeper = app::CacheSweeper::create(
        {.container = container,
         .queue = queue,
         .service = service,
         .notifications = notifications,
         .registeredDomains = [weak = std::weak_ptr<app::DomainManager>(domains)] {
             const auto domains = weak.lock();
             return domains ? domains->registeredDomains() : std::vector<fp::Domain>{};
         }});
    logStatusMessages(*domains);
    // Asking brings a daemon that died back within seconds.
    auto watch = app::DomainWatch::create({queue, service, mountCheck()});
    // What the tray's tooltip would say goes to standard error as it changes: files waiting for
    // their upload, failures, folders not mounted.
    app::FolderNotificationSource transfersChanged{container, queue};
    auto transfers = app::TransfersModel::create(
        {container, platform::Clock::system(), queue, transfersChanged,
         [weak = std::weak_ptr<app::CacheSweeper>(sweeper)] {
             if (const auto sweeper = weak.lock()) {
                 sweeper->freeUpSpaceNow();
             }
         },
         [weak = std::weak_ptr<app::DomainManager>(domains)] {
             const auto domains = weak.lock();
             return domains ? domains->registeredDomains() : std::vector<fp::Domain>{};
         }});
    auto statusLog = std::make_unique<app::StatusLineLog>(app::StatusLineLog::Dependencies{
        [&] {
            return viewmodels::textWithoutIcon(
                viewmodels::statusLine(*transfers, domains->statusMessage(), watch.get()));
        },
        [](const std::string& line) {
            std::fprintf(stderr, "corvane: status: %s\n", line.c_str());
        },
        {&transfers->changed, &domains->changed, &watch->changed}});

    app::runStartupSequence(app::StartupSteps{
        nullptr,
        *domains,
        [&sweeper, &watch] {
            sweeper->start();
            watch->start();
        },
        nullptr,
    });

    const guint interrupt = g_unix_signal_add(SIGINT, quitLoop, loop.get());
    const guint terminate = g_unix_signal_add(SIGTERM, quitLoop, loop.get());
    g_main_loop_run(loop.get());
    g_source_remove(interrupt);
    g_source_remove(terminate);
    statusLog.reset();
    accountsFile.reset();
    transfers.reset();
    watch.reset();
    sweeper.reset();
    domains.reset();
    return 0;
}

// Everything the windowed application builds once, in its first instance, in the order the
// pieces need each other; they are taken down in the reverse order.
class WindowedCore {
  public:
    WindowedCore(const fs::path& daemonProgram, gtk::CorvaneApplication& application,
                 const fs::path& iconThemePath)
        : application_(application),
          client_(daemonClientOptions(daemonProgram), platform::Clock::system(),
                  platform::Sleeper::real()),
          alerts_(application.application()),
          core_({
              container_,
              platform::Clock::system(),
              queue_,
              service_,
              secrets_,
              poster_,
              notifications_,
              defaults_,
              bundle_,
              alerts_,
              application_,
              processes_,
              mover_,
              app::BuildConfig::updatePublicKey(),
              std::string(app::BuildConfig::updateHost()),
              [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
              mountCheck(),
          }) {
        logStatusMessages(core_.domains());

        buildWindows();
        label_ = std::make_unique<viewmodels::MenuBarLabelViewModel>(
            viewmodels::MenuBarLabelViewModel::Dependencies{core_.transfers(), defaults_,
                                                            &core_.domains(), &core_.watch()});
        GDBusConnection* bus =
            g_application_get_dbus_connection(G_APPLICATION(application.application()));
        try {
            tray_ = std::make_unique<gtk::StatusNotifierItem>(
                *label_,
                gtk::StatusNotifierItem::Options{bus, iconThemePath, [this] { showPanel(); }});
        } catch (const std::exception& e) {
            // Without a tray item the panel is still one start of the program away.
            std::fprintf(stderr, "corvane: %s\n", e.what());
        }
    }

    // The panel, from the tray item and from a later start of the program.
    void showPanel() { panel_->present(); }

    // The start-up sequence, once.
    void start() {
        relocation_.bundlePath = bundle_.bundlePath;
        relocation_.homeFolder = environmentValue("HOME").value_or("");
        relocation_.alerts = &alerts_;
        relocation_.shell = &application_;
        relocation_.processes = &processes_;
        app::runStartupSequence(app::StartupSteps{
            [this] {
                // Only an installed bundle can be moved; a program run from a build folder (or
                // from a system folder) must never be copied about as if it were one.
                std::error_code error;
                if (!fs::exists(bundle_.bundlePath / "share" / "corvane" / "version", error)) {
                    return false;
                }
                return app::Translocation::offerToRelocate(relocation_);
            },
            core_.domains(),
            [this] {
                core_.sweeper().start();
                core_.watch().start();
            },
            [this] { core_.updater().start(); },
        });
    }

  private:
    // The panel, and the settings window with its General and Accounts tabs: built hidden.
    void buildWindows() {
        GtkApplication* gtkApplication = application_.application();
        panelModel_ = std::make_unique<viewmodels::MenuBarPanelViewModel>(
            viewmodels::MenuBarPanelViewModel::Dependencies{
                core_.transfers(), core_.domains(), application_, [this] { settings_->present(); },
                bundle_.shortVersion,
                [this] { return accountsModel_ && accountsModel_->hasUnsavedInput(); }, &alerts_,
                &core_.watch()});
        generalModel_ = std::make_unique<viewmodels::GeneralSettingsViewModel>(
            viewmodels::GeneralSettingsViewModel::Dependencies{
                container_,
                defaults_,
                bundle_.shortVersion,
                [weak = core_.updaterHandle()](bool interactive) {
                    if (const auto updater = weak.lock()) {
                        updater->check(interactive);
                    }
                },
                // The tray follows the defaults' own announcement.
                nullptr,
            });
        accountsModel_ = std::make_unique<viewmodels::AccountSettingsViewModel>(
            viewmodels::AccountSettingsViewModel::Dependencies{
                core_.domains(), queue_, core_.tasks(), secrets_, container_, nullptr, alerts_});
        panel_ = std::make_unique<gtk::PanelWindow>(gtkApplication, *panelModel_);
        accountsPage_ = std::make_unique<gtk::AccountsPage>(*accountsModel_);
        settings_ = std::make_unique<gtk::SettingsWindow>(gtkApplication, *generalModel_,
                                                          accountsPage_->widget());
        settings_->onAccountsShown = [this] { accountsPage_->appear(); };
    }

    gtk::CorvaneApplication& application_;
    app::GLibMainQueue queue_;
    const fs::path container_ = platform::sharedContainerPath();
    host::ManagerClient client_;
    app::ManagerClientDomainService service_{client_};
    platform::LibsecretBackend secrets_;
    platform::FolderNotificationPoster poster_{container_};
    app::FolderNotificationSource notifications_{container_, queue_};
    app::PosixProcessRunner processes_;
    app::FileSystemBundleMover mover_;
    app::Translocation::Environment relocation_;
    app::UserDefaults defaults_{
        app::userDefaultsPath(environmentValue("XDG_CONFIG_HOME"), environmentValue("HOME"))};
    const app::BundleInfo bundle_ = app::BundleInfo::forExecutable(selfPath());
    gtk::GtkAlertPresenter alerts_;
    // After everything above: its threads are joined before anything they use goes.
    app::AppCore core_;
    std::unique_ptr<viewmodels::MenuBarPanelViewModel> panelModel_;
    std::unique_ptr<viewmodels::GeneralSettingsViewModel> generalModel_;
    std::unique_ptr<viewmodels::AccountSettingsViewModel> accountsModel_;
    std::unique_ptr<gtk::PanelWindow> panel_;
    std::unique_ptr<gtk::AccountsPage> accountsPage_;
    // After the page: the window holds the page's widget.
    std::unique_ptr<gtk::SettingsWindow> settings_;
    std::unique_ptr<viewmodels::MenuBarLabelViewModel> label_;
    std::unique_ptr<gtk::StatusNotifierItem> tray_;
};

gboolean terminateApplication(gpointer application) {
    static_cast<gtk::CorvaneApplication*>(application)->terminate();
    return G_SOURCE_CONTINUE;
}

int runWindowed(const fs::path& daemonProgram, const char* programName) {
    const fs::path iconThemePath = gtk::iconThemeFolder(selfPath());
    std::unique_ptr<WindowedCore> core;
    guint interrupt = 0;
    guint terminate = 0;
    gtk::CorvaneApplication* self = nullptr;
    gtk::CorvaneApplication application(
        {gtk::kApplicationId, iconThemePath},
        {
            [&] {
                interrupt = g_unix_signal_add(SIGINT, terminateApplication, self);
                terminate = g_unix_signal_add(SIGTERM, terminateApplication, self);
                core = std::make_unique<WindowedCore>(daemonProgram, *self, iconThemePath);
                core->start();
            },
            [&] { core->showPanel(); },
            [&] {
                core.reset();
                if (interrupt != 0) {
                    g_source_remove(interrupt);
                    g_source_remove(terminate);
                }
            },
        });
    self = &application;
    return application.run(programName);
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
    platform::configurePrivateValues(std::getenv(platform::kLogPrivateVariable));

    try {
        if (gtk::displayAvailable()) {
            return runWindowed(daemonProgram, argv[0]);
        }
        return runHeadless(daemonProgram);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane: %s\n", e.what());
        return 1;
    }
}
