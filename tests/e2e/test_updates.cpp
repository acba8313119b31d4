// The update cycle against a stand-in update host: the first check after start, check_for_updates
// with its events, desktop_state and the tray menu, every refusal (no update, failed host, bad
// signatures), installing through a stand-in privilege prompt, and an AppImage replaced and
// restarted into; hosts that announce a huge length or trickle, packages of the wrong type, an
// $APPIMAGE the program does not run from, and a relative TMPDIR. Packages are signed with the
// key pair made for the end-to-end build only.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/page_events.h"
#include "tests/e2e/harness/tray_menu.h"

namespace zelvane::e2e {
namespace {

namespace fs = std::filesystem;

const char kLatest[] = "/desktop/latest.json";

std::string base64_of(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

// A fresh work folder for one test's files.
std::string work_dir(const std::string& name) {
  std::string dir = session().dir() + "/updates-" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string release_json(const std::string& version, const std::string& url,
                         const std::string& signature, const std::string& target = "linux-x86_64") {
  json r = {{"version", version},
            {"notes", "Fixes \"quoted\"\nthings"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
  return r.dump();
}

Response json_response(const std::string& body) {
  return Response{.content_type = "application/json", .body = body};
}

Response package_response(const std::string& bytes) {
  return Response{.content_type = "application/octet-stream", .body = bytes};
}

// A package of n bytes that is not all one value.
std::string package_bytes(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) bytes[i] = char((i * 131 + i / 7) & 0xff);
  return bytes;
}

// A Debian package's start (an ar archive whose first member is debian-binary), then n bytes.
std::string deb_bytes(std::size_t n) {
  std::string header = "debian-binary   0           0     0     100644  4         `\n";
  return "!<arch>\n" + header + "2.0\n" + package_bytes(n);
}

// The small real program that stands in for a new AppImage, with the type-2 magic at offset 8.
std::string appimage_bytes() {
  std::string bytes = read_file(ZELVANE_E2E_APPIMAGE_STAND_IN);
  bytes.replace(8, 3, "AI\x02");
  return bytes;
}

// A host on a loopback port the kernel picks that answers every request with head, then the
// body, one byte per gap when gap is above zero, and closes the connection.
class RawHost {
 public:
  RawHost(std::string head, std::string body, Millis gap)
      : head_(std::move(head)), body_(std::move(body)), gap_(gap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw host: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHost() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // When each request arrived.
  std::vector<std::chrono::steady_clock::time_point> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  static bool wait(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void serve() {
    while (!stop_) {
      if (!wait(fd_, POLLIN, 100)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
        if (!wait(c, POLLIN, 100)) continue;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::chrono::steady_clock::now());
      }
      bool open = send_all(c, head_);
      if (gap_ <= Millis(0)) {
        if (open) send_all(c, body_);
      } else {
        for (std::size_t i = 0; open && !stop_ && i < body_.size(); ++i) {
          open = send_all(c, body_.substr(i, 1));
          // Sleeps in short steps, so a stopping host is not held.
          for (auto until = std::chrono::steady_clock::now() + gap_;
               !stop_ && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
          }
        }
      }
      ::close(c);
    }
  }
  static bool send_all(int c, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }

  std::string head_, body_;
  Millis gap_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> requests_;
  std::thread thread_;
};

std::string package_head(uint64_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

// A stand-in privilege prompt in dir/bin that records its arguments in dir/pkexec.log and fails.
void failing_pkexec(const std::string& dir) {
  fs::create_directories(dir + "/bin");
  write_file(dir + "/bin/pkexec", "#!/bin/sh\necho \"$@\" >> " + dir +
                                      "/pkexec.log\necho 'dpkg: stand-in' >&2\nexit 1\n");
  fs::permissions(dir + "/bin/pkexec", fs::perms::owner_all);
}

class Updates : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    wait_tray_gone();
  }

  // Starts a program and waits for the start page; returns false when it did not load.
  bool start(const std::string& program = Session::program_path(), const Env& extra = {}) {
    started_ = std::chrono::steady_clock::now();
    programs_.push_back(session().spawn({program, "--e2e-arg"}, extra, session().home()));
    return wait_loaded(30s);
  }
  bool wait_loaded(Millis timeout) {
    if (!wait_page_load(timeout)) return false;
    eval(record_events_snippet("update"));
    return true;
  }

  // The base64 text of the .minisig of bytes, signed with key (the build's test key by default).
  static std::string sign(const std::string& dir, const std::string& bytes,
                          const std::string& key = ZELVANE_E2E_UPDATE_KEY, bool legacy = false) {
    const std::string file = dir + "/signed-package";
    write_file(file, bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", key, "-m", file, "-t", "zelvane e2e"};
    if (legacy) argv.emplace_back("-l");
    run(argv);
    return base64_of(read_file(file + ".minisig"));
  }
  json events() { return eval("return window.__events.map((t) => JSON.parse(t).data)"); }
  void clear_events() { eval("window.__events = []"); }
  json update_state() {
    std::string reply = invoke("desktop_state");
    return json::parse(reply.substr(3))["update"];
  }
  // Waits until the last event has the given status; returns all events.
  json wait_status(const std::string& status, Millis timeout = 30s) {
    wait_until(
        [&] {
          json e = events();
          return !e.empty() && e.back()["status"] == status;
        },
        timeout, 50ms);
    return events();
  }
  // Runs one check from the page and returns the events it sent, up to a final status.
  json check_until(const std::string& status) {
    clear_events();
    EXPECT_TRUE(invoke("check_for_updates").starts_with("ok "));
    return wait_status(status);
  }
  static std::optional<StatusNotifierWatcher::Item> tray() {
    std::optional<StatusNotifierWatcher::Item> found;
    wait_until(
        [&] {
          auto items = session().watcher().items();
          if (items.empty()) return false;
          found = items.front();
          return true;
        },
        20s);
    return found;
  }

  std::chrono::steady_clock::time_point started_;
};

json error_status(const std::string& message) {
  return json{{"message", message}, {"status", "error"}};
}
const json kIdle = {{"status", "idle"}};
const json kChecking = {{"status", "checking"}};
const json kUpToDate = {{"status", "upToDate"}};

TEST_F(Updates, FirstCheckAfterTenSecondsThenEveryOutcomeOfACheck) {
  auto& server = session().server();
  const std::string dir = work_dir("outcomes");
  ASSERT_TRUE(start());

  // The very first status is idle; the update thread asks 10 s after set-up, never sooner.
  EXPECT_EQ(update_state(), kIdle);
  auto first = server.wait_for_request([](const Request& r) { return r.path == kLatest; }, 40s);
  ASSERT_TRUE(first);
  EXPECT_GE(first->time - started_, 10s);
  EXPECT_EQ(first->header("accept"), "application/json");
  EXPECT_EQ(wait_status("upToDate"), json::array({kChecking, kUpToDate}));

  const std::string bytes = package_bytes(4096);
  const std::string good = sign(dir, bytes);
  server.route("/pkg", package_response(bytes));
  const std::string pkg = server.url("/pkg");

  // Outcomes that leave nothing pending.
  run({"minisign", "-G", "-W", "-p", dir + "/other.pub", "-s", dir + "/other.key"});
  std::string tampered = bytes;
  tampered[100] ^= 0x20;
  std::string changed_comment = read_file(dir + "/signed-package.minisig");
  changed_comment.replace(changed_comment.find("zelvane e2e"), 11, "zelvane e2f");
  struct Case {
    const char* name;
    Response release;
    std::optional<Response> package;
    json final_status;
  } cases[] = {
      {"no update", Response{.status = 204}, std::nullopt, kUpToDate},
      {"equal version", json_response(release_json(ZELVANE_VERSION, pkg, good)), std::nullopt,
       kUpToDate},
      {"older version", json_response(release_json("1.3.9", pkg, good)), std::nullopt, kUpToDate},
      {"host fails", Response{.status = 500, .body = "oops"}, std::nullopt,
       error_status("Could not fetch a valid release JSON from the remote")},
      {"bad body", json_response(R"({"version":)"), std::nullopt,
       error_status("Could not fetch a valid release JSON from the remote")},
      {"no url", json_response(R"({"version":"1.5.0","signature":"x"})"), std::nullopt,
       error_status("the `url` field was not set on the updater response")},
      {"package fails", json_response(release_json("1.5.0", pkg, good)), Response{.status = 404},
       error_status("Download request failed with status: 404")},
      {"tampered package", json_response(release_json("1.5.0", pkg, good)),
       package_response(tampered),
       error_status("the update's signature does not match the package")},
      {"wrong key", json_response(release_json("1.5.0", pkg, sign(dir, bytes, dir + "/other.key"))),
       package_response(bytes), json()},
      {"changed trusted comment",
       json_response(release_json("1.5.0", pkg, base64_of(changed_comment))),
       package_response(bytes),
       error_status("the trusted comment of the update's signature does not verify")},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route(kLatest, c.release);
    server.route("/pkg", c.package.value_or(package_response(bytes)));
    json seen = check_until(c.final_status.is_null() ? std::string("error")
                                                     : c.final_status["status"].get<std::string>());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), kChecking);
    if (c.final_status.is_null()) {
      EXPECT_TRUE(
          seen.back()["message"].get<std::string>().starts_with("the update was signed with key "))
          << seen.back();
    } else {
      EXPECT_EQ(seen.back(), c.final_status);
    }
    EXPECT_EQ(update_state(), seen.back());
    // Nothing was kept to install.
    EXPECT_EQ(invoke("restart_to_update"), "error no_update");
  }

  // A check while one runs starts nothing new and replies the running check's status.
  server.route(kLatest, json_response(release_json("1.5.0", pkg, good)));
  server.route("/pkg", Response::never());
  clear_events();
  invoke("check_for_updates");
  wait_status("downloading");
  const std::size_t asked = server.requests_to(kLatest).size();
  EXPECT_EQ(invoke("check_for_updates"),
            R"(ok {"status":"downloading","version":"1.5.0","percent":null})");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(server.requests_to(kLatest).size(), asked);
  EXPECT_EQ(invoke("restart_to_update"), "error no_update");
}

// The Debian-package build: installs through the stand-in privilege prompt.
TEST_F(Updates, ReadyUpdateInstallsThroughThePrivilegePromptAndRestarts) {
  auto& server = session().server();
  const std::string dir = work_dir("deb");
  // The stand-in pkexec records its arguments and a copy of the package, and fails while
  // "failures" holds a number above 0.
  fs::create_directories(dir + "/bin");
  write_file(dir + "/failures", "2");
  write_file(dir + "/bin/pkexec",
             "#!/bin/sh\n"
             "echo \"$@\" >> " +
                 dir +
                 "/pkexec.log\n"
                 "cp \"$3\" " +
                 dir +
                 "/installed.deb\n"
                 "n=$(cat " +
                 dir +
                 "/failures)\n"
                 "if [ \"$n\" -gt 0 ]; then echo $((n - 1)) > " +
                 dir +
                 "/failures;\n"
                 "  echo 'dpkg: error processing archive' >&2; exit 1; fi\n"
                 "exit 0\n");
  fs::permissions(dir + "/bin/pkexec", fs::perms::owner_all);

  const std::string bytes = deb_bytes(3 * 1024 * 1024 + 17);
  server.route("/pkg.deb", package_response(bytes));
  server.route("/pkg", package_response("not this one"));
  json release = json::parse(release_json("1.5.0", server.url("/pkg"), sign(dir, "other")));
  release["platforms"]["linux-x86_64-deb"] = {{"url", server.url("/pkg.deb")},
                                              {"signature", sign(dir, bytes, ZELVANE_E2E_UPDATE_KEY,
                                                                 /*legacy=*/true)}};
  server.route(kLatest, json_response(release.dump()));

  Env env = {{"PATH", dir + "/bin:" + session().env().at("PATH")}};
  ASSERT_TRUE(start(ZELVANE_E2E_DEB_PROGRAM, env));
  auto item = tray();
  ASSERT_TRUE(item);
  EXPECT_EQ(tray_labels(*item), (std::vector<std::string>{"Open Zelvane", "-", "Quit Zelvane"}));

  json seen = check_until("ready");
  // checking, downloading without a percentage, whole multiples of 5 up to 100, ready.
  ASSERT_GE(seen.size(), 4u) << seen;
  EXPECT_EQ(seen[0], kChecking);
  EXPECT_EQ(seen[1], (json{{"percent", nullptr}, {"status", "downloading"}, {"version", "1.5.0"}}));
  int last = -1;
  for (std::size_t i = 2; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["status"], "downloading");
    const int p = seen[i]["percent"];
    EXPECT_EQ(p % 5, 0) << seen;
    EXPECT_GT(p, last) << seen;
    last = p;
  }
  EXPECT_EQ(last, 100);
  const json ready = {
      {"notes", "Fixes \"quoted\"\nthings"}, {"status", "ready"}, {"version", "1.5.0"}};
  EXPECT_EQ(seen.back(), ready);
  EXPECT_EQ(update_state(), ready);
  EXPECT_EQ(server.requests_to("/pkg.deb").at(0).header("accept"), "application/octet-stream");
  EXPECT_TRUE(server.requests_to("/pkg").empty());
  EXPECT_TRUE(wait_until(
      [&] {
        return tray_labels(*item) ==
               std::vector<std::string>{"Open Zelvane", "Restart to Update", "-", "Quit Zelvane"};
      },
      10s));

  // Once ready, a check starts nothing.
  const std::size_t asked = server.requests_to(kLatest).size();
  EXPECT_EQ(
      invoke("check_for_updates"),
      "ok " + std::string(
                  R"({"status":"ready","version":"1.5.0","notes":"Fixes \"quoted\"\nthings"})"));

  // From the tray, a failed install goes to standard error.
  click_tray_item(*item, "Restart to Update");
  EXPECT_TRUE(program().wait_output(
      "update failed: pkexec dpkg -i failed with exit status 1: dpkg: error processing archive\n",
      20s))
      << program().err();

  // From the page, the installer's text; still ready, and the restart item stays.
  EXPECT_EQ(invoke("restart_to_update"),
            "error pkexec dpkg -i failed with exit status 1: dpkg: error processing archive");
  EXPECT_EQ(update_state(), ready);
  EXPECT_EQ(tray_labels(*item),
            (std::vector<std::string>{"Open Zelvane", "Restart to Update", "-", "Quit Zelvane"}));
  EXPECT_EQ(server.requests_to(kLatest).size(), asked);

  // The second try installs the verified bytes and starts the installed program again.
  eval("setTimeout(() => window.__zelvaneInvoke('restart_to_update', {}), 0)");
  ASSERT_TRUE(wait_loaded(30s)) << program().err();
  const std::string log = read_file(dir + "/pkexec.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_TRUE(log.starts_with("dpkg -i /")) << log;
  EXPECT_NE(log.find("/update.deb\n"), std::string::npos) << log;
  EXPECT_EQ(read_file(dir + "/installed.deb"), bytes);
  EXPECT_TRUE(program().running());
  // The private copy is gone.
  const std::string file = log.substr(7, log.find('\n') - 7);
  EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(update_state(), kIdle);
}

TEST_F(Updates, AppImageIsReplacedAndRestartedInto) {
  auto& server = session().server();
  const std::string dir = work_dir("appimage");
  const std::string image = dir + "/Zelvane.AppImage";
  write_file(image, "the old image");
  ::chmod(image.c_str(), 0750);
  // The new image records that it ran, with its arguments.
  const std::string new_image = appimage_bytes();
  server.route("/pkg", package_response(new_image));
  server.route(kLatest,
               json_response(release_json("2.0.0", server.url("/pkg"), sign(dir, new_image))));

  // As the image's runtime starts it: mounted at $APPDIR, the program below it.
  const std::string appdir = fs::path(Session::program_path()).parent_path().string();
  ASSERT_TRUE(start(Session::program_path(), {{"APPIMAGE", image}, {"APPDIR", appdir}}));
  check_until("ready");
  EXPECT_EQ(read_file(image), "the old image");  // nothing written before the restart
  eval("setTimeout(() => window.__zelvaneInvoke('restart_to_update', {}), 0)");
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir + "/new-image-ran"); }, 20s))
      << program().err();
  EXPECT_EQ(read_file(dir + "/new-image-ran"), image + " --e2e-arg\n");
  EXPECT_TRUE(read_file(image) == new_image);
  EXPECT_EQ(fs::status(image).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // Only the image is left in its folder, and the window state was written on the way out.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Zelvane.AppImage", "new-image-ran", "signed-package",
                                             "signed-package.minisig"}));
  EXPECT_TRUE(fs::exists(session().config_home() + "/com.quarnel.desktop/.window-state.json"));
}

// A length announced up to the cap reserves nothing: under an address-space limit far below it the
// check ends with an error and clears checking, from the update thread and from the page alike.
TEST_F(Updates, HugeAnnouncedLengthUnderAnAddressSpaceLimitEndsTheCheck) {
  auto& server = session().server();
  const std::string dir = work_dir("huge");
  const std::string bytes = package_bytes(4096);
  RawHost host(package_head(uint64_t(1) << 30), bytes, Millis(0));
  server.route(kLatest, json_response(release_json("1.5.0", host.url("/pkg"), sign(dir, bytes))));
  ASSERT_TRUE(start());

  // What the program has mapped now, and 768 MiB more.
  const std::string status = read_file("/proc/" + std::to_string(program().pid()) + "/status");
  const std::size_t at = status.find("VmSize:");
  ASSERT_NE(at, std::string::npos);
  const rlim_t mapped = std::stoull(status.substr(at + 7)) * 1024;
  const rlimit limit{mapped + (rlim_t(768) << 20), mapped + (rlim_t(768) << 20)};
  ASSERT_EQ(::prlimit(program().pid(), RLIMIT_AS, &limit, nullptr), 0);

  const json ended_early = error_status("the update package ended early");
  json first = wait_status("error", 40s);  // the update thread's check
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), ended_early);
  for (int i = 0; i < 2; ++i) {
    json seen = check_until("error");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), kChecking);
    EXPECT_EQ(seen.back(), ended_early);
  }
  EXPECT_EQ(host.requests().size(), 3u);
  EXPECT_TRUE(program().running());
}

// The signature says who made the bytes, not what they are: a package of another type is refused
// before anything is installed, and the update stays ready.
TEST_F(Updates, SignedPackageOfTheWrongTypeIsNotInstalled) {
  auto& server = session().server();
  const std::string dir = work_dir("wrong-type");
  failing_pkexec(dir);
  const std::string image = dir + "/Zelvane.AppImage";
  write_file(image, "the old image");
  const std::string appdir = fs::path(Session::program_path()).parent_path().string();
  struct Case {
    const char* name;
    std::string program;
    Env env;
    std::string package;
    std::string error;
  } cases[] = {
      {"a deb for an AppImage",
       Session::program_path(),
       {{"APPIMAGE", image}, {"APPDIR", appdir}},
       deb_bytes(1000),
       "the update is not an AppImage"},
      {"an AppImage for a deb",
       ZELVANE_E2E_DEB_PROGRAM,
       {{"PATH", dir + "/bin:" + session().env().at("PATH")}},
       appimage_bytes(),
       "the update is not a Debian package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("/pkg", package_response(c.package));
    server.route(kLatest,
                 json_response(release_json("2.0.0", server.url("/pkg"), sign(dir, c.package))));
    ASSERT_TRUE(start(c.program, c.env));
    EXPECT_EQ(check_until("ready").back()["status"], "ready");
    EXPECT_EQ(invoke("restart_to_update"), "error " + c.error);
    EXPECT_EQ(update_state()["status"], "ready");
    EXPECT_EQ(read_file(image), "the old image");
    EXPECT_FALSE(fs::exists(dir + "/pkexec.log"));
    EXPECT_TRUE(program().running());
    program().terminate();
    wait_tray_gone();
  }
}

// $APPIMAGE inherited by a program that does not run from that image (no image mounted above
// it) switches nothing: the image is neither asked for, nor written, nor started.
TEST_F(Updates, AppImageTheProgramDoesNotRunFromIsLeftAlone) {
  auto& server = session().server();
  const std::string dir = work_dir("foreign-image");
  const std::string image = dir + "/Other.AppImage";
  write_file(image, "another program's image");
  const std::string bytes = appimage_bytes();
  json release = json::parse(release_json("2.0.0", server.url("/pkg"), sign(dir, bytes)));
  release["platforms"]["linux-x86_64-appimage"] = {{"url", server.url("/pkg.AppImage")},
                                                   {"signature", sign(dir, bytes)}};
  server.route("/pkg", package_response(bytes));
  server.route("/pkg.AppImage", package_response(bytes));
  server.route(kLatest, json_response(release.dump()));
  fs::create_directories(dir + "/mnt");
  for (const Env& env :
       {Env{{"APPIMAGE", image}}, Env{{"APPIMAGE", image}, {"APPDIR", dir + "/mnt"}}}) {
    SCOPED_TRACE(env.size());
    ASSERT_TRUE(start(Session::program_path(), env));
    EXPECT_EQ(check_until("ready").back()["status"], "ready");
    EXPECT_EQ(invoke("restart_to_update"),
              "error updates cannot be installed: this build was made without a package type");
    EXPECT_TRUE(server.requests_to("/pkg.AppImage").empty());
    EXPECT_EQ(read_file(image), "another program's image");
    EXPECT_TRUE(program().running());
    program().terminate();
    wait_tray_gone();
  }
}

// A relative TMPDIR still gives the package manager an absolute path.
TEST_F(Updates, RelativeTmpdirGivesTheInstallerAnAbsolutePath) {
  auto& server = session().server();
  const std::string dir = work_dir("relative-tmp");
  failing_pkexec(dir);
  fs::create_directories(session().home() + "/-tmp");
  const std::string bytes = deb_bytes(1000);
  server.route("/pkg", package_response(bytes));
  server.route(kLatest, json_response(release_json("2.0.0", server.url("/pkg"), sign(dir, bytes))));
  ASSERT_TRUE(start(ZELVANE_E2E_DEB_PROGRAM,
                    {{"PATH", dir + "/bin:" + session().env().at("PATH")}, {"TMPDIR", "-tmp"}}));
  check_until("ready");
  EXPECT_EQ(invoke("restart_to_update"),
            "error pkexec dpkg -i failed with exit status 1: dpkg: stand-in");
  const std::string log = read_file(dir + "/pkexec.log");
  const std::string folder = fs::canonical(session().home()).string() + "/-tmp/zelvane-update-";
  EXPECT_TRUE(log.starts_with("dpkg -i " + folder)) << log;
  EXPECT_TRUE(log.ends_with("/update.deb\n")) << log;
}

// A host that trickles its bytes is given up on at the deadline (20 s in this build), never
// sooner, and later checks still run.
TEST_F(Updates, TricklingHostIsGivenUpOnAtTheDeadline) {
  auto& server = session().server();
  const std::string dir = work_dir("trickle");
  const std::string bytes = package_bytes(1000);
  RawHost host(package_head(bytes.size()), bytes, 1s);
  server.route(kLatest, json_response(release_json("1.5.0", host.url("/pkg"), sign(dir, bytes))));
  ASSERT_TRUE(start());
  const json gave_up = error_status("Download failed: the update host took longer than 20 seconds");
  json seen = wait_status("error", 90s);  // the update thread's check
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), gave_up);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_GE(ended - host.requests().front(), 20s);

  json again = check_until("downloading");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front(), kChecking);
}

}  // namespace
}  // namespace zelvane::e2e
