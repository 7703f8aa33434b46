/*
 * Publishes the tray item over GDBus: the constructor exports the object, asks for a per-process
 * bus name and watches the watcher's name, and each answer arrives through the static Callbacks on
 * the main context with the item as user data. Registration needs a service name and a present
 * watcher, which come in either order, so both sides call registerWithWatcher and it waits until
 * both hold. Property reads serve the cached iconName_ and toolTip_, which labelChanged refreshes
 * before emitting NewIcon or NewToolTip. The asynchronous register reply finds the item only
 * through a weak pointer to self_, which the destructor clears first.
 */
#include "Corvane/Gtk/StatusNotifierItem.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#include "Platform/Logger.hpp"
#include "SharedModels/CorvaneConstants.hpp"

namespace corvane::gtk {

namespace {

// The introspection data GDBus dispatches against: every property is read-only, the four methods
// take two arguments each, and the ToolTip signature is icon name, pixmap array, title and
// description, matching what getProperty builds.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* kTitle = "Corvane";
constexpr const char* kId = "corvane";
constexpr const char* kCategory = "ApplicationStatus";
constexpr const char* kStatus = "Active";
// Tray hosts read this path as "no menu here" and send ContextMenu instead.
constexpr const char* kNoMenu = "/NO_DBUSMENU";
// A watcher that does not answer within this long is taken as gone; it registers us again when
// it comes back.
constexpr int kRegisterTimeoutMs = 10'000;

// A function-local static: constructed on the first call and reused by every later one.
const platform::Logger& log() {
    static const platform::Logger logger(std::string(CorvaneConstants::subsystem), "TrayItem");
    return logger;
}

GDBusInterfaceInfo* interfaceInfo() {
    // Parsed once; a constant text that does not parse is a programming error caught by every
    // test that builds an item.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // A failed parse yields null, which the constructor turns into its runtime_error; otherwise
    // the node's single interface is used.
    return node == nullptr ? nullptr : node->interfaces[0];
}

// Process id plus a per-process counter, so two items in one process never ask for the same name:
// in process 4242 the first item gets "org.kde.StatusNotifierItem-4242-1", the next "-4242-2". The
// counter is atomic, so it stays distinct even across threads.
std::string nextBusName() {
    static std::atomic<int> counter{0};
    return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
           std::to_string(++counter);
}

}  // namespace

// Looks the image name up in the table; an unknown name keeps the base "corvane-menubar". Dimming
// applies to opacity strictly below 1.0: ("MenuBarIconUp", 0.5) gives "corvane-menubar-up-dimmed",
// while an unknown name at 1.0 gives "corvane-menubar".
std::string trayIconName(std::string_view imageName, double opacity) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kImages{{
        {"MenuBarIcon", "corvane-menubar"},
        {"MenuBarIconUp", "corvane-menubar-up"},
        {"MenuBarIconDown", "corvane-menubar-down"},
        {"MenuBarIconBoth", "corvane-menubar-both"},
        {"MenuBarIconAttention", "corvane-menubar-attention"},
    }};
    std::string name = "corvane-menubar";
    for (const auto& [image, icon] : kImages) {
        if (image == imageName) {
            name = icon;
        }
    }
    if (opacity < 1.0) {
        name += "-dimmed";
    }
    return name;
}

// The C callbacks of GDBus, with the item as user data.
struct StatusNotifierItem::Callbacks {
    static void methodCall(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant*, GDBusMethodInvocation* invocation,
                           gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        const std::string_view name = method;
        // ContextMenu does the same as a click because Menu points at the no-menu path. The call
        // is answered before onActivate runs, so the caller gets its reply even when the callback
        // takes long or throws; exceptions are caught because they must not unwind through GDBus's
        // C frames.
        if (name == "Activate" || name == "ContextMenu") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            if (item->options_.onActivate) {
                try {
                    item->options_.onActivate();
                } catch (const std::exception& e) {
                    log().error("activating failed: %{public}s", std::string(e.what()));
                }
            }
        } else if (name == "SecondaryActivate" || name == "Scroll") {
            // Accepted with an empty reply and otherwise ignored.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // Any other method name gets UnknownMethod, with the name quoted back.
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "No method %s", method);
        }
    }

    static GVariant* getProperty(GDBusConnection*, const char*, const char*, const char*,
                                 const char* property, GError** error, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        const std::string_view name = property;
        // The first four properties answer from the file's constants; only IconName, IconThemePath
        // and ToolTip read item state.
        if (name == "Category") {
            return g_variant_new_string(kCategory);
        }
        if (name == "Id") {
            return g_variant_new_string(kId);
        }
        if (name == "Title") {
            return g_variant_new_string(kTitle);
        }
        if (name == "Status") {
            return g_variant_new_string(kStatus);
        }
        if (name == "IconName") {
            return g_variant_new_string(item->iconName_.c_str());
        }
        if (name == "IconThemePath") {
            // D-Bus strings are UTF-8; a folder named otherwise cannot be told, and the host
            // then looks the images up in the desktop's own themes.
            const char* folder = item->options_.iconThemePath.c_str();
            return g_variant_new_string(g_utf8_validate(folder, -1, nullptr) ? folder : "");
        }
        if (name == "ToolTip") {
            // The tooltip carries no pixmaps, only the icon name and the texts; the "@" format
            // consumes this floating array, so nothing is unreferenced here.
            GVariant* noPixmaps = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", item->iconName_.c_str(), noPixmaps,
                                 item->toolTip_.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            return g_variant_new_boolean(FALSE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(kNoMenu);
        }
        // An unknown property leaves a D-Bus error in `error` and returns null, which GDBus sends
        // back as the reply.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
        return nullptr;
    }

    static void nameAcquired(GDBusConnection*, const char*, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // The name is ours now, so it becomes the one told to the watcher; registration starts at
        // once if a watcher is already known, otherwise watcherAppeared starts it.
        item->serviceName_ = item->busName_;
        item->registerWithWatcher();
    }

    static void nameLost(GDBusConnection* connection, const char* name, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // Any earlier registration was made under the lost name, so it no longer counts.
        item->registered_ = false;
        // Another peer may hold the name (it is easy to guess). The object answers on this
        // connection's own name too, and watchers take that name as well.
        const char* unique =
            connection != nullptr ? g_dbus_connection_get_unique_name(connection) : nullptr;
        // GDBus passes a null connection when the connection has closed; then no name is left to
        // offer, serviceName_ is emptied, and later calls to registerWithWatcher return early.
        if (unique == nullptr || g_dbus_connection_is_closed(connection)) {
            item->serviceName_.clear();
            log().error("lost the bus name %{public}s; the tray item is gone", std::string(name));
            return;
        }
        log().notice("the bus name %{public}s is taken; the item goes by %{public}s",
                     std::string(name), std::string(unique));
        item->serviceName_ = unique;
        item->registerWithWatcher();
    }

    static void watcherAppeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // Runs once the watcher's name has an owner, also when it comes back after vanishing; a
        // service name obtained earlier is registered again then.
        item->watcherPresent_ = true;
        item->registerWithWatcher();
    }

    static void watcherVanished(GDBusConnection*, const char*, gpointer data) {
        auto* item = static_cast<StatusNotifierItem*>(data);
        // serviceName_ is kept, so the next watcherAppeared registers the same name again.
        item->watcherPresent_ = false;
        item->registered_ = false;
    }

    static void registered(GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the heap weak pointer made in registerWithWatcher, so it is
        // freed on every return path.
        std::unique_ptr<std::weak_ptr<StatusNotifierItem*>> weak(
            static_cast<std::weak_ptr<StatusNotifierItem*>*>(data));
        GError* error = nullptr;
        // The reply is finished and its value dropped before the item is looked up, so a reply for
        // a destroyed item leaks neither the variant nor the error.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
            g_variant_unref(reply);
        }
        // Empty once the destructor has reset self_: the item is gone and the answer is ignored.
        const auto self = weak->lock();
        if (!self) {
            g_clear_error(&error);
            return;
        }
        StatusNotifierItem* item = *self;
        if (error != nullptr) {
            log().notice("the tray host refused the item: %{public}s", std::string(error->message));
            g_error_free(error);
            return;
        }
        // Only a successful reply sets the flag; registerWithWatcher cleared it when sending, so
        // isRegistered stays false while a call is pending.
        item->registered_ = true;
    }
};

StatusNotifierItem::StatusNotifierItem(viewmodels::MenuBarLabelViewModel& label, Options options)
    : label_(label),
      options_(std::move(options)),
      busName_(nextBusName()),
      self_(std::make_shared<StatusNotifierItem*>(this)) {
    // Checked before taking a reference, so a throw here leaves nothing to release.
    if (options_.connection == nullptr || interfaceInfo() == nullptr) {
        throw std::runtime_error("The tray item needs a session bus.");
    }
    g_object_ref(options_.connection);
    iconName_ = trayIconName(label_.imageName(), label_.opacity());
    toolTip_ = label_.tooltip();

    // Only method calls and property reads are handled; the set_property slot is null.
    static const GDBusInterfaceVTable vtable = {
        Callbacks::methodCall, Callbacks::getProperty, nullptr, {}};
    GError* error = nullptr;
    objectId_ = g_dbus_connection_register_object(options_.connection, kObjectPath, interfaceInfo(),
                                                  &vtable, this, nullptr, &error);
    // A failed export releases the reference taken above before throwing, so the connection's
    // count ends as it started.
    if (objectId_ == 0) {
        const std::string message = error != nullptr ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(options_.connection);
        throw std::runtime_error("The tray item could not be exported: " + message);
    }
    // Connected only after every step that can throw, so a failed constructor leaves no handler
    // pointing at it.
    labelToken_ = label_.changed.connect([this] { labelChanged(); });
    // With DO_NOT_QUEUE a taken name is reported through nameLost at once instead of waiting in
    // line, and the item then falls back to its unique name.
    ownerId_ = g_bus_own_name_on_connection(
        options_.connection, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        Callbacks::nameAcquired, Callbacks::nameLost, this, nullptr);
    // GDBus also reports a watcher that is already running through watcherAppeared, so either this
    // callback or nameAcquired may be the one that starts registration.
    watchId_ = g_bus_watch_name_on_connection(
        options_.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        Callbacks::watcherAppeared, Callbacks::watcherVanished, this, nullptr);
}

StatusNotifierItem::~StatusNotifierItem() {
    // Reset first, so a register reply still on its way finds an empty weak pointer instead of
    // this item.
    self_.reset();
    label_.changed.disconnect(labelToken_);
    // The watch and the name are given up before the object is unregistered, and the connection
    // reference is dropped last because each step before it uses the connection.
    g_bus_unwatch_name(watchId_);
    g_bus_unown_name(ownerId_);
    g_dbus_connection_unregister_object(options_.connection, objectId_);
    g_object_unref(options_.connection);
}

void StatusNotifierItem::labelChanged() {
    std::string icon = trayIconName(label_.imageName(), label_.opacity());
    std::string toolTip = label_.tooltip();
    // The transfers model announces every few seconds; hosts redraw on each signal, so only a
    // real change is sent.
    const bool iconChanged = icon != iconName_;
    // The ToolTip property's first field is the icon name, so a new icon also changes the tooltip:
    // a new icon with the same text still sends NewToolTip, and if neither changed nothing is
    // sent.
    const bool toolTipChanged = iconChanged || toolTip != toolTip_;
    iconName_ = std::move(icon);
    toolTip_ = std::move(toolTip);
    if (iconChanged) {
        g_dbus_connection_emit_signal(options_.connection, nullptr, kObjectPath, kInterface,
                                      "NewIcon", nullptr, nullptr);
    }
    if (toolTipChanged) {
        g_dbus_connection_emit_signal(options_.connection, nullptr, kObjectPath, kInterface,
                                      "NewToolTip", nullptr, nullptr);
    }
}

void StatusNotifierItem::registerWithWatcher() {
    // Waits for both the name (nameAcquired or nameLost) and the watcher (watcherAppeared);
    // whichever of them comes second gets through.
    if (serviceName_.empty() || !watcherPresent_) {
        return;
    }
    registered_ = false;
    // The heap weak pointer travels as user data and is freed in Callbacks::registered; no
    // cancellable is passed, so the reply can arrive after the item is gone.
    g_dbus_connection_call(options_.connection, kWatcherName, "/StatusNotifierWatcher",
                           kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", serviceName_.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs, nullptr,
                           Callbacks::registered, new std::weak_ptr<StatusNotifierItem*>(self_));
}

}  // namespace corvane::gtk
