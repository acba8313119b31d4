// Child processes of an end-to-end test: each runs in its own process group, dies with the test
// process (PR_SET_PDEATHSIG), and is killed by pid when its owner goes away or the test process
// exits or is signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::e2e {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Environment of a child, name -> value.
using Env = std::map<std::string, std::string>;

// The environment of the test process itself.
Env current_env();

struct Exit {
  int code = -1;   // exit status when the process exited normally
  int signal = 0;  // the signal that ended it, otherwise 0
  bool exited() const { return signal == 0; }
};

struct SpawnOptions {
  Env env;               // the complete environment of the child
  std::string cwd;       // empty: the test process's
  std::string out_path;  // stdout goes here; empty: /dev/null
  std::string err_path;  // stderr goes here; empty: /dev/null
  int pass_fd = -1;  // an fd the child keeps open, as fd 3 (Xvfb -displayfd, dbus --print-address)
};

class Program {
 public:
  // Starts argv[0] (searched on env's PATH when it has no slash). Throws on failure to start.
  // Call from the test's main thread: the child dies with the thread that started it.
  static std::unique_ptr<Program> spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& opts);
  ~Program();  // kills the whole process group and reaps
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit, once known.
  std::optional<Exit> exit_status();
  std::optional<Exit> wait_exit(Millis timeout);
  // SIGTERM to the group, then SIGKILL after grace; reaps the process.
  Exit terminate(Millis grace = 3s);
  // SIGKILL to the whole group; reaps the process and waits until no member of the group is
  // left (the program's helpers too).
  void kill();
  void signal(int sig);

  // What the process has written so far.
  std::string out() const;
  std::string err() const;
  const std::string& out_path() const { return out_path_; }
  const std::string& err_path() const { return err_path_; }
  // Waits until stdout or stderr contains needle.
  bool wait_output(std::string_view needle, Millis timeout) const;

 private:
  Program() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<Exit> exit_;
  bool gone_ = false;  // the whole group has been killed and reaped
  std::string out_path_, err_path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// Kills every process group still registered; safe to call from a signal handler.
void kill_all_children() noexcept;
// Installs the atexit and fatal-signal handlers that call kill_all_children().
void install_child_cleanup();

}  // namespace zelvane::e2e
