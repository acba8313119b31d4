/*
 * Keeps one running instance per application identifier over the session bus. The plugin's
 * constructor starts a guard thread that connects at once, then waits for initialize to set the
 * bus name and object path before registering the object and requesting the name. The two threads
 * meet through the names_ promise and the claimed_ result. The owner's guard thread loops serving
 * later instances, which reach the callback; a later instance sends its arguments and working
 * directory to the owner and exits with status 0.
 */
#include "platform/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/glib_error.h"

namespace zelvane::platform {

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

// For example, identifier "org.example.App" gives bus name "org.example.App.SingleInstance" and
// path "/org/example/App/SingleInstance"; dashes become underscores in the path only.
std::string single_instance_object_path(std::string_view bus_name) {
  std::string path = "/" + std::string(bus_name);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  for (char& c : path) {
    if (c == '-') c = '_';
  }
  return path;
}

namespace {

constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='args' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/>"
    "</method></interface></node>";

class SingleInstancePlugin : public Plugin {
 public:
  // Connecting to the bus takes a while; it starts at once, beside the rest of the
  // start-up, and the name is asked for when the application is built.
  explicit SingleInstancePlugin(SecondInstanceCallback callback)
      : callback_(std::move(callback)), outcome_(claimed_.get_future()) {
    // initialize joins this thread when the process does not end up owning the name; in the owner
    // it keeps running its loop.
    thread_ = std::thread([this] { serve(); });
  }
  ~SingleInstancePlugin() override {
    // The guard thread serves until the process ends.
    if (thread_.joinable()) thread_.detach();
  }

  std::string name() const override { return "single-instance"; }

  Status initialize(App& app) override {
    app_ = &app;
    bus_name_ = single_instance_bus_name(app.config().identifier);
    object_path_ = single_instance_object_path(bus_name_);
    names_.set_value();
    // Blocks until the guard thread has connected and asked for the name, so initialize returns
    // only once ownership is known.
    Result<bool> owner = outcome_.get();
    if (!owner) {
      thread_.join();
      return owner.status();
    }
    // Another process owns the name, so the arguments are handed over and the process ends.
    // std::_Exit runs no destructors or atexit handlers, so streams are flushed by hand first.
    if (!*owner) {
      thread_.join();
      hand_over();
      if (connection_) g_object_unref(connection_);
      std::fflush(nullptr);
      std::_Exit(0);
    }
    return Status();
  }

  void before_restart(App&) override { release(); }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Status connected = connect();
    // Connecting happens before this wait, beside the rest of start-up; claiming needs the names,
    // so it waits for initialize.
    names_.get_future().wait();
    Result<bool> owner = connected ? claim() : Result<bool>::failure(connected.error());
    // Only an owner runs the loop; on failure, or when another process holds the name, the thread
    // ends, letting initialize join it.
    const bool serving = owner.value_or(false);
    claimed_.set_value(std::move(owner));
    if (serving) {
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Runs on the guard thread with its context as the thread default, so the
  // object's calls are dispatched there.
  Status connect() {
    GError* error = nullptr;
    gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) {
      return Status::failure("cannot reach the session bus: " +
                             take_error(error, "no session bus address was found"));
    }
    const std::string address = found;
    g_free(found);
    // MESSAGE_BUS_CONNECTION makes the connection register with the bus and get a unique name,
    // which RequestName and GetConnectionUnixUser rely on.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      return Status::failure("cannot reach the session bus: " +
                             take_error(error, "the connection to " + address + " was not made"));
    }
    return Status();
  }

  // Whether this process owns the name.
  Result<bool> claim() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The table names only a method handler, and on_call refuses any method but the expected one.
    static const GDBusInterfaceVTable vtable = {
        &SingleInstancePlugin::on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so once the name is held the object
    // already answers at its path.
    const guint id = g_dbus_connection_register_object(
        connection_, object_path_.c_str(), node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) {
      return Result<bool>::failure(
          "cannot register the single-instance object: " +
          take_error(error, "the bus connection did not take the object at " + object_path_));
    }

    // DO_NOT_QUEUE makes the request return at once instead of waiting in line when another
    // process holds the name, so the reply code tells ownership directly.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", bus_name_.c_str(), 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      return Result<bool>::failure(
          "cannot request the bus name: " +
          take_error(error, "the bus gave no answer to RequestName for " + bus_name_));
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // 1: primary owner, 4: already the owner.
    return code == 1 || code == 4;
  }

  void hand_over() {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    // A D-Bus string must be UTF-8, so invalid arguments are left out; the working directory is
    // sent empty when it is invalid or cannot be read.
    for (const std::string& arg : app_->args()) {
      if (g_utf8_validate(arg.c_str(), -1, nullptr)) {
        g_variant_builder_add(&args, "s", arg.c_str());
      }
    }
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec || !g_utf8_validate(cwd.c_str(), -1, nullptr)) cwd.clear();
    // Waits up to five seconds and ignores any error, so this instance exits whether or not the
    // owner took the arguments.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, bus_name_.c_str(), object_path_.c_str(), kSingleInstanceInterface.data(),
        kSingleInstanceMethod.data(), g_variant_new("(ass)", &args, cwd.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  void release() {
    if (!connection_) return;
    // Gives the name back so a restarted process can claim it; errors are ignored, with a
    // two-second limit.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  // The bus lets any local process call us; take calls only from our own user.
  bool sender_is_same_user(const gchar* sender) {
    if (!sender) return false;
    // Asks the bus daemon for the caller's uid; any failure, including a two-second timeout,
    // counts as a different user.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixUser", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    return uid == getuid();
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer user_data) {
    auto* self = static_cast<SingleInstancePlugin*>(user_data);
    if (g_strcmp0(method, kSingleInstanceMethod.data()) != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "unknown method");
      return;
    }
    if (!self->sender_is_same_user(sender)) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                            "not allowed");
      return;
    }
    std::vector<std::string> args;
    GVariantIter* iter = nullptr;
    const gchar* cwd = nullptr;
    // The &s forms borrow strings from parameters, so each is copied into a std::string before the
    // call is answered.
    g_variant_get(parameters, "(as&s)", &iter, &cwd);
    const gchar* arg = nullptr;
    while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
    g_variant_iter_free(iter);
    std::string dir = cwd ? cwd : "";
    // Answer first: the second process should not wait for the window.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Runs on the guard thread, whose context dispatches the object's calls, with the arguments
    // and directory the second process sent.
    if (self->callback_) self->callback_(*self->app_, std::move(args), std::move(dir));
  }

  SecondInstanceCallback callback_;
  App* app_ = nullptr;
  std::string bus_name_;
  std::string object_path_;
  GDBusConnection* connection_ = nullptr;
  std::promise<void> names_;            // bus name and object path are set
  std::promise<Result<bool>> claimed_;  // whether this process owns the name
  std::future<Result<bool>> outcome_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace zelvane::platform
