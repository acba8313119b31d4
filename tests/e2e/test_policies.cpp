// Page policies in the real program: which navigations of window "main" are followed and which
// go to the desktop's handler (the fake xdg-open), redirects, embedded frames, new-window
// requests, media permissions with the engine's stand-in devices, and the zoom after each load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/tray_menu.h"

namespace zelvane::e2e {
namespace {

const char kHarnessPage[] = R"(<!doctype html><meta charset="utf-8"><title>Zelvane test app</title>
<body><script src="/__harness.js"></script></body>)";

// A blob: page of the service's page (so not in-app) that still runs the harness: its base is
// the service's origin.
std::string blob_page_snippet() {
  return "const page = '<!doctype html><base href=\"' + location.origin + '/\">' +\n"
         "    '<script src=\"/__harness.js\"></' + 'script>';\n"
         "const url = URL.createObjectURL(new Blob([page], {type: 'text/html'}));\n"
         "setTimeout(() => { location.href = url; }, 0);";
}

class Policies : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* path : {"/channels/*", "/app", "/frame-host"}) {
      server().route(path, Response::html(kHarnessPage));
    }
  }
  void TearDown() override {
    AppTest::TearDown();
    wait_tray_gone();
  }

  // Only a page of this program counts, not one an earlier program of the test left.
  std::string start(const std::vector<std::string>& args = {}) {
    server().clear_reports();
    return AppTest::start(args);
  }

  // Runs `code` (which navigates) and waits for the next top-frame page whose href matches.
  std::optional<json> navigate_and_wait(const std::string& code,
                                        const std::function<bool(const std::string&)>& href,
                                        Millis timeout = 20s) {
    auto& server = session().server();
    server.clear_reports();
    eval(code);
    auto loaded = server.wait_for_report(
        [&](const json& r) {
          return r["type"] == "loaded" && r["top"] == true && r["page"] != page_ &&
                 href(r["href"].get<std::string>());
        },
        timeout);
    if (loaded) page_ = (*loaded)["page"];
    return loaded;
  }
  bool go_to(const std::string& url) {
    return navigate_and_wait("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0);",
                             [&](const std::string& h) { return h == url; })
        .has_value();
  }

  // Whether the page that was shown still answers, with the bridge admitting it (so the web
  // view's address is still the service's).
  bool page_stays() {
    // A refused load may take the page's pending harness poll with it: a snippet handed to
    // that poll is lost, the next one is answered.
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        return session()
                   .server()
                   .eval(invoke_snippet("window_control", "{action: 'state'}"), 5s, page_)
                   .get<std::string>()
                   .rfind("ok ", 0) == 0;
      } catch (const std::exception&) {
      }
    }
    return false;
  }
};

enum class Outcome { loads, opener, nothing };

// A loopback port that nobody listens on (the system picked it and it was let go).
std::string free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  }
  close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

TEST_F(Policies, LinksAndScriptedNavigationsFromAServicePage) {
  auto& server = session().server();
  const std::string port = std::to_string(server.port());
  const std::string splash_to_channel = "zelvane://localhost/index.html#to=" + [&] {
    std::string t = server.url("/channels/9");
    std::string out;
    for (char c : t) {
      if (std::isalnum(static_cast<unsigned char>(c))) {
        out += c;
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        out += buf;
      }
    }
    return out;
  }();
  struct Case {
    std::string url;
    Outcome outcome;
    std::string loaded_href;  // when it loads: the page that reports (default: url)
  };
  const Case cases[] = {
      {server.url("/"), Outcome::opener},
      // https where the service is http (nothing answers there: a load that never gets a
      // response is judged too).
      {"https://127.0.0.1:" + free_port() + "/channels/1", Outcome::opener},
      {server.url("/channels/1"), Outcome::loads},
      {server.url("/app?x=1#y"), Outcome::loads},
      {splash_to_channel, Outcome::loads, server.url("/channels/9")},
      {server.url("/download"), Outcome::opener},
      {server.url("/download/zelvane.deb"), Outcome::opener},
      {"http://localhost:" + port + "/channels/1", Outcome::opener},
      {"mailto:someone@example.invalid?subject=hi", Outcome::opener},
      {"file:///etc/hostname", Outcome::nothing},
      {"ftp://127.0.0.1:" + port + "/channels/1", Outcome::nothing},
      {"zelvanex://localhost/index.html", Outcome::nothing},
      // The local origin's http form (it resolves to loopback here).
      {"http://zelvane.localhost:" + port + "/channels/1", Outcome::loads},
  };
  ASSERT_FALSE(start().empty());
  for (const Case& c : cases) {
    for (const bool by_link : {true, false}) {
      SCOPED_TRACE(c.url + (by_link ? " (link)" : " (script)"));
      const std::string go =
          by_link ? "const a = document.createElement('a'); a.href = " + json(c.url).dump() +
                        "; a.textContent = 'go'; document.body.appendChild(a);"
                        " setTimeout(() => a.click(), 0);"
                  : "setTimeout(() => { location.href = " + json(c.url).dump() + "; }, 0);";
      session().clear_xdg_open_calls();
      if (c.outcome == Outcome::loads) {
        const std::string expected = c.loaded_href.empty() ? c.url : c.loaded_href;
        EXPECT_TRUE(navigate_and_wait(go, [&](const std::string& h) { return h == expected; }));
        EXPECT_TRUE(session().xdg_open_calls().empty());
        ASSERT_TRUE(go_to(server.url(kStartPage)));
        continue;
      }
      const std::string before = page_;
      eval(go);
      if (c.outcome == Outcome::opener) {
        EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
      } else {
        std::this_thread::sleep_for(1s);
      }
      std::this_thread::sleep_for(300ms);  // and nothing more follows
      const auto calls = session().xdg_open_calls();
      if (c.outcome == Outcome::opener) {
        EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{c.url}}));
      } else {
        EXPECT_TRUE(calls.empty());
      }
      EXPECT_EQ(page_, before);
      EXPECT_TRUE(page_stays());
    }
  }
}

// about:, data: and blob: are followed (the engine itself may still refuse a top-level data:
// page) and never reach the desktop's handler.
TEST_F(Policies, InertSchemesAreFollowedAndOpenNothing) {
  ASSERT_FALSE(start().empty());
  EXPECT_TRUE(navigate_and_wait(blob_page_snippet(),
                                [](const std::string& h) { return h.rfind("blob:", 0) == 0; }));
  for (const char* url : {"data:text/html,<p>x</p>", "about:blank"}) {
    // Both replace the page, so each gets a program of its own.
    program().terminate();
    ASSERT_FALSE(start().empty());
    eval("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0);");
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session().xdg_open_calls().empty()) << url;
    EXPECT_TRUE(program().running());
  }
}

TEST_F(Policies, ARedirectToAnotherOriginNeverLoadsThere) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port()) + "/channels/2";
  server.route("/channels/moved",
               Response{.status = 302, .body = "", .headers = {{"Location", foreign}}});
  ASSERT_FALSE(start().empty());
  const std::string before = page_;
  for (const bool by_link : {false, true}) {
    session().clear_xdg_open_calls();
    server.clear_reports();
    eval(by_link ? "const a = document.createElement('a'); a.href = '/channels/moved';"
                   " document.body.appendChild(a); setTimeout(() => a.click(), 0);"
                 : "setTimeout(() => { location.href = '/channels/moved'; }, 0);");
    EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(session().xdg_open_calls(), (std::vector<std::vector<std::string>>{{foreign}}));
    for (const json& r : server.reports()) {
      EXPECT_FALSE(r["type"] == "loaded" && r["top"] == true) << r.dump();
    }
    EXPECT_EQ(page_, before);
    EXPECT_TRUE(page_stays());
  }
  // A redirect that stays in the service is followed.
  server.route("/channels/here", Response{.status = 302, .headers = {{"Location", "/channels/3"}}});
  EXPECT_TRUE(
      navigate_and_wait("setTimeout(() => { location.href = '/channels/here'; }, 0);",
                        [&](const std::string& h) { return h == server.url("/channels/3"); }));
}

// A frame of another origin loads in its frame, as in a browser: it gets no bridge and opens
// nothing, nor does a link it follows inside itself.
TEST_F(Policies, AForeignFrameLoadsInItsFrameWithoutBridge) {
  auto& server = session().server();
  const std::string frame_origin = "http://localhost:" + std::to_string(server.port());
  server.route("/frame", Response::html(R"(<!doctype html><meta charset="utf-8"><script>
    fetch('/__report', {method: 'POST', headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({type: 'frame', href: location.href,
                            invoke: typeof window.__zelvaneInvoke,
                            desktop: typeof window.__QUARNEL_DESKTOP__})});
    if (location.search !== '?next') setTimeout(() => { location.href = '/frame?next'; }, 0);
    </script>)"));
  ASSERT_FALSE(start().empty());
  eval("const f = document.createElement('iframe'); f.src = " +
       json(frame_origin + "/frame").dump() + "; document.body.appendChild(f);");
  auto first = server.wait_for_report(
      [&](const json& r) { return r["type"] == "frame" && r["href"] == frame_origin + "/frame"; },
      15s);
  auto next = server.wait_for_report(
      [&](const json& r) {
        return r["type"] == "frame" && r["href"] == frame_origin + "/frame?next";
      },
      15s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(next);
  EXPECT_EQ((*first)["invoke"], "undefined");
  EXPECT_EQ((*first)["desktop"], "undefined");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(session().xdg_open_calls().empty());
  EXPECT_TRUE(page_stays());
}

// Pages may open windows only on a user's click, so the requests come from real clicks on an
// element that covers the page.
TEST_F(Policies, NewWindowRequestsNeverOpenASecondWindow) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port()) + "/channels/5";
  ASSERT_FALSE(start().empty());
  auto win = session().x().wait_mapped_window("Zelvane", 20s);
  ASSERT_TRUE(win);
  auto click = [&] {
    auto g = session().x().geometry(*win);
    ASSERT_TRUE(g);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"xdotool", "mousemove", std::to_string(g->x + 300),
                                   std::to_string(g->y + 300)},
          std::vector<std::string>{"xdotool", "click", "1"}}) {
      auto p = session().spawn(argv);
      auto exit = p->wait_exit(10s);
      ASSERT_TRUE(exit && exit->code == 0) << p->err();
    }
  };
  // A link with target _blank, or a click handler calling window.open, over the whole page.
  auto cover = [&](const std::string& url, bool by_link) {
    eval(std::string("const e = document.createElement(") + (by_link ? "'a'" : "'div'") +
         "); e.style.cssText = 'position:fixed;inset:0;display:block;z-index:9';" +
         (by_link ? "e.href = " + json(url).dump() + "; e.target = '_blank';"
                  : "e.onclick = () => { window.__opened = String(window.open(" + json(url).dump() +
                        ")); };") +
         "document.body.appendChild(e);");
  };
  for (const bool by_link : {true, false}) {
    SCOPED_TRACE(by_link ? "link" : "window.open");
    // In-app: window "main" goes there.
    const std::string in_app = server.url(by_link ? "/channels/4" : "/channels/6");
    cover(in_app, by_link);
    server.clear_reports();
    click();
    auto loaded = server.wait_for_report(
        [&](const json& r) { return r["type"] == "loaded" && r["href"] == in_app; }, 20s);
    ASSERT_TRUE(loaded);
    page_ = (*loaded)["page"];
    // Foreign: the desktop's handler, and the page stays.
    session().clear_xdg_open_calls();
    cover(foreign, by_link);
    click();
    EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session().xdg_open_calls(), (std::vector<std::vector<std::string>>{{foreign}}));
    EXPECT_TRUE(page_stays());
    if (!by_link) {
      EXPECT_EQ(eval("return window.__opened"), "null");
    }
  }
  EXPECT_EQ(session().x().find_windows("Zelvane").size(), 1u);
}

const char kUserMedia[] = R"(
  const results = [];
  for (const c of [{audio: true}, {video: true}, {audio: true, video: true}]) {
    try {
      const s = await navigator.mediaDevices.getUserMedia(c);
      results.push('granted ' + s.getTracks().map((t) => t.kind).sort().join('+'));
      s.getTracks().forEach((t) => t.stop());
    } catch (e) {
      results.push('refused ' + e.name);
    }
  }
  return results;)";

// A page that is not in-app (the local origin's http form, which serves the stand-in here) gets
// the engine's default, a refusal.
TEST_F(Policies, MediaIsGrantedToServicePagesOnly) {
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(eval(kUserMedia), json({"granted audio", "granted video", "granted audio+video"}));
  const std::string other =
      "http://zelvane.localhost:" + std::to_string(session().server().port()) + "/channels/8";
  ASSERT_TRUE(go_to(other));
  const json refused = eval(kUserMedia);
  ASSERT_EQ(refused.size(), 3u);
  for (const json& r : refused) EXPECT_EQ(r.get<std::string>().rfind("refused ", 0), 0u) << r;
}

TEST_F(Policies, TheSavedZoomIsAppliedAfterEveryLoad) {
  const std::string dir = session().config_home() + "/com.quarnel.desktop";
  std::filesystem::create_directories(dir);
  write_file(dir + "/desktop-settings.json", R"({"minimizeToTray": true, "zoom": 1.25})");
  ASSERT_FALSE(start().empty());
  const double unzoomed = 1280;  // the window's inner width in a fresh HOME
  auto zoomed_width = [&] { return eval("return innerWidth").get<double>(); };
  EXPECT_NEAR(zoomed_width(), unzoomed / 1.25, 2);
  auto reloaded = navigate_and_wait("setTimeout(() => location.reload(), 0);",
                                    [](const std::string&) { return true; });
  ASSERT_TRUE(reloaded);
  EXPECT_NEAR(zoomed_width(), unzoomed / 1.25, 2);
  ASSERT_TRUE(go_to(session().server().url("/channels/7")));
  EXPECT_NEAR(zoomed_width(), unzoomed / 1.25, 2);
}

}  // namespace
}  // namespace zelvane::e2e
