// In-process D-Bus services on the private session bus. A service subclasses DbusService,
// exports its objects from introspection XML, owns its well-known name, and answers calls on its
// own thread. StatusNotifierWatcher is the first one; the tray registers with it.
#pragma once

#include <gio/gio.h>

#include <functional>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness/loop_thread.h"
#include "tests/e2e/harness/process.h"

namespace zelvane::e2e {

struct DbusCall {
  std::string sender, path, interface, method;
  GVariant* params;  // borrowed
};

class DbusService {
 public:
  explicit DbusService(const std::string& bus_address);  // throws when it cannot connect
  virtual ~DbusService();
  DbusService(const DbusService&) = delete;
  DbusService& operator=(const DbusService&) = delete;

  GDBusConnection* connection() const { return conn_; }
  std::string unique_name() const;

 protected:
  // Exports the interfaces in xml at path; call from the subclass constructor, before own_name.
  void export_object(const std::string& path, const std::string& xml);
  // Requests the well-known name; throws when the bus does not give it.
  void own_name(const std::string& name);
  void emit(const std::string& path, const std::string& interface, const std::string& signal,
            GVariant* params);

  // Both run on the service thread. on_call must return a reply or an error on inv.
  virtual void on_call(const DbusCall& /*call*/, GDBusMethodInvocation* inv) {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "not implemented");
  }
  virtual GVariant* on_get_property(const std::string& /*path*/, const std::string& /*interface*/,
                                    const std::string& /*property*/) {
    return nullptr;
  }

  LoopThread loop_;
  mutable std::mutex mu_;  // guards subclass state shared with the test thread
  std::condition_variable cv_;

 private:
  GDBusConnection* conn_ = nullptr;
  std::vector<guint> registrations_;
  std::vector<std::string> names_;  // owned well-known names
};

// org.kde.StatusNotifierWatcher at /StatusNotifierWatcher, with a host registered.
class StatusNotifierWatcher : public DbusService {
 public:
  struct Item {
    std::string bus_name;  // the item's connection
    std::string path;      // its object path
  };
  explicit StatusNotifierWatcher(const std::string& bus_address);
  ~StatusNotifierWatcher() override;

  std::vector<Item> items() const;
  std::optional<Item> wait_for_item(Millis timeout);
  // Every RegisterStatusNotifierItem call, an item registered again included.
  int registrations() const;

 protected:
  void on_call(const DbusCall& call, GDBusMethodInvocation* inv) override;
  GVariant* on_get_property(const std::string& path, const std::string& interface,
                            const std::string& property) override;

 private:
  void item_vanished(const std::string& bus_name);
  std::vector<Item> items_;
  int registrations_ = 0;
  std::vector<guint> watches_;
};

// A GVariant held by reference.
using Variant = std::shared_ptr<GVariant>;
Variant hold(GVariant* v);  // takes over the reference (a floating one is sunk)
std::string print(const Variant& v);

// A service that records every method call and answers from a table: for stand-ins such as
// org.freedesktop.FileManager1 that only need to be called and checked.
class RecordingService : public DbusService {
 public:
  struct Call {
    std::string sender, path, interface, method;
    Variant params;
  };
  // Exports xml at path and owns name.
  RecordingService(const std::string& bus_address, const std::string& name, const std::string& path,
                   const std::string& xml);

  // The reply to method (a tuple of its out arguments); methods without one get "()".
  void set_reply(const std::string& method, GVariant* reply);
  void set_property(const std::string& property, GVariant* value);
  std::vector<Call> calls() const;
  std::optional<Call> wait_for_call(const std::string& method, Millis timeout);

 protected:
  void on_call(const DbusCall& call, GDBusMethodInvocation* inv) override;
  GVariant* on_get_property(const std::string& path, const std::string& interface,
                            const std::string& property) override;

 private:
  std::vector<Call> calls_;
  std::map<std::string, Variant> replies_, properties_;
};

// org.freedesktop.FileManager1 at /org/freedesktop/FileManager1: records ShowItems calls.
class FileManagerService : public RecordingService {
 public:
  explicit FileManagerService(const std::string& bus_address);
  // The URIs of each ShowItems call, in order.
  std::vector<std::vector<std::string>> shown() const;
};

// The desktop portal's org.freedesktop.portal.OpenURI: records the file each OpenDirectory call
// passed as a descriptor (resolved through /proc while the call is served).
class OpenUriPortal : public DbusService {
 public:
  explicit OpenUriPortal(const std::string& bus_address);
  std::vector<std::string> opened_directories() const;

 protected:
  void on_call(const DbusCall& call, GDBusMethodInvocation* inv) override;

 private:
  std::vector<std::string> opened_;
};

// Records the signals that match (empty strings match anything), from any sender.
class SignalRecorder : public DbusService {
 public:
  struct Signal {
    std::string sender, path, interface, member;
    Variant params;
  };
  SignalRecorder(const std::string& bus_address, const std::string& interface,
                 const std::string& member = "", const std::string& path = "");
  ~SignalRecorder() override;
  std::vector<Signal> signals() const;
  std::optional<Signal> wait_for_signal(const std::function<bool(const Signal&)>& pred,
                                        Millis timeout);

 private:
  std::vector<Signal> signals_;
  guint subscription_ = 0;
};

}  // namespace zelvane::e2e
