#include "tests/e2e/harness/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/harness/wait.h"

namespace zelvane::e2e {
namespace fs = std::filesystem;
namespace {

// Reads what a child writes to the pipe up to the first newline (Xvfb -displayfd, dbus-daemon
// --print-address) or until the writer is gone.
std::string read_line(int fd, Millis timeout, const std::string& what) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is recomputed on each pass, so the whole wait stays within timeout: with 10 s
    // and 3 s already gone, poll waits at most 7 s.
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out waiting for " + what);
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption goes back to the deadline check instead of reading.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    // EOF or a read error: the writer is gone, so whatever was collected is returned.
    if (n <= 0) break;
    line.append(buf, n);
    if (line.find('\n') != std::string::npos) break;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Nothing before EOF means the child closed the pipe or exited without printing its line.
  if (line.empty()) throw std::runtime_error(what + " did not start");
  return line;
}

// Both ends are O_CLOEXEC so no other spawned child inherits them; the write end is handed to
// launch() as pass_fd, and the child's arguments name fd 3.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  // Sets w to -1, so a second call and the destructor do not close it again.
  void close_write() {
    if (w >= 0) close(w);
    w = -1;
  }
  ~Pipe() {
    close_write();
    if (r >= 0) close(r);
  }
};

// A session bus that knows no service file of the machine's: only the harness's own folder.
std::string bus_config(const std::string& service_dir) {
  // Only the given servicedir is listed, so activation looks nowhere else; the bus socket is
  // created under /tmp.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" +
         service_dir + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <!-- The limits of a desktop's session bus, as the program meets them outside the tests. -->
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
}

}  // namespace

Session& session() {
  // Built on first call and destroyed at program exit, when its destructor runs stop().
  static Session s;
  return s;
}

std::string Session::program_path() { return program_path_; }

// Not const, as the two below: they change the session (its HOME, its bus services).
void Session::reset_home() {  // NOLINT(readability-make-member-function-const)
  fs::remove_all(home());
  fs::remove_all(runtime_dir());
  for (const auto& d :
       {config_home(), data_home(), cache_home(), home() + "/.local/state", downloads()}) {
    fs::create_directories(d);
  }
  fs::create_directory(runtime_dir());
  // Created as 0700, the mode the XDG base directory rules require of XDG_RUNTIME_DIR.
  chmod(runtime_dir().c_str(), 0700);
  // Programs reading XDG user dirs take Downloads under this HOME as their download folder.
  write_file(config_home() + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
}

std::vector<pid_t> Session::bus_services() const {
  std::vector<pid_t> started;
  if (!dbus_) return started;
  // Bus-started services are found as processes whose process group id equals the daemon's pid.
  const pid_t group = dbus_->pid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Skips /proc entries that are not pids, such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces, so read after its ')'.
    const std::string stat = read_file(entry.path() / "stat");
    // rfind also copes with a ')' inside comm.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    // After comm, the fields are state, ppid and pgrp, in that order.
    rest >> state >> ppid >> pgrp;
    const pid_t pid = std::stoi(name);
    // The daemon itself shares its group id, so it is left out.
    if (pgrp == group && pid != group) started.push_back(pid);
  }
  return started;
}

void Session::stop_bus_services() {  // NOLINT(readability-make-member-function-const)
  const std::vector<pid_t> started = bus_services();
  for (pid_t pid : started) kill(pid, SIGKILL);
  // The bus reaps what it started; what those started is ours (see install_child_cleanup).
  wait_until(
      [&] {
        return std::ranges::all_of(started, [](pid_t pid) {
          waitpid(pid, nullptr, WNOHANG);
          // kill with signal 0 only checks existence; the waitpid first reaps the pid if it is our
          // own child, since a zombie would still count as present.
          return kill(pid, 0) != 0;
        });
      },
      5s);
}

Env Session::env() const {
  Env env = current_env();
  // Nothing of the desktop the tests run from leaks in.
  for (auto it = env.begin(); it != env.end();) {
    const std::string& k = it->first;
    // XDG_DATA_DIRS and XDG_CONFIG_DIRS survive, so system-wide data and config stay reachable.
    bool drop = k == "DISPLAY" || k == "WAYLAND_DISPLAY" || k == "XAUTHORITY" ||
                k == "DBUS_SESSION_BUS_ADDRESS" || k == "SESSION_MANAGER" ||
                k == "DESKTOP_SESSION" || k == "APPIMAGE" || k == "APPDIR" ||
                (k.starts_with("XDG_") && k != "XDG_DATA_DIRS" && k != "XDG_CONFIG_DIRS");
    it = drop ? env.erase(it) : std::next(it);
  }
  env["HOME"] = home();
  env["XDG_CONFIG_HOME"] = config_home();
  env["XDG_DATA_HOME"] = data_home();
  env["XDG_CACHE_HOME"] = cache_home();
  env["XDG_STATE_HOME"] = home() + "/.local/state";
  env["XDG_RUNTIME_DIR"] = runtime_dir();
  env["NO_AT_BRIDGE"] = "1";
  // dir/bin comes first, so the fake xdg-open shadows the real one; without a PATH a minimal one
  // is used.
  env["PATH"] = dir_ + "/bin:" + (env.contains("PATH") ? env["PATH"] : "/usr/bin:/bin");
  // Before start() both are empty and the variables stay unset.
  if (!display_.empty()) env["DISPLAY"] = display_;
  if (!bus_address_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  return env;
}

void Session::start() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zelvane-e2e-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl itself, so tmpl becomes the created path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + tmpl);
  dir_ = tmpl;
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/logs");
  fs::create_directories(bus_service_dir());
  write_file(dir_ + "/bus/session.conf", bus_config(bus_service_dir()));
  fs::copy_file(ZELVANE_E2E_FAKE_XDG_OPEN, dir_ + "/bin/xdg-open");
  chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
  reset_home();

  // Xvfb and the bus start side by side; openbox needs the display.
  Pipe xvfb_pipe, dbus_pipe;
  // -displayfd makes Xvfb choose a free display and write its number to fd 3; -noreset keeps it
  // from resetting when the last client leaves.
  xvfb_ = launch(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"},
      {}, "", xvfb_pipe.w);
  // The parent's copy of the write end must be closed, or read_line would never see EOF if Xvfb
  // died.
  xvfb_pipe.close_write();
  dbus_ = launch({"dbus-daemon", "--config-file=" + dir_ + "/bus/session.conf", "--nofork",
                  "--print-address=3"},
                 {}, "", dbus_pipe.w);
  dbus_pipe.close_write();
  // Started while Xvfb and the bus are still coming up.
  server_ = std::make_unique<StandInServer>(ZELVANE_E2E_PORT, ZELVANE_E2E_WEBAPP_DIR);

  // Xvfb writes the bare number, e.g. "1", which becomes ":1".
  display_ = ":" + read_line(xvfb_pipe.r, 10s, "Xvfb");
  bus_address_ = read_line(dbus_pipe.r, 10s, "dbus-daemon");
  // Launched only after display_ is set, since env() passes it as DISPLAY.
  openbox_ = launch({"openbox", "--sm-disable"}, {}, "", -1);
  x_ = std::make_unique<XDisplay>(display_);
  // Both a window manager must be present and it must take windows within 10 s.
  if (!wait_until([&] { return x_->has_window_manager(); }, 10s) ||
      !x_->window_manager_takes_windows(10s)) {
    throw std::runtime_error("openbox did not start; see " + openbox_->err_path());
  }
}

void Session::install_bus_service(const std::string& name, const std::string& exec) const {
  write_file(bus_service_dir() + "/" + name + ".service",
             "[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n");
}

void Session::stop() {
  // The watcher and the test's bus connection go first, while the bus still runs.
  watcher_.reset();
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_clear_object(&bus_);
  }
  server_.reset();
  x_.reset();
  // Pointers to the members, so reset() empties them and a second stop() does nothing.
  for (auto* p : {&openbox_, &dbus_, &xvfb_}) {
    if (*p) (*p)->terminate(2s);
    p->reset();
  }
  if (!dir_.empty()) {
    if (keep_dir) {
      std::fprintf(stderr, "e2e: files of this run kept in %s\n", dir_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
    // Clearing dir_ keeps a later stop() from touching the directory.
    dir_.clear();
  }
}

std::unique_ptr<Program> Session::launch(const std::vector<std::string>& argv, const Env& extra,
                                         const std::string& cwd, int pass_fd) {
  SpawnOptions opts;
  opts.env = env();
  for (auto& [k, v] : extra) {
    if (v.empty()) {
      // An empty value removes the variable instead of setting it to "".
      opts.env.erase(k);
    } else {
      opts.env[k] = v;
    }
  }
  opts.cwd = cwd;
  opts.pass_fd = pass_fd;
  // One counter across all launches keeps log names unique: the first Xvfb launch gives
  // logs/Xvfb-1.out and .err.
  const std::string base =
      dir_ + "/logs/" + fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++spawned_);
  opts.out_path = base + ".out";
  opts.err_path = base + ".err";
  return Program::spawn(argv, opts);
}

std::unique_ptr<Program> Session::spawn(const std::vector<std::string>& argv, const Env& extra,
                                        const std::string& cwd) {
  return launch(argv, extra, cwd, -1);
}

std::unique_ptr<Program> Session::start_zelvane(const std::vector<std::string>& args,
                                                const Env& extra) {
  std::vector<std::string> argv{program_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The program runs with HOME as its working directory.
  return launch(argv, extra, home(), -1);
}

GDBusConnection* Session::bus() {
  if (!bus_) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        bus_address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!bus_) {
      // The message is copied before err is freed.
      std::string m = err->message;
      g_error_free(err);
      throw std::runtime_error("cannot connect to the test bus: " + m);
    }
  }
  return bus_;
}

StatusNotifierWatcher& Session::watcher() {
  if (!watcher_) watcher_ = std::make_unique<StatusNotifierWatcher>(bus_address_);
  return *watcher_;
}

std::vector<std::vector<std::string>> Session::xdg_open_calls() const {
  std::vector<std::vector<std::string>> calls;
  std::stringstream in(read_file(dir_ + "/xdg-open.log"));
  std::string line;
  while (std::getline(in, line)) {
    // Parsing without exceptions turns a bad line into a discarded value, and only arrays are
    // kept.
    json args = json::parse(line, nullptr, false);
    if (args.is_array()) calls.push_back(args.get<std::vector<std::string>>());
  }
  return calls;
}

void Session::clear_xdg_open_calls() const {
  std::error_code ec;
  // The error_code form treats a missing log as nothing to clear.
  fs::remove(dir_ + "/xdg-open.log", ec);
}

bool Session::screenshot(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  // import grabs the root window of the private display, since launch() passes its DISPLAY.
  auto p = launch({"import", "-window", "root", path}, {}, "", -1);
  auto e = p->wait_exit(20s);
  // Success needs a normal exit with code 0 within 20 s.
  return e && e->exited() && e->code == 0;
}

}  // namespace zelvane::e2e
