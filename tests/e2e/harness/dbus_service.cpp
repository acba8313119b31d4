/*
 * Test doubles for D-Bus services on a test bus. DbusService owns one connection, does its bus
 * setup and teardown on loop_ through run_sync, and exports objects through one shared vtable
 * whose C callbacks reach the protected virtuals on_call and on_get_property.
 * StatusNotifierWatcher tracks registered tray items, RecordingService records calls and answers
 * with canned replies and properties, and FileManagerService, OpenUriPortal and SignalRecorder
 * build on these. State read by tests sits under mu_, and the wait_for helpers block on cv_ with a
 * timeout.
 */
#include "tests/e2e/harness/dbus_service.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace zelvane::e2e {
namespace {

// Frees the GError and returns its message; null gives "unknown error".
std::string take_error(GError* err) {
  std::string m = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

void method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self);
GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                       const gchar* prop, GError** error, gpointer self);

// No set_property entry, so every exported property is read-only.
const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

}  // namespace

// Friend-free trampolines: they reach the protected virtuals through this accessor.
struct DbusServiceAccess : DbusService {
  // A member pointer taken through this subclass may name the protected virtual, and calling
  // through it still dispatches to the override.
  static void call(DbusService* s, const DbusCall& c, GDBusMethodInvocation* inv) {
    (s->*(&DbusServiceAccess::on_call))(c, inv);
  }
  static GVariant* prop(DbusService* s, const std::string& p, const std::string& i,
                        const std::string& n) {
    return (s->*(&DbusServiceAccess::on_get_property))(p, i, n);
  }
};

namespace {

void method_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  // sender can be null, as on a peer connection; it becomes "".
  DbusServiceAccess::call(static_cast<DbusService*>(self),
                          DbusCall{sender ? sender : "", path, iface, method, params}, inv);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface,
                       const gchar* prop, GError** error, gpointer self) {
  GVariant* v = DbusServiceAccess::prop(static_cast<DbusService*>(self), path, iface, prop);
  if (!v) {
    // A null from on_get_property becomes an UnknownProperty error for the caller.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  }
  return v;
}

}  // namespace

DbusService::DbusService(const std::string& bus_address) {
  std::string error;
  // The connection is made inside run_sync; a failure is copied out as text and thrown on the
  // calling thread after run_sync returns.
  loop_.run_sync([&] {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) error = take_error(err);
  });
  if (!conn_) throw std::runtime_error("cannot connect to the test bus: " + error);
}

DbusService::~DbusService() {
  loop_.run_sync([&] {
    // Teardown order: unregister objects, release owned names, then close and drop the connection.
    for (guint id : registrations_) g_dbus_connection_unregister_object(conn_, id);
    // Released before the reply: a service started next may own the name at once.
    for (const auto& name : names_) {
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  });
}

std::string DbusService::unique_name() const { return g_dbus_connection_get_unique_name(conn_); }

void DbusService::export_object(const std::string& path, const std::string& xml) {
  std::string error;
  loop_.run_sync([&] {
    GError* err = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &err);
    if (!node) {
      error = take_error(err);
      return;
    }
    // One registration per interface in the XML; it stops at the first failure, and ids registered
    // so far stay in registrations_ for the destructor.
    for (GDBusInterfaceInfo** i = node->interfaces; i && *i; ++i) {
      guint id =
          g_dbus_connection_register_object(conn_, path.c_str(), *i, &kVtable, this, nullptr, &err);
      if (!id) {
        error = take_error(err);
        break;
      }
      registrations_.push_back(id);
    }
    g_dbus_node_info_unref(node);
  });
  if (!error.empty()) throw std::runtime_error("cannot export " + path + ": " + error);
}

void DbusService::own_name(const std::string& name) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) throw std::runtime_error("RequestName " + name + ": " + take_error(err));
  guint32 result = 0;
  g_variant_get(r, "(u)", &result);
  g_variant_unref(r);
  // DO_NOT_QUEUE makes RequestName fail at once if another connection owns the name; only primary
  // ownership is accepted, and owned names are kept for release in the destructor.
  if (result != 1 /* PRIMARY_OWNER */) throw std::runtime_error("name taken: " + name);
  names_.push_back(name);
}

void DbusService::emit(const std::string& path, const std::string& interface,
                       const std::string& signal, GVariant* params) {
  // A null destination broadcasts the signal to every subscriber.
  g_dbus_connection_emit_signal(conn_, nullptr, path.c_str(), interface.c_str(), signal.c_str(),
                                params, nullptr);
}

namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherIface = "org.kde.StatusNotifierWatcher";

// Bus name and path joined, used both as the item's identity and as the signal argument.
std::string item_id(const StatusNotifierWatcher::Item& i) { return i.bus_name + i.path; }

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address)
    : DbusService(bus_address) {
  // The object is exported before the name is owned, so a call arriving under that name finds it.
  export_object(kWatcherPath, kWatcherXml);
  own_name("org.kde.StatusNotifierWatcher");
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  loop_.run_sync([&] {
    // Watches are removed on the loop before the base destructor closes the connection.
    for (guint w : watches_) g_bus_unwatch_name(w);
  });
}

std::vector<StatusNotifierWatcher::Item> StatusNotifierWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

int StatusNotifierWatcher::registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

std::optional<StatusNotifierWatcher::Item> StatusNotifierWatcher::wait_for_item(Millis timeout) {
  std::unique_lock lock(mu_);
  // Returns the first registered item once at least one exists, or nullopt after timeout.
  if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
  return items_.front();
}

void StatusNotifierWatcher::on_call(const DbusCall& call, GDBusMethodInvocation* inv) {
  const char* arg = nullptr;
  // "&s" borrows the string from params without copying.
  g_variant_get(call.params, "(&s)", &arg);
  if (call.method == "RegisterStatusNotifierHost") {
    // Host registrations are acknowledged but neither counted nor stored.
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  // The argument is a bus name (item at the default path) or an object path on the sender.
  Item item = arg[0] == '/' ? Item{call.sender, arg} : Item{arg, "/StatusNotifierItem"};
  bool added = false;
  {
    std::lock_guard lock(mu_);
    // registrations_ counts every item registration, duplicates included, while items_ keeps each
    // id once.
    ++registrations_;
    if (std::none_of(items_.begin(), items_.end(),
                     [&](const Item& i) { return item_id(i) == item_id(item); })) {
      items_.push_back(item);
      added = true;
    }
  }
  cv_.notify_all();
  // The reply goes out before the signal and the name watch, so the caller is not kept waiting on
  // them.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (!added) return;
  emit(kWatcherPath, kWatcherIface, "StatusNotifierItemRegistered",
       g_variant_new("(s)", item_id(item).c_str()));
  // Only a newly added item's bus name is watched; when it leaves the bus, item_vanished drops its
  // items.
  watches_.push_back(g_bus_watch_name_on_connection(
      connection(), item.bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar* name, gpointer self) {
        static_cast<StatusNotifierWatcher*>(self)->item_vanished(name);
      },
      this, nullptr));
}

void StatusNotifierWatcher::item_vanished(const std::string& bus_name) {
  std::vector<Item> gone;
  {
    std::lock_guard lock(mu_);
    for (auto& i : items_) {
      if (i.bus_name == bus_name) gone.push_back(i);
    }
    // Every item of that bus name goes, whatever its path; the signals are emitted after mu_ is
    // released.
    std::erase_if(items_, [&](const Item& i) { return i.bus_name == bus_name; });
  }
  cv_.notify_all();
  for (auto& i : gone) {
    emit(kWatcherPath, kWatcherIface, "StatusNotifierItemUnregistered",
         g_variant_new("(s)", item_id(i).c_str()));
  }
}

GVariant* StatusNotifierWatcher::on_get_property(const std::string&, const std::string&,
                                                 const std::string& property) {
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // With no items this is an empty string array.
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(mu_);
    for (auto& i : items_) g_variant_builder_add(&b, "s", item_id(i).c_str());
    return g_variant_builder_end(&b);
  }
  // Any other property yields null, reported as an unknown property.
  return nullptr;
}

Variant hold(GVariant* v) {
  if (!v) return nullptr;
  // g_variant_take_ref sinks a floating reference or adopts a full one; the holder releases it
  // with g_variant_unref. Null stays null.
  return Variant(g_variant_take_ref(v), g_variant_unref);
}

std::string print(const Variant& v) {
  if (!v) return "";
  // FALSE prints values without type annotations.
  gchar* text = g_variant_print(v.get(), FALSE);
  std::string s = text;
  g_free(text);
  return s;
}

RecordingService::RecordingService(const std::string& bus_address, const std::string& name,
                                   const std::string& path, const std::string& xml)
    : DbusService(bus_address) {
  export_object(path, xml);
  own_name(name);
}

void RecordingService::set_reply(const std::string& method, GVariant* reply) {
  std::lock_guard lock(mu_);
  replies_[method] = hold(reply);
}

void RecordingService::set_property(const std::string& property, GVariant* value) {
  std::lock_guard lock(mu_);
  properties_[property] = hold(value);
}

std::vector<RecordingService::Call> RecordingService::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<RecordingService::Call> RecordingService::wait_for_call(const std::string& method,
                                                                      Millis timeout) {
  std::unique_lock lock(mu_);
  std::optional<Call> found;
  // Matches any call recorded so far, including ones made before the wait; nullopt after timeout.
  cv_.wait_for(lock, timeout, [&] {
    for (auto& c : calls_) {
      if (c.method == method) {
        found = c;
        return true;
      }
    }
    return false;
  });
  return found;
}

void RecordingService::on_call(const DbusCall& call, GDBusMethodInvocation* inv) {
  Variant reply;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(
        {call.sender, call.path, call.interface, call.method, hold(g_variant_ref(call.params))});
    auto it = replies_.find(call.method);
    if (it != replies_.end()) reply = it->second;
  }
  cv_.notify_all();
  // Without a configured reply the method answers with no value.
  g_dbus_method_invocation_return_value(inv, reply ? reply.get() : nullptr);
}

GVariant* RecordingService::on_get_property(const std::string&, const std::string&,
                                            const std::string& property) {
  std::lock_guard lock(mu_);
  auto it = properties_.find(property);
  // A new reference is returned so the stored value survives once GDBus consumes the returned one.
  return it == properties_.end() ? nullptr : g_variant_ref(it->second.get());
}

namespace {

constexpr const char* kFileManagerXml = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties">
      <arg type="as" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>)";

constexpr const char* kOpenUriXml = R"(<node>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenDirectory">
      <arg type="s" direction="in"/><arg type="h" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

}  // namespace

FileManagerService::FileManagerService(const std::string& bus_address)
    : RecordingService(bus_address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       kFileManagerXml) {}

std::vector<std::vector<std::string>> FileManagerService::shown() const {
  std::vector<std::vector<std::string>> out;
  for (const Call& c : calls()) {
    // Each ShowItems call contributes its first argument, the URI array, as one list.
    if (c.method != "ShowItems") continue;
    // g_variant_get_child_value returns a new reference, released after the loop.
    GVariant* uris = g_variant_get_child_value(c.params.get(), 0);
    std::vector<std::string> one;
    for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
      const char* uri = nullptr;
      g_variant_get_child(uris, i, "&s", &uri);
      one.emplace_back(uri);
    }
    g_variant_unref(uris);
    out.push_back(std::move(one));
  }
  return out;
}

OpenUriPortal::OpenUriPortal(const std::string& bus_address) : DbusService(bus_address) {
  export_object("/org/freedesktop/portal/desktop", kOpenUriXml);
  own_name("org.freedesktop.portal.Desktop");
}

std::vector<std::string> OpenUriPortal::opened_directories() const {
  std::lock_guard lock(mu_);
  return opened_;
}

void OpenUriPortal::on_call(const DbusCall& call, GDBusMethodInvocation* inv) {
  gint32 index = -1;
  // The handle argument is an index into the message's descriptor list, not a descriptor itself.
  g_variant_get_child(call.params, 1, "h", &index);
  GUnixFDList* fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(inv));
  // Kept when the index is out of range, the list is missing or the descriptor cannot be read.
  std::string target = "(no descriptor)";
  if (fds && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
    int fd = g_unix_fd_list_get(fds, index, nullptr);
    if (fd >= 0) {
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      char buf[4096];
      // readlink on /proc/self/fd resolves the path the received descriptor points to; it writes
      // no terminator, so only n bytes are taken.
      ssize_t n = readlink(link, buf, sizeof buf);
      if (n > 0) target.assign(buf, n);
      // The descriptor returned by g_unix_fd_list_get belongs to this code and is closed here.
      close(fd);
    }
  }
  {
    std::lock_guard lock(mu_);
    opened_.push_back(target);
  }
  cv_.notify_all();
  // Every call gets the same fixed request object path.
  g_dbus_method_invocation_return_value(
      inv, g_variant_new("(o)", "/org/freedesktop/portal/desktop/request/1_1/t"));
}

SignalRecorder::SignalRecorder(const std::string& bus_address, const std::string& interface,
                               const std::string& member, const std::string& path)
    : DbusService(bus_address) {
  // An empty filter string becomes null, which matches anything.
  auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // Subscribed on the service thread, so the callbacks run there.
  loop_.run_sync([&] {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection(), nullptr, or_null(interface), or_null(member), or_null(path), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar* iface,
           const gchar* member, GVariant* params, gpointer self) {
          auto* r = static_cast<SignalRecorder*>(self);
          {
            std::lock_guard lock(r->mu_);
            r->signals_.push_back(
                {sender ? sender : "", path, iface, member, hold(g_variant_ref(params))});
          }
          r->cv_.notify_all();
        },
        this, nullptr);
  });
}

SignalRecorder::~SignalRecorder() {
  // Unsubscribed on the loop, where the subscription was made.
  loop_.run_sync([&] { g_dbus_connection_signal_unsubscribe(connection(), subscription_); });
}

std::vector<SignalRecorder::Signal> SignalRecorder::signals() const {
  std::lock_guard lock(mu_);
  return signals_;
}

std::optional<SignalRecorder::Signal> SignalRecorder::wait_for_signal(
    const std::function<bool(const Signal&)>& pred, Millis timeout) {
  std::unique_lock lock(mu_);
  std::optional<Signal> found;
  // pred runs with mu_ held and sees every signal recorded so far; the first match is returned, or
  // nullopt after timeout.
  cv_.wait_for(lock, timeout, [&] {
    for (auto& s : signals_) {
      if (pred(s)) {
        found = s;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace zelvane::e2e
