// Start-up cost of the program against a bare WebKitGTK window loading the same
// splash page: time from spawn to the page's load-finished, and peak RSS of the UI,
// web and network processes. Runs alternate between the two programs on a private
// Xvfb display and session bus; the figures are medians.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A started child process. `pid` is also its process-group id, because the child calls setpgid(0,
// 0). `out` carries the line the child announces itself with. A value of -1 in either field means
// there is none, or stop() has already run.
struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its stdout
};

// Forks and execs `argv` with exactly `env` as its environment. Any non-negative `keep_fd` sends
// the pipe to the child's fd 3 and its stdout to /dev/null; otherwise the pipe becomes its stdout.
// Stderr always goes to /dev/null.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int keep_fd = -1) {
  int pipefd[2];
  // O_CLOEXEC keeps both pipe ends from leaking into this or later children; only the dup2 copy,
  // which does not inherit the flag, survives the exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // A group of its own lets stop() signal the child together with its descendants (the WebKit
    // helpers) through kill(-pid).
    setpgid(0, 0);
    // If the bench dies, the kernel kills the child, so no Xvfb, bus or program is left running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(pipefd[1], keep_fd >= 0 ? 3 : 1);
    if (keep_fd >= 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    int err = open("/dev/null", O_WRONLY);
    dup2(err, 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when the exec failed; _exit skips the forked copy's atexit handlers and stdio
    // buffers.
    _exit(127);
  }
  // The parent keeps only the read end.
  close(pipefd[1]);
  return Child{pid, pipefd[0]};
}

// The first line the child writes, within the timeout.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  // Returns the text before the first newline and drops any bytes after it. Returns nothing on
  // EOF, on a read error or at the deadline.
  std::string text;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // Clamping to 1 ms keeps a remainder that rounds down to 0 from spinning; a timeout or an
    // interrupted poll just loops back to the deadline check.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    text.append(buf, size_t(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
  }
  return std::nullopt;
}

// SIGTERM to the whole group, then up to 300 × 10 ms = 3 s for the child to exit before SIGKILL
// and a blocking wait. Calling it twice is harmless, since pid and out are reset to -1.
void stop(Child& c) {
  if (c.pid <= 0) return;
  kill(-c.pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
      c.pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (c.pid > 0) {
    kill(-c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
  }
  if (c.out >= 0) close(c.out);
  c.out = -1;
}

struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
  long hwm_kib = 0;
};

// A snapshot of every process's status file. Non-numeric /proc entries give atoi 0 and are
// skipped; a process that exits mid-scan yields an unreadable file and a default ProcInfo.
std::map<pid_t, ProcInfo> processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* dir = opendir("/proc");
  if (!dir) throw std::runtime_error("cannot list /proc");
  while (dirent* e = readdir(dir)) {
    const auto pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    ProcInfo info;
    std::string line;
    while (std::getline(status, line)) {
      // Skips the whitespace after "Name:".
      if (line.rfind("Name:", 0) == 0) info.comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("PPid:", 0) == 0) info.ppid = pid_t(std::atoi(line.c_str() + 5));
      // VmHWM is the peak resident set in kB; atol stops at the trailing " kB".
      if (line.rfind("VmHWM:", 0) == 0) info.hwm_kib = std::atol(line.c_str() + 6);
    }
    out[pid] = info;
  }
  closedir(dir);
  return out;
}

struct Run {
  double seconds = 0;
  double ui_mib = 0, web_mib = 0, network_mib = 0;
};

// Peak RSS of the UI process and of its WebKit helper processes (by name).
void measure_memory(pid_t ui, Run& run) {
  auto all = processes();
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      if (pid == ui) return true;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.ppid;
    }
    return false;
  };
  for (auto& [pid, info] : all) {
    if (!descends(pid)) continue;
    const double mib = double(info.hwm_kib) / 1024.0;
    if (pid == ui) {
      run.ui_mib = mib;
    } else if (info.comm.rfind("WebKitWebProces", 0) == 0) {
      run.web_mib += mib;
    } else if (info.comm.rfind("WebKitNetworkPr", 0) == 0) {
      run.network_mib += mib;
    }
  }
}

// Times from just before the fork to a line beginning "ready "; the text after those 6 characters
// is stored as the page URL. Throws when no such line arrives within 60 s.
Run run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             std::string* ready_url) {
  const auto start = Clock::now();
  Child c = spawn(argv, env);
  auto line = read_line(c.out, std::chrono::seconds(60));
  const auto ready = Clock::now();
  if (!line || line->rfind("ready ", 0) != 0) {
    stop(c);
    throw std::runtime_error("no load-finished from " + argv[0]);
  }
  if (ready_url) *ready_url = line->substr(6);
  // Let the page settle (fonts, its probe) before reading the peaks.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Run run;
  run.seconds = std::chrono::duration<double>(ready - start).count();
  // Peaks must be read while the processes are alive; their /proc entries vanish after stop().
  measure_memory(c.pid, run);
  stop(c);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the two middle values: {1, 2, 3, 4} gives 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A private temporary directory, Xvfb display and session bus. `env` is the complete environment
// of every run, so no run sees the user's home, configuration or caches. The destructor stops the
// bus, then Xvfb, and removes the directory.
struct Environment {
  fs::path dir;
  Child xvfb, bus;
  std::vector<std::string> env;

  Environment() {
    char tmpl[] = "/tmp/zelvane-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed in /tmp");
    dir = tmpl;
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "run");
    // The runtime directory is owner-only (0700).
    fs::permissions(dir / "run", fs::perms::owner_all);
    // One read of PATH: two calls need not return the same pointer.
    const char* path = std::getenv("PATH");
    // Xvfb writes its display number to fd 3 once it accepts clients, so waiting for that line
    // guarantees the display is up before any run.
    xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                 {"PATH=" + std::string(path ? path : "/usr/bin")}, 3);
    auto display = read_line(xvfb.out, std::chrono::seconds(20));
    if (!display) throw std::runtime_error("Xvfb did not start");
    // The bus address arrives on fd 3 the same way.
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"},
                {"PATH=/usr/bin:/bin"}, 3);
    auto address = read_line(bus.out, std::chrono::seconds(20));
    if (!address) throw std::runtime_error("dbus-daemon did not start");
    const std::string home = (dir / "home").string();
    env = {"PATH=/usr/bin:/bin",
           "DISPLAY=:" + *display,
           "DBUS_SESSION_BUS_ADDRESS=" + *address,
           "HOME=" + home,
           "XDG_CONFIG_HOME=" + home + "/.config",
           "XDG_DATA_HOME=" + home + "/.local/share",
           "XDG_CACHE_HOME=" + home + "/.cache",
           "XDG_RUNTIME_DIR=" + (dir / "run").string(),
           "NO_AT_BRIDGE=1",
           "ZELVANE_BENCH_READY=1"};
  }
  ~Environment() {
    stop(bus);
    stop(xvfb);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

int runs_wanted() {
  const char* n = std::getenv("ZELVANE_BENCH_RUNS");
  // Clamped to at least 5; unset means 7, and non-numeric text gives atoi 0 and so 5.
  return n ? std::max(5, std::atoi(n)) : 7;
}

// Each iteration starts dozens of processes; the results are the printed medians and the ratio
// counters, not the framework's timing.
void BM_StartupAgainstBareWebView(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    Environment environment;
    const int runs = runs_wanted();
    std::vector<Run> program, bare;
    std::string url;
    // Warm the file cache for both before anything counts.
    run_once({ZELVANE_BENCH_PROGRAM}, environment.env, &url);
    run_once({ZELVANE_BENCH_BARE, url, ZELVANE_BENCH_APP_URL}, environment.env, nullptr);
    for (int i = 0; i < runs; ++i) {
      // Alternate which of the two goes first in each pair.
      if (i % 2 == 0) {
        program.push_back(run_once({ZELVANE_BENCH_PROGRAM}, environment.env, nullptr));
        bare.push_back(
            run_once({ZELVANE_BENCH_BARE, url, ZELVANE_BENCH_APP_URL}, environment.env, nullptr));
      } else {
        bare.push_back(
            run_once({ZELVANE_BENCH_BARE, url, ZELVANE_BENCH_APP_URL}, environment.env, nullptr));
        program.push_back(run_once({ZELVANE_BENCH_PROGRAM}, environment.env, nullptr));
      }
    }
    auto med = [](const std::vector<Run>& v, double Run::*field) {
      std::vector<double> values;
      values.reserve(v.size());
      for (const Run& r : v) values.push_back(r.*field);
      return median(values);
    };
    struct Row {
      const char* name;
      double Run::*field;
      const char* unit;
    };
    const Row rows[] = {{"start-up to load-finished", &Run::seconds, "s"},
                        {"peak RSS, UI process", &Run::ui_mib, "MiB"},
                        {"peak RSS, web process", &Run::web_mib, "MiB"},
                        {"peak RSS, network process", &Run::network_mib, "MiB"}};
    std::printf("\nmedians of %d alternating runs (page %s)\n", runs, url.c_str());
    std::printf("%-28s %12s %12s %8s\n", "", "zelvane", "bare", "ratio");
    const char* keys[] = {"time_ratio", "ui_rss_ratio", "web_rss_ratio", "network_rss_ratio"};
    int k = 0;
    for (const Row& row : rows) {
      const double a = med(program, row.field);
      const double b = med(bare, row.field);
      // Program over bare, e.g. 0.6 s against 0.5 s gives 1.2. A bare median of 0 reports 0.
      const double ratio = b > 0 ? a / b : 0;
      std::printf("%-28s %10.3f %s %10.3f %s %8.3f\n", row.name, a, row.unit, b, row.unit, ratio);
      // `keys` is in the same order as `rows`.
      state.counters[keys[k++]] = ratio;
    }
    std::fflush(stdout);
  }
}

// One iteration only; each one takes seconds.
BENCHMARK(BM_StartupAgainstBareWebView)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
