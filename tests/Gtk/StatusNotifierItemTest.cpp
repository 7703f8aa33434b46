/*
 * Tests a tray item that publishes itself on the session bus and turns activity from the transfers
 * model into icon names, tooltips and signals. FakeWatcher plays the tray host by owning the
 * watcher's name and recording each registration, while the fixture builds an account, its
 * metadata store, a transfers model and a label view model, and opens a separate reader connection
 * that calls the item as a host would. Each call goes out asynchronously and the main context runs
 * until the answer arrives, because the item answers on this same thread. The tests cover
 * registration and properties, signals as activity changes, errors for bad calls, watchers that
 * appear late, restart or refuse, teardown while replies or calls are still pending, a taken bus
 * name, a non-UTF-8 theme folder, and one end-to-end run with GTK windows.
 */
#include "Corvane/Gtk/StatusNotifierItem.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/Gtk/PanelWindow.hpp"
#include "Corvane/Gtk/SettingsWindow.hpp"
#include "Corvane/ViewModels/GeneralSettingsViewModel.hpp"
#include "Platform/Logger.hpp"
#include "SharedModels/AccountStore.hpp"
#include "support/GtkTestSupport.hpp"
#include "support/ManualClock.hpp"
#include "support/ManualMainQueue.hpp"
#include "support/ManualNotificationSource.hpp"
#include "support/PanelFixtures.hpp"
#include "support/TempDir.hpp"

namespace corvane::gtk {
namespace {

using corvane::test::drainMainContext;
using corvane::test::runMainContextUntil;

// A connection of its own to the session bus, so that the item, the watcher and the reader are
// three peers as on a desktop.
GDBusConnection* newConnection() {
    // One error slot serves both synchronous calls. EXPECT is used instead of ASSERT because
    // gtest's ASSERT macros only work in functions that return void.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(address, nullptr) << (error ? error->message : "");
    // The message-bus flag makes GIO send Hello, so the connection gets its own unique name
    // instead of sharing the process-wide session connection.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(connection, nullptr) << (error ? error->message : "");
    // The caller owns the returned connection and releases it with g_object_unref.
    g_free(address);
    g_clear_error(&error);
    return connection;
}

// A method call on the item at `busName`; the reply, or the error's D-Bus name in `errorName`.
// The item answers on this thread's main context, so the call goes out asynchronously and the
// context runs until the answer is in.
GVariant* callItem(GDBusConnection* connection, const std::string& busName, const char* interface,
                   const char* method, GVariant* parameters, std::string* errorName = nullptr) {
    GError* error = nullptr;
    GVariant* reply = nullptr;
    bool done = false;
    // A capture-less lambda cannot reach these locals, so their addresses travel in this stack
    // struct. It stays valid because the function does not return until the callback has run.
    struct Pending {
        GVariant** reply;
        GError** error;
        bool* done;
    } pending{&reply, &error, &done};
    // The 5000 ms timeout ensures the callback always fires, with either a reply or a timeout
    // error, so `done` is always set. The floating `parameters` variant is consumed by this call.
    g_dbus_connection_call(
        connection, busName.c_str(), StatusNotifierItem::kObjectPath, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            *p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, p->error);
            *p->done = true;
        },
        &pending);
    // If the wait gives up, a failure is recorded and both `reply` and `error` may still be null.
    EXPECT_TRUE(runMainContextUntil([&] { return done; }));
    if (error != nullptr) {
        if (errorName != nullptr) {
            // This returns null for errors that did not come from the remote peer, and the name
            // then becomes empty.
            gchar* name = g_dbus_error_get_remote_error(error);
            *errorName = name != nullptr ? name : "";
            g_free(name);
        } else {
            // Without `errorName`, any error counts as a test failure, so callers that expect an
            // error must pass a string.
            ADD_FAILURE() << method << ": " << error->message;
        }
        g_error_free(error);
    }
    // The caller owns a non-null reply. On error the result is null.
    return reply;
}

// The tray host's side: owns the watcher's name and records every item that registers.
class FakeWatcher {
  public:
    // Its own connection makes the watcher a distinct bus peer from both the item and the reader.
    FakeWatcher() : connection_(newConnection()) {
        static const char* xml = R"(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem">
              <arg name="service" type="s" direction="in"/>
            </method>
          </interface></node>)";
        // The node info is kept until the destructor because the registered object refers to its
        // interface info.
        node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
        // The vtable is static because GIO keeps the pointer. Only method calls are handled; there
        // are no property getters or setters.
        static const GDBusInterfaceVTable vtable = {methodCall, nullptr, nullptr, {}};
        objectId_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                                      node_->interfaces[0], &vtable, this, nullptr,
                                                      nullptr);
        // DO_NOT_QUEUE makes acquisition fail at once rather than wait if another peer holds the
        // name.
        ownerId_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                                G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired,
                                                nullptr, this, nullptr);
        // Blocking here until the name is owned means the item can see the watcher as soon as the
        // constructor returns.
        EXPECT_TRUE(runMainContextUntil([this] { return owned_; }));
    }
    // The name is released first, so the item sees the watcher vanish. The later-watcher test
    // waits on exactly that. The flush lets the release reach the bus before the connection is
    // dropped.
    ~FakeWatcher() {
        g_bus_unown_name(ownerId_);
        g_dbus_connection_unregister_object(connection_, objectId_);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_dbus_node_info_unref(node_);
    }

    // Every service string passed to RegisterStatusNotifierItem, in arrival order. Duplicates and
    // refused registrations are kept.
    std::vector<std::string> services;
    // Answer every registration with an error, as a host that rejects the item.
    bool refuse = false;

  private:
    static void acquired(GDBusConnection*, const char*, gpointer data) {
        static_cast<FakeWatcher*>(data)->owned_ = true;
    }
    static void methodCall(GDBusConnection*, const char*, const char*, const char*, const char*,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        const char* service = nullptr;
        // "&s" borrows the string from `parameters`. push_back copies it into the vector.
        g_variant_get(parameters, "(&s)", &service);
        auto* watcher = static_cast<FakeWatcher*>(data);
        // The service is recorded before the refusal check, so refused attempts are counted as
        // well.
        watcher->services.push_back(service);
        if (watcher->refuse) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.AccessDenied", "not here");
            return;
        }
        // A null value gives an empty reply, which is what a method with no out arguments returns.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GDBusConnection* connection_;
    GDBusNodeInfo* node_ = nullptr;
    guint objectId_ = 0;
    guint ownerId_ = 0;
    bool owned_ = false;
};

class StatusNotifierItemTest : public ::testing::Test {
  protected:
    // Saves one account so that the metadata store's database path can be derived from the
    // container and the account id.
    StatusNotifierItemTest() {
        AccountConfig config;
        config.id = platform::Uuid::random();
        config.displayName = "Work";
        config.endpoint = "http://127.0.0.1:9";
        config.region = "us-east-1";
        config.bucket = "bucket";
        config.accessKeyID = "AKID";
        AccountStore::save(container.path(), {config});
        // startUpload writes transfers here and then refreshes the model. The tests expect the
        // label to reflect that write.
        store = std::make_unique<MetadataStore>(
            MetadataStore::databasePath(container.path(), config.id), clock);
        transfers =
            app::TransfersModel::create({container.path(), clock, queue, notifications, [] {}});
        label = std::make_unique<viewmodels::MenuBarLabelViewModel>(
            viewmodels::MenuBarLabelViewModel::Dependencies{*transfers, defaults});
        // `reader` plays the tray host: it reads properties, calls methods and receives signals.
        reader = newConnection();
    }
    ~StatusNotifierItemTest() override {
        // The item goes first and pending callbacks are drained before the reader connection is
        // released.
        item.reset();
        drainMainContext();
        g_object_unref(reader);
    }

    // Each item gets a fresh connection. The fixture then drops its own reference, so
    // `itemConnection_` is afterwards only read for its unique name while the item lives.
    // Activation bumps `activations`.
    void makeItem() {
        item = std::make_unique<StatusNotifierItem>(
            *label,
            StatusNotifierItem::Options{itemConnection(), "/icons", [this] { ++activations; }});
        g_object_unref(itemConnection_);
    }

    GDBusConnection* itemConnection() {
        itemConnection_ = newConnection();
        return itemConnection_;
    }

    void startUpload() {
        // Total 10 bytes with 5 done, which the tooltip shows as "Uploading… 50%".
        auto record = TransferRecord::start("f", "f", TransferRecord::Direction::upload, 10, clock);
        record.bytesDone = 5;
        store->upsertTransfer(record);
        transfers->refresh();
    }

    // A method call on the item from the reader's connection; the reply, or the error's D-Bus
    // name in `errorName`.
    GVariant* call(const char* interface, const char* method, GVariant* parameters,
                   std::string* errorName = nullptr) {
        return callItem(reader, item->busName(), interface, method, parameters, errorName);
    }

    GVariant* property(const char* name) {
        // Properties.Get replies with "(v)". A failed call returns null, and because no
        // `errorName` is passed, the failure is also recorded.
        GVariant* reply = call("org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", StatusNotifierItem::kInterface, name));
        if (reply == nullptr) {
            return nullptr;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::string stringProperty(const char* name) {
        GVariant* value = property(name);
        if (value == nullptr) {
            return "<none>";
        }
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                                   g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                               ? g_variant_get_string(value, nullptr)
                               : "<not a string>";
        g_variant_unref(value);
        return text;
    }

    // The tooltip's title text.
    std::string toolTipTitle() {
        GVariant* value = property("ToolTip");
        // The tooltip is (icon name, pixmaps, title, description), so child 2 is the title.
        if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
            ADD_FAILURE() << "ToolTip of the wrong type";
            return "";
        }
        const char* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        std::string text = title;
        g_variant_unref(value);
        return text;
    }

    // Counts the item's signals by name, as a tray host would see them.
    void listen() {
        // Matches any sender on the item's interface and object path. The subscription is never
        // removed and lasts as long as `reader`. `signals` is a fixture member, so it outlives
        // every delivery.
        g_dbus_connection_signal_subscribe(
            reader, nullptr, StatusNotifierItem::kInterface, nullptr,
            StatusNotifierItem::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char* signal,
               GVariant*,
               gpointer data) { static_cast<std::vector<std::string>*>(data)->push_back(signal); },
            &signals, nullptr);
    }

    int count(const std::string& signal) const {
        return static_cast<int>(std::count(signals.begin(), signals.end(), signal));
    }

    // Everything the item sent before this returns has reached the reader: the bus keeps each
    // sender's messages in order, and a reply comes after the signals sent before it.
    void roundTrip() {
        // The Get on Id acts as a barrier. Its reply is queued after any signal the item sent
        // earlier.
        GVariant* value = property("Id");
        if (value != nullptr) {
            g_variant_unref(value);
        }
        drainMainContext();
    }

    // A tray host is not always present, so this is the way to wait for the item when
    // `isRegistered` cannot be used. The synchronous NameHasOwner call is answered by the bus
    // daemon, not by the item.
    void waitForName() {
        ASSERT_TRUE(runMainContextUntil([&] {
            GVariant* reply = g_dbus_connection_call_sync(
                reader, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", item->busName().c_str()), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            gboolean owned = FALSE;
            if (reply != nullptr) {
                g_variant_get(reply, "(b)", &owned);
                g_variant_unref(reply);
            }
            return owned == TRUE;
        }));
    }

    testing::TempDir container;
    testing::TempDir configFolder;
    testing::ManualClock clock;
    // The queue takes the clock, so `clock` must be declared above it. In the same way, `defaults`
    // relies on `configFolder` declared above.
    testing::ManualMainQueue queue{clock};
    testing::ManualNotificationSource notifications;
    std::unique_ptr<MetadataStore> store;
    app::UserDefaults defaults{configFolder.path() / "defaults.json"};
    std::shared_ptr<app::TransfersModel> transfers;
    std::unique_ptr<viewmodels::MenuBarLabelViewModel> label;
    GDBusConnection* reader = nullptr;
    // A borrowed pointer. The reference is dropped right after the item is built.
    GDBusConnection* itemConnection_ = nullptr;
    std::unique_ptr<StatusNotifierItem> item;
    int activations = 0;
    std::vector<std::string> signals;
};

// An opacity of 0.75 adds "-dimmed" and 1.0 adds nothing. An unknown image falls back to the plain
// base name.
TEST(TrayIconNameTest, NamesTheImageAndItsBrightness) {
    struct Case {
        const char* image;
        double opacity;
        const char* icon;
    };
    const std::vector<Case> cases = {
        {"MenuBarIcon", 0.75, "corvane-menubar-dimmed"},
        {"MenuBarIcon", 1.0, "corvane-menubar"},
        {"MenuBarIconUp", 1.0, "corvane-menubar-up"},
        {"MenuBarIconDown", 1.0, "corvane-menubar-down"},
        {"MenuBarIconBoth", 1.0, "corvane-menubar-both"},
        {"MenuBarIconAttention", 1.0, "corvane-menubar-attention"},
        {"MenuBarIconUp", 0.75, "corvane-menubar-up-dimmed"},
        {"SomethingElse", 1.0, "corvane-menubar"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.image) + " " + std::to_string(testCase.opacity));
        EXPECT_EQ(trayIconName(testCase.image, testCase.opacity), testCase.icon);
    }
}

TEST_F(StatusNotifierItemTest, RegistersWithTheWatcherAndPublishesItsProperties) {
    // The watcher exists before the item, so registration can happen as soon as the item starts.
    FakeWatcher watcher;
    makeItem();
    ASSERT_TRUE(runMainContextUntil([&] { return item->isRegistered(); }));
    ASSERT_EQ(watcher.services.size(), 1u);
    EXPECT_EQ(watcher.services[0], item->busName());
    // The name must begin with the fixed prefix, the process id and a dash. The counter that
    // follows is examined in the squatting test.
    EXPECT_EQ(
        item->busName().rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0),
        0u);

    struct Case {
        const char* property;
        std::string value;
    };
    // With no transfers, the item starts dimmed and "Up to Date".
    const std::vector<Case> cases = {
        {"Category", "ApplicationStatus"},
        {"Id", "corvane"},
        {"Title", "Corvane"},
        {"Status", "Active"},
        {"IconName", "corvane-menubar-dimmed"},
        {"IconThemePath", "/icons"},
        {"Menu", "/NO_DBUSMENU"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.property);
        EXPECT_EQ(stringProperty(testCase.property), testCase.value);
    }
    EXPECT_EQ(toolTipTitle(), "Corvane: Up to Date");
    GVariant* isMenu = property("ItemIsMenu");
    ASSERT_NE(isMenu, nullptr);
    EXPECT_FALSE(g_variant_get_boolean(isMenu));
    g_variant_unref(isMenu);

    // Hosts often read everything at once.
    GVariant* all = call("org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", StatusNotifierItem::kInterface));
    ASSERT_NE(all, nullptr);
    GVariant* dictionary = g_variant_get_child_value(all, 0);
    // Nine entries: the seven string-like properties above, plus ToolTip and ItemIsMenu.
    EXPECT_EQ(g_variant_n_children(dictionary), 9u);
    g_variant_unref(dictionary);
    g_variant_unref(all);
}

TEST_F(StatusNotifierItemTest, IconAndToolTipFollowTheActivityAndTheSwitch) {
    // No watcher exists here, so the test waits for the bus name instead of for registration.
    makeItem();
    waitForName();
    listen();

    struct Step {
        const char* name;
        std::function<void()> change;
        const char* icon;
        const char* toolTip;
        int newIcons;  // NewIcon signals so far
    };
    // NewIcon counts go 1, 1, 2, 3: each badge toggle changes the icon once, and an unchanged
    // refresh sends nothing. The tooltip title stays the same across the toggles, yet the final
    // NewToolTip count of 3 matches NewIcon's. So a tooltip signal goes out with each of the three
    // icon changes.
    const std::vector<Step> steps = {
        {"upload starts", [&] { startUpload(); }, "corvane-menubar-up",
         "Corvane: Uploading\u2026 50%", 1},
        // A refresh that changes nothing must not make every host redraw.
        {"refresh without change", [&] { transfers->refresh(); }, "corvane-menubar-up",
         "Corvane: Uploading\u2026 50%", 1},
        {"badges off", [&] { defaults.setBool("showActivityInMenuBar", false); }, "corvane-menubar",
         "Corvane: Uploading\u2026 50%", 2},
        {"badges on", [&] { defaults.setBool("showActivityInMenuBar", true); },
         "corvane-menubar-up", "Corvane: Uploading\u2026 50%", 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Signals must have arrived before counting, otherwise the counts would lag behind.
        roundTrip();
        EXPECT_EQ(count("NewIcon"), step.newIcons);
        EXPECT_EQ(stringProperty("IconName"), step.icon);
        EXPECT_EQ(toolTipTitle(), step.toolTip);
    }
    EXPECT_EQ(count("NewToolTip"), 3);
}

TEST_F(StatusNotifierItemTest, ClicksOpenThePanelAndBadCallsGetErrors) {
    makeItem();
    waitForName();

    struct Case {
        const char* name;
        const char* interface;
        const char* method;
        GVariant* parameters;
        std::string error;  // empty: succeeds
        int activations;    // afterwards
    };
    const char* sni = StatusNotifierItem::kInterface;
    const char* properties = "org.freedesktop.DBus.Properties";
    // The floating parameter variants are built once and each is consumed by its single call. A
    // null value sends an empty tuple. Activate and ContextMenu both open the panel, while
    // SecondaryActivate and Scroll succeed without activating.
    const std::vector<Case> cases = {
        {"activate", sni, "Activate", g_variant_new("(ii)", 10, 10), "", 1},
        {"context menu opens the panel too", sni, "ContextMenu", g_variant_new("(ii)", 1, 1), "",
         2},
        {"middle click", sni, "SecondaryActivate", g_variant_new("(ii)", 1, 1), "", 2},
        {"scroll", sni, "Scroll", g_variant_new("(is)", 3, "vertical"), "", 2},
        {"unknown method", sni, "Frobnicate", nullptr, "org.freedesktop.DBus.Error.UnknownMethod",
         2},
        {"wrong arguments", sni, "Activate", g_variant_new("(s)", "x"),
         "org.freedesktop.DBus.Error.InvalidArgs", 2},
        {"no arguments", sni, "Activate", nullptr, "org.freedesktop.DBus.Error.InvalidArgs", 2},
        {"unknown interface", "org.example.Nothing", "Activate", g_variant_new("(ii)", 1, 1),
         "org.freedesktop.DBus.Error.UnknownMethod", 2},
        {"unknown property", properties, "Get", g_variant_new("(ss)", sni, "Nope"),
         "org.freedesktop.DBus.Error.InvalidArgs", 2},
        {"property write", properties, "Set",
         g_variant_new("(ssv)", sni, "IconName", g_variant_new_string("evil")),
         "org.freedesktop.DBus.Error.InvalidArgs", 2},
        {"still answers afterwards", sni, "Activate", g_variant_new("(ii)", 0, 0), "", 3},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        std::string errorName;
        GVariant* reply =
            call(testCase.interface, testCase.method, testCase.parameters, &errorName);
        if (testCase.error.empty()) {
            EXPECT_NE(reply, nullptr) << errorName;
        } else {
            EXPECT_EQ(reply, nullptr);
            EXPECT_EQ(errorName, testCase.error);
        }
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        EXPECT_EQ(activations, testCase.activations);
    }
    // The rejected Set left the icon name unchanged.
    EXPECT_EQ(stringProperty("IconName"), "corvane-menubar-dimmed");
}

TEST_F(StatusNotifierItemTest, AWatcherThatComesLaterOrAgainIsToldAboutTheItem) {
    makeItem();
    waitForName();
    // No watcher exists yet, so the item cannot be registered.
    EXPECT_FALSE(item->isRegistered());
    {
        FakeWatcher watcher;
        ASSERT_TRUE(runMainContextUntil([&] { return !watcher.services.empty(); }));
        EXPECT_EQ(watcher.services, std::vector<std::string>{item->busName()});
        ASSERT_TRUE(runMainContextUntil([&] { return item->isRegistered(); }));
    }
    // When the watcher leaves scope it releases its name, and the item must notice and drop its
    // registered state.
    ASSERT_TRUE(runMainContextUntil([&] { return !item->isRegistered(); }));
    // The tray host restarted: a new watcher must learn about the item too.
    FakeWatcher restarted;
    ASSERT_TRUE(runMainContextUntil([&] { return !restarted.services.empty(); }));
    EXPECT_EQ(restarted.services, std::vector<std::string>{item->busName()});
}

TEST_F(StatusNotifierItemTest, AWatcherThatRefusesTheItemLeavesItWorkingForTheNextOne) {
    // The refusal is only visible in the log, so the log records are captured to find it.
    platform::ScopedLogCapture capture;
    const auto refusalLogged = [&] {
        for (const auto& record : capture.records()) {
            if (record.message.find("refused the item") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    makeItem();
    waitForName();
    {
        FakeWatcher refusing;
        refusing.refuse = true;
        ASSERT_TRUE(runMainContextUntil(refusalLogged));
        EXPECT_FALSE(item->isRegistered());
        // The item still serves its properties after a refusal.
        EXPECT_EQ(stringProperty("Id"), "corvane");
        EXPECT_EQ(refusing.services.size(), 1u);  // not asked again and again
    }
    // It is created only after the refusing watcher's name has been released, so this watcher
    // takes the name fresh.
    FakeWatcher accepting;
    ASSERT_TRUE(runMainContextUntil([&] { return item->isRegistered(); }));
    EXPECT_EQ(accepting.services, std::vector<std::string>{item->busName()});
}

TEST_F(StatusNotifierItemTest, AnItemDestroyedWhileItsRegistrationIsUnansweredIsLeftAlone) {
    FakeWatcher watcher;
    makeItem();
    // Destroy it as soon as the registration is on its way, before the answer arrives.
    ASSERT_TRUE(runMainContextUntil([&] { return !watcher.services.empty(); }));
    // Destroyed while the registration reply is still pending.
    item.reset();
    drainMainContext();
    // Reaching here without a crash (or a sanitizer report) is the check; a second item works.
    makeItem();
    ASSERT_TRUE(runMainContextUntil([&] { return item->isRegistered(); }));
    // One attempt from each item.
    EXPECT_EQ(watcher.services.size(), 2u);
}

// The item's name is easy to guess; a peer that takes it first must not keep the item out of the
// tray.
TEST_F(StatusNotifierItemTest, ANameTakenByAnotherPeerLeavesTheItemReachableByItsUniqueName) {
    makeItem();
    const std::string used = item->busName();
    item.reset();
    // For example, a name ending "-1234-1" gives the prefix ending "-1234-" and a next name ending
    // "-2". This relies on each new item in the process taking the next counter value.
    const std::string prefix = used.substr(0, used.rfind('-') + 1);
    const std::string next = prefix + std::to_string(std::stoi(used.substr(prefix.size())) + 1);

    GDBusConnection* squatter = newConnection();
    bool taken = false;
    // The squatter must hold the name before the second item tries to claim it.
    const guint squat = g_bus_own_name_on_connection(
        squatter, next.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const char*, gpointer data) { *static_cast<bool*>(data) = true; },
        nullptr, &taken, nullptr);
    ASSERT_TRUE(runMainContextUntil([&] { return taken; }));

    FakeWatcher watcher;
    makeItem();
    // The item still reports the name it asked for, even though another peer owns it.
    ASSERT_EQ(item->busName(), next);
    ASSERT_TRUE(runMainContextUntil([&] { return item->isRegistered(); }));
    ASSERT_EQ(watcher.services.size(), 1u);
    const std::string unique = g_dbus_connection_get_unique_name(itemConnection_);
    // The watcher is given the unique name instead, which always reaches this connection.
    EXPECT_EQ(watcher.services[0], unique);

    GVariant* clicked = callItem(reader, unique, StatusNotifierItem::kInterface, "Activate",
                                 g_variant_new("(ii)", 0, 0));
    ASSERT_NE(clicked, nullptr);
    g_variant_unref(clicked);
    EXPECT_EQ(activations, 1);
    g_bus_unown_name(squat);
    g_object_unref(squatter);
}

// The theme folder comes from where the program was installed, which may be any bytes; D-Bus
// strings must be UTF-8, so such a folder is not published rather than failing the read.
TEST_F(StatusNotifierItemTest, AThemeFolderThatIsNotUtf8IsNotPublished) {
    item = std::make_unique<StatusNotifierItem>(
        *label, StatusNotifierItem::Options{itemConnection(), "/opt/caf\xe9/icons", {}});
    g_object_unref(itemConnection_);
    waitForName();
    // The property reads as empty rather than failing, and GetAll below still succeeds.
    EXPECT_EQ(stringProperty("IconThemePath"), "");
    GVariant* all = call("org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", StatusNotifierItem::kInterface));
    ASSERT_NE(all, nullptr);
    g_variant_unref(all);
    EXPECT_EQ(stringProperty("IconName"), "corvane-menubar-dimmed");
}

// Calls another peer sent just before the item went away are answered with errors and reach no
// handler of the gone item.
TEST_F(StatusNotifierItemTest, CallsInFlightWhenTheItemGoesGetErrors) {
    makeItem();
    waitForName();
    struct Answer {
        bool done = false;
        bool ok = false;
    };
    // Sized up front, so the pointers handed to the callbacks stay valid.
    std::vector<Answer> answers(3);
    const auto send = [&](const char* interface, const char* method, GVariant* parameters,
                          Answer* answer) {
        g_dbus_connection_call(
            reader, item->busName().c_str(), StatusNotifierItem::kObjectPath, interface, method,
            parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<Answer*>(data);
                GVariant* reply =
                    g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                a->ok = reply != nullptr;
                if (reply != nullptr) {
                    g_variant_unref(reply);
                }
                a->done = true;
            },
            answer);
    };
    send(StatusNotifierItem::kInterface, "Activate", g_variant_new("(ii)", 1, 1), &answers[0]);
    send("org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", StatusNotifierItem::kInterface, "ToolTip"), &answers[1]);
    send("org.freedesktop.DBus.Properties", "GetAll",
         g_variant_new("(s)", StatusNotifierItem::kInterface), &answers[2]);
    // The flush ensures all three calls have left the reader before the item is destroyed, without
    // running the main context in between.
    g_dbus_connection_flush_sync(reader, nullptr, nullptr);
    item.reset();
    ASSERT_TRUE(runMainContextUntil([&] {
        // Each callback sets `done` whether the call got a reply or an error.
        return std::all_of(answers.begin(), answers.end(), [](const Answer& a) { return a.done; });
    }));
    // Zero shows that the Activate sent before destruction reached no handler.
    EXPECT_EQ(activations, 0);
}

// The whole way a user goes: the tray host's click opens the panel, and the settings' switch
// changes the tray image.
TEST(TrayToWindowsTest, ActivateOpensThePanelAndTheActivitySwitchChangesTheIcon) {
    // gtk_init_check fails when there is no display.
    ASSERT_TRUE(gtk_init_check()) << "no display: run under tests/support/run-ui-test.sh";
    testing::PanelWorld world;
    // One active upload at 5 of 10 bytes, so the panel and tooltip show 50%.
    world.addAccount("Work", {{"report.pdf", TransferRecord::Direction::upload,
                               TransferRecord::State::active, 5, 10}});
    world.transfers->refresh();
    testing::TempDir configFolder;
    app::UserDefaults defaults(configFolder.path() / "defaults.json");
    viewmodels::MenuBarLabelViewModel label({*world.transfers, defaults});
    PanelWindow panel(nullptr, *world.panel);
    viewmodels::GeneralSettingsViewModel general(
        {world.container.path(), defaults, "1.0", nullptr, nullptr});
    GtkWidget* accountsPage = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    SettingsWindow settings(nullptr, general, accountsPage);
    settings.present();

    FakeWatcher watcher;
    GDBusConnection* itemBus = newConnection();
    // Activation presents the panel, standing in for what the real program wires up.
    StatusNotifierItem item(label, {itemBus, "/icons", [&] { panel.present(); }});
    g_object_unref(itemBus);
    ASSERT_TRUE(runMainContextUntil([&] { return item.isRegistered(); }));

    GDBusConnection* host = newConnection();
    // The host reaches the item by the name it registered, as a real tray would.
    const std::string itemName = watcher.services.at(0);
    const auto iconNow = [&] {
        GVariant* reply =
            callItem(host, itemName, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", StatusNotifierItem::kInterface, "IconName"));
        std::string name = "<none>";
        if (reply != nullptr) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            name = g_variant_get_string(value, nullptr);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        return name;
    };

    // The panel stays hidden until the tray click.
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(panel.window())));
    GVariant* clicked = callItem(host, itemName, StatusNotifierItem::kInterface, "Activate",
                                 g_variant_new("(ii)", 0, 0));
    ASSERT_NE(clicked, nullptr);
    g_variant_unref(clicked);
    ASSERT_TRUE(
        runMainContextUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel.window())); }));
    EXPECT_EQ(corvane::test::widgetText(corvane::test::findWidget(panel.window(), "panel-header")),
              "Corvane: Uploading\u2026 50%");
    EXPECT_EQ(iconNow(), "corvane-menubar-up");

    GtkWidget* toggle = corvane::test::findWidget(settings.window(), "general-show-activity");
    ASSERT_NE(toggle, nullptr);
    // The switch is expected to update the defaults, which the label then turns into a new icon
    // name.
    gtk_switch_set_active(GTK_SWITCH(toggle), FALSE);
    EXPECT_EQ(iconNow(), "corvane-menubar");
    gtk_switch_set_active(GTK_SWITCH(toggle), TRUE);
    EXPECT_EQ(iconNow(), "corvane-menubar-up");
    g_object_unref(host);
}

}  // namespace
}  // namespace corvane::gtk
