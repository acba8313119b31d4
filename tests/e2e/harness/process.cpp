#include "tests/e2e/harness/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/e2e/harness/wait.h"

namespace zelvane::e2e {
namespace {

// Process groups to kill on exit; plain atomics so a signal handler can walk them.
constexpr int kMaxGroups = 256;
std::atomic<pid_t> g_groups[kMaxGroups];

void register_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

void unregister_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

std::string find_on_path(const std::string& name, const Env& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path = it != env.end() ? it->second : "/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("not found on PATH: " + name);
}

Exit decode(int status) {
  Exit e;
  if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.signal = WTERMSIG(status);
  }
  return e;
}

// Reaps what is left of a process group and waits until none of it runs. With the test process
// as subreaper, members whose parent died (WebKit's helpers, D-Bus activated services) are our
// children and are reaped here too.
void wait_group_gone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    if (killpg(pgid, 0) != 0 && errno == ESRCH) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "e2e: process group %d still runs after SIGKILL\n", int(pgid));
      return;
    }
    killpg(pgid, SIGKILL);  // and whatever it forked meanwhile
    std::this_thread::sleep_for(5ms);
  }
}

void on_fatal_signal(int sig) {
  kill_all_children();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

std::unique_ptr<Program> Program::spawn(const std::vector<std::string>& argv,
                                        const SpawnOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("empty argv");
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  const std::string exe = find_on_path(argv[0], opts.env);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(opts.env.size());
  for (auto& [k, v] : opts.env) env_strings.emplace_back(k).append("=").append(v);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto open_out = [](const std::string& path) {
    int fd = open(path.empty() ? "/dev/null" : path.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
    return fd;
  };
  int out_fd = open_out(opts.out_path);
  int err_fd = open_out(opts.err_path);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (opts.pass_fd >= 0) {
      if (opts.pass_fd == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(opts.pass_fd, 3);
      }
    }
    if (cwd && chdir(cwd) != 0) _exit(127);
    execve(exe.c_str(), args.data(), envp.data());
    _exit(127);
  }
  // Also set from this side so the group exists before anyone signals it.
  setpgid(pid, pid);
  register_group(pid);
  close(out_fd);
  close(err_fd);
  close(null_fd);

  auto p = std::unique_ptr<Program>(new Program());
  p->pid_ = pid;
  p->out_path_ = opts.out_path;
  p->err_path_ = opts.err_path;
  return p;
}

Program::~Program() { kill(); }

bool Program::reap(bool block) {
  if (exit_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    exit_ = decode(status);
    return true;
  }
  if (r < 0 && errno == ECHILD) {
    exit_ = Exit{};
    return true;
  }
  return false;
}

bool Program::running() { return !reap(false); }

std::optional<Exit> Program::exit_status() {
  reap(false);
  return exit_;
}

std::optional<Exit> Program::wait_exit(Millis timeout) {
  wait_until([&] { return reap(false); }, timeout, 5ms);
  return exit_;
}

// Not const: it acts on the process this object owns.
void Program::signal(int sig) {  // NOLINT(readability-make-member-function-const)
  if (pid_ > 0) killpg(pid_, sig);
}

Exit Program::terminate(Millis grace) {
  if (!exit_) {
    signal(SIGTERM);
    if (!wait_exit(grace)) {
      signal(SIGKILL);
      reap(true);
    }
  }
  kill();
  return *exit_;
}

void Program::kill() {
  if (pid_ <= 0) return;
  if (gone_) return;
  // The group may outlive its leader (helper processes); kill it even after the leader exited.
  // The program is gone only with its helpers: until then they may write into HOME or hold its
  // names on the bus, and the next program would meet them.
  killpg(pid_, SIGKILL);
  reap(true);
  wait_group_gone(pid_);
  unregister_group(pid_);
  gone_ = true;
}

std::string Program::out() const { return out_path_.empty() ? "" : read_file(out_path_); }
std::string Program::err() const { return err_path_.empty() ? "" : read_file(err_path_); }

bool Program::wait_output(std::string_view needle, Millis timeout) const {
  return wait_until(
      [&] {
        return out().find(needle) != std::string::npos || err().find(needle) != std::string::npos;
      },
      timeout, 20ms);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void kill_all_children() noexcept {
  for (auto& slot : g_groups) {
    pid_t pgid = slot.exchange(0);
    if (pgid > 0) killpg(pgid, SIGKILL);
  }
}

void install_child_cleanup() {
  // Orphans of our children become ours, so that a program's whole group can be reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atexit([] { kill_all_children(); });
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace zelvane::e2e
