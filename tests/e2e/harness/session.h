// The fixture of one test group: a private X display (Xvfb) with openbox, a private session bus,
// a fresh HOME, a fake xdg-open, and the stand-in service. Started once per test program by the
// harness's main() and shared by its tests; everything it starts is stopped by pid.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/harness/dbus_service.h"
#include "tests/e2e/harness/process.h"
#include "tests/e2e/harness/server.h"
#include "tests/e2e/harness/x11.h"

namespace zelvane::e2e {

class Session {
 public:
  Session() = default;
  ~Session() { stop(); }

  void start();
  void stop();

  // Layout: dir ($TMPDIR/zelvane-e2e-*, else in /tmp)/{home, runtime, bin, logs, bus};
  // home/{.config, .local/share, .cache, .local/state, Downloads}; the user-dirs.dirs in .config
  // names Downloads.
  const std::string& dir() const { return dir_; }
  std::string home() const { return dir_ + "/home"; }
  std::string config_home() const { return home() + "/.config"; }
  std::string data_home() const { return home() + "/.local/share"; }
  std::string cache_home() const { return home() + "/.cache"; }
  std::string runtime_dir() const { return dir_ + "/runtime"; }
  std::string downloads() const { return home() + "/Downloads"; }
  // Empties HOME and the runtime dir and lays them out afresh.
  void reset_home();
  // Ends the services the bus started on a program's behalf (from bus_service_dir()): they may
  // keep state, and sockets in the runtime dir that reset_home() empties.
  void stop_bus_services();
  // Their pids.
  std::vector<pid_t> bus_services() const;

  // The only folder the private bus activates services from: the machine's own service files
  // (a file manager, the portal) never answer a test.
  std::string bus_service_dir() const { return dir_ + "/bus/services"; }
  // Writes a service file there; the bus rereads its folder when a name is asked for.
  void install_bus_service(const std::string& name, const std::string& exec) const;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus_address() const { return bus_address_; }
  // The environment every program of the group gets.
  Env env() const;

  StandInServer& server() { return *server_; }
  XDisplay& x() { return *x_; }
  // A connection of the test's own to the private bus.
  GDBusConnection* bus();
  // Started on first use; the tray registers with it.
  StatusNotifierWatcher& watcher();
  void stop_watcher() { watcher_.reset(); }

  // Starts argv with env() plus extra (an empty value removes the variable); stdout and stderr
  // go to dir/logs/<name>-<n>.{out,err}.
  std::unique_ptr<Program> spawn(const std::vector<std::string>& argv, const Env& extra = {},
                                 const std::string& cwd = "");
  // The program under test (the end-to-end build).
  std::unique_ptr<Program> start_zelvane(const std::vector<std::string>& args = {},
                                         const Env& extra = {});
  static std::string program_path();
  static void set_program_path(std::string path) { program_path_ = std::move(path); }

  // Argument lists of every xdg-open call, in order.
  std::vector<std::vector<std::string>> xdg_open_calls() const;
  void clear_xdg_open_calls() const;

  // A PNG of the whole screen.
  bool screenshot(const std::string& path);

  bool keep_dir = false;  // set when a test failed: the directory stays for inspection

 private:
  std::unique_ptr<Program> launch(const std::vector<std::string>& argv, const Env& extra,
                                  const std::string& cwd, int pass_fd);

  std::string dir_, display_, bus_address_;
  std::unique_ptr<Program> xvfb_, openbox_, dbus_;
  std::unique_ptr<XDisplay> x_;
  std::unique_ptr<StandInServer> server_;
  std::unique_ptr<StatusNotifierWatcher> watcher_;
  GDBusConnection* bus_ = nullptr;
  int spawned_ = 0;
  static inline std::string program_path_;
};

// The group's session.
Session& session();

}  // namespace zelvane::e2e
