// Page policies in the real program: which navigations of window "main" are followed and which
// go to the desktop's handler (the fake xdg-open), redirects, embedded frames, new-window
// requests, media permissions with the engine's stand-in devices, and the zoom after each load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// Requests that reached the stand-in under the foreign host name ("localhost" for 127.0.0.1).
std::vector<Request> foreign_requests() {
  std::vector<Request> out;
  for (const Request& r : session().server().requests()) {
    if (r.header("host").rfind("localhost:", 0) == 0) out.push_back(r);
  }
  return out;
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

  // What a user does in window "main": a real click (button 1, or 2 for the middle button) or
  // Return, over an element that covers the page.
  static void click_page(int button) {
    auto win = session().x().wait_mapped_window("Zelvane", 20s);
    ASSERT_TRUE(win);
    auto g = session().x().geometry(*win);
    ASSERT_TRUE(g);
    run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
    run({"xdotool", "mousemove", std::to_string(g->x + 300), std::to_string(g->y + 300)});
    run({"xdotool", "click", std::to_string(button)});
  }
  // Waits until the desktop's handler is given a URL, or a while when none is expected.
  static void wait_for_opener(bool expected) {
    if (expected) {
      EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
    } else {
      std::this_thread::sleep_for(1500ms);
    }
  }
  // After a choice that leaves: the handler got `opened` once (nothing when it is empty) and
  // nothing more follows, nothing reached the other site, and page `before` stays with its
  // request in flight still going.
  void expect_left_cleanly(const std::string& opened, const std::string& before) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session().xdg_open_calls(), opened.empty()
                                              ? std::vector<std::vector<std::string>>{}
                                              : std::vector<std::vector<std::string>>{{opened}});
    for (const Request& r : foreign_requests()) {
      ADD_FAILURE() << "reached: " << r.method << " " << r.path;
    }
    EXPECT_EQ(page_, before);
    EXPECT_EQ(eval("return window.__inflight"), "pending");
    EXPECT_TRUE(page_stays());
  }
  static void press_return() {
    auto win = session().x().wait_mapped_window("Zelvane", 20s);
    ASSERT_TRUE(win);
    run({"xdotool", "windowactivate", "--sync", std::to_string(*win)});
    run({"xdotool", "key", "Return"});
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

// A request of the page's own, in flight while the user leaves: it is never answered, so it
// stays pending unless the page's loads are cancelled.
const char kRequestInFlight[] =
    "window.__inflight = 'pending';"
    "fetch('/held', {cache: 'no-store'}).then(() => { window.__inflight = 'answered'; },"
    "  (e) => { window.__inflight = 'failed ' + e; });";

enum class Act { click, middle_click, key_return, script_click, submit_button, script_submit };

// A link or form of the top document whose target is another site is decided before any request
// leaves: the desktop's handler gets the URL once, the other site gets nothing (no form body
// either), the page stays and its own requests keep going. An activation the page cancels
// itself opens nothing.
TEST_F(Policies, ActivatedForeignLinksAndFormsLeaveBeforeAnyRequest) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port());
  server.route("/held", Response::never());
  server.route("/away/*", Response::never());
  // Another site that would send the user back into the service.
  server.route("/bounce",
               Response{.status = 302, .headers = {{"Location", server.url("/channels/b")}}});
  struct Case {
    std::string name;
    Act act;
    std::string element;    // covers the page; "#go" is what the act aims at
    std::string opened;     // what the desktop's handler gets; empty: nothing
    std::string page_code;  // the page's own handlers
  };
  const std::string cover = "position:fixed;inset:0;display:block;z-index:9";
  auto link = [&](const std::string& href, const std::string& extra = "") {
    return "<a id=go href='" + href + "' style='" + cover + "' " + extra + ">go</a>";
  };
  auto form = [&](const std::string& method) {
    return "<form id=f method=" + method + " action='" + foreign +
           "/away/form'>"
           "<input name=secret value=s3cret><button id=go style='" +
           cover + "'>send</button></form>";
  };
  const Case cases[] = {
      {"click", Act::click, link(foreign + "/away/click"), foreign + "/away/click"},
      {"middle click", Act::middle_click, link(foreign + "/away/middle"), foreign + "/away/middle"},
      {"return key", Act::key_return, link(foreign + "/away/key"), foreign + "/away/key"},
      {"script click", Act::script_click, link(foreign + "/away/script"), foreign + "/away/script"},
      {"link with a target of _top", Act::click, link(foreign + "/away/top", "target=_top"),
       foreign + "/away/top"},
      {"a link that would come back", Act::click, link(foreign + "/bounce"), foreign + "/bounce"},
      {"get form", Act::submit_button, form("get"), foreign + "/away/form?secret=s3cret"},
      {"post form", Act::submit_button, form("post"), foreign + "/away/form"},
      {"form submitted by script", Act::script_submit, form("post"), foreign + "/away/form"},
      {"click the page cancels", Act::click, link(foreign + "/away/cancelled"), "",
       "addEventListener('click', (e) => e.preventDefault(), {once: true});"},
      {"submission the page cancels", Act::submit_button, form("post"), "",
       "document.addEventListener('submit', (e) => e.preventDefault(), {once: true});"},
      {"click whose propagation the page stops", Act::click, link(foreign + "/away/stopped"),
       foreign + "/away/stopped",
       "document.getElementById('go').addEventListener('click', (e) => e.stopPropagation());"},
  };
  ASSERT_FALSE(start().empty());
  eval(kRequestInFlight);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = page_;
    eval("document.body.insertAdjacentHTML('beforeend', " + json(c.element).dump() + ");" +
         c.page_code);
    server.clear_requests();
    session().clear_xdg_open_calls();
    switch (c.act) {
      case Act::click:
        click_page(1);
        break;
      case Act::middle_click:
        click_page(2);
        break;
      case Act::key_return:
        eval("document.getElementById('go').focus();");
        press_return();
        break;
      case Act::script_click:
        eval("setTimeout(() => document.getElementById('go').click(), 0);");
        break;
      case Act::submit_button:
        click_page(1);
        break;
      case Act::script_submit:
        eval("setTimeout(() => document.getElementById('f').submit(), 0);");
        break;
    }
    wait_for_opener(!c.opened.empty());
    expect_left_cleanly(c.opened, before);
    eval("for (const e of document.querySelectorAll('#go, #f')) e.remove();");
  }
}

enum class Choice { click, prompt_then_confirm, open_link_from_menu };

// What the user chooses in the top document leaves at once, in a page that holds a frame as in
// one that never did: a link the page follows itself after preventDefault (as routers do), the
// same after its own "you are leaving" prompt, the web view's "Open Link", and a plain click
// after which the page is busy. The desktop's handler gets the URL once, while the page is still
// busy; nothing reaches the other site and the page's requests in flight go on.
TEST_F(Policies, TheUsersOwnChoicesLeaveAtOnceWithOrWithoutAFrame) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port());
  server.route("/held", Response::never());
  server.route("/away/*", Response::never());
  server.route("/plain", Response::html("<!doctype html><p>frame</p>"));
  // The busy page asks here, by synchronous requests, whether it may stop.
  std::atomic<bool> busy_over{false};
  server.route("/busy", [&](const Request&) {
    return Response{.content_type = "text/plain", .body = busy_over ? "over" : "busy"};
  });
  const std::string cover = "position:fixed;inset:0;display:block;z-index:9";
  struct Case {
    std::string name;
    std::string path;       // of the foreign link
    std::string page_code;  // the page's own handlers
    Choice choice = Choice::click;
    bool opens = true;
  };
  auto link = [&](const std::string& href) {
    return "<a id=go href='" + href + "' style='" + cover + "'>go</a>";
  };
  const std::string go = "const go = document.getElementById('go');";
  const Case cases[] = {
      {"the page follows the link itself", "/away/router",
       go + "go.addEventListener('click', (e) => { e.preventDefault(); location.assign(go.href); "
            "}, {once: true});"},
      {"the page follows it after its own prompt", "/away/prompt",
       go +
           "go.addEventListener('click', (e) => { e.preventDefault();"
           " const leave = document.createElement('button'); leave.id = 'leave';"
           " leave.textContent = 'Leave'; leave.style.cssText = '" +
           cover +
           ";z-index:10';"
           " leave.onclick = () => { location.href = go.href; };"
           " document.body.appendChild(leave); }, {once: true});",
       Choice::prompt_then_confirm},
      {"Open Link from the context menu", "/away/menu", "", Choice::open_link_from_menu},
      {"a click, then a busy page", "/away/busy",
       "addEventListener('click', () => setTimeout(() => {"
       " const end = Date.now() + 20000;"
       " while (Date.now() < end) {"
       "  const x = new XMLHttpRequest(); x.open('GET', '/busy', false); x.send();"
       "  if (x.responseText === 'over') break; } }, 0), {once: true});"},
      {"a click the page cancels and never follows", "/away/cancelled",
       go + "go.addEventListener('click', (e) => e.preventDefault(), {once: true});", Choice::click,
       false},
  };
  for (const bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "with a frame" : "without a frame");
    ASSERT_FALSE(start().empty());
    if (framed) {
      eval(
          "const f = document.createElement('iframe'); f.src = '/plain';"
          " f.style.cssText = 'position:fixed;right:0;bottom:0;width:40px;height:40px;z-index:11';"
          " document.body.appendChild(f); await new Promise((r) => { f.onload = r; });");
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // One at a time: requests that are never answered hold the engine's connections.
      eval(std::string("if (window.__inflight !== 'pending') {") + kRequestInFlight + "}");
      const std::string before = page_;
      const std::string href = foreign + c.path;
      busy_over = false;
      eval("document.body.insertAdjacentHTML('beforeend', " + json(link(href)).dump() + ");" +
           c.page_code);
      server.clear_requests();
      session().clear_xdg_open_calls();
      switch (c.choice) {
        case Choice::click:
          click_page(1);
          break;
        case Choice::prompt_then_confirm:
          click_page(1);
          ASSERT_TRUE(wait_until(
              [&] { return eval("return !!document.getElementById('leave')") == true; }, 10s));
          click_page(1);
          break;
        case Choice::open_link_from_menu:
          click_page(3);
          ASSERT_TRUE(wait_until([] { return session().x().popup_menu_shown(); }, 10s));
          run({"xdotool", "key", "Down", "Return"});
          break;
      }
      wait_for_opener(c.opens);
      busy_over = true;
      expect_left_cleanly(c.opens ? href : "", before);
      eval("for (const e of document.querySelectorAll('#go, #leave')) e.remove();");
    }
    program().terminate();
  }
}

// A frame the user's click leads to loads in its frame, as in a browser: a link inside a frame,
// also right after a click in the top document, and a player the top document adds in answer to
// a click (a preview that turns into the video).
TEST_F(Policies, FramesTheUsersClicksLeadToLoadInTheirFrames) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port());
  auto reporting = [](const std::string& type) {
    return Response::html(
        "<!doctype html><script>fetch('/__report', {method: 'POST', body: "
        "JSON.stringify({type: '" +
        type + "'})});</script>");
  };
  server.route("/frame-link",
               Response::html("<!doctype html><body style='margin:0'><a href='" + foreign +
                              "/frame-next' style='position:fixed;inset:0;"
                              "display:block'>next</a>"));
  server.route("/frame-next", reporting("frame-next"));
  server.route("/player", reporting("player"));
  const std::string cover = "position:fixed;inset:0;width:100%;height:100%;border:0;z-index:9";
  ASSERT_FALSE(start().empty());
  eval("document.body.style.minHeight = '100vh';");
  session().clear_xdg_open_calls();
  server.clear_reports();
  // The preview is a link to the video's page; the page plays it in a frame instead.
  eval("const a = document.createElement('a'); a.id = 'preview'; a.href = " +
       json(foreign + "/watch").dump() + "; a.style.cssText = '" + cover +
       "';"
       " a.onclick = (e) => { e.preventDefault(); a.remove();"
       "  const f = document.createElement('iframe'); f.src = " +
       json(foreign + "/player").dump() + "; document.body.appendChild(f); };" +
       " document.body.appendChild(a);");
  click_page(1);
  EXPECT_TRUE(server.wait_for_report("player", 15s));
  // The top document takes a click (and ignores it); then the user clicks a link in a frame.
  click_page(1);
  eval("const f = document.createElement('iframe'); f.src = " +
       json(foreign + "/frame-link").dump() + "; f.style.cssText = '" + cover +
       "'; document.body.appendChild(f); await new Promise((r) => { f.onload = r; });");
  click_page(1);
  EXPECT_TRUE(server.wait_for_report("frame-next", 15s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(session().xdg_open_calls().empty());
  EXPECT_TRUE(page_stays());
}

// Any other navigation of the top frame to another site (a script, a meta refresh, a redirect
// into the service) leaves as it starts, whatever that site does: the desktop's handler gets the
// foreign URL and the window stays on its page.
TEST_F(Policies, OtherTopFrameNavigationsLeavePromptly) {
  auto& server = session().server();
  const std::string foreign = "http://localhost:" + std::to_string(server.port());
  server.route("/away/*", Response::never());
  server.route("/bounce",
               Response{.status = 302, .headers = {{"Location", server.url("/channels/b")}}});
  struct Case {
    std::string name;
    std::string code;
    std::string opened;
    bool sends_nothing = false;  // decided before its request (the page holds no frames)
  };
  const std::string frame =
      "const f = document.createElement('iframe'); f.src = '/app';"
      " document.body.appendChild(f);";
  const Case cases[] = {
      {"script", "setTimeout(() => { location.href = '" + foreign + "/away/script'; }, 0);",
       foreign + "/away/script", true},
      {"script, with a frame on the page",
       frame + "setTimeout(() => { location.href = '" + foreign + "/away/framed'; }, 500);",
       foreign + "/away/framed"},
      {"meta refresh",
       "document.head.insertAdjacentHTML('beforeend', \"<meta http-equiv=refresh content='0;url=" +
           foreign + "/away/meta'>\");",
       foreign + "/away/meta", true},
      {"a site that would come back",
       "setTimeout(() => { location.href = '" + foreign + "/bounce'; }, 0);", foreign + "/bounce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(start().empty());
    const std::string before = page_;
    session().clear_xdg_open_calls();
    server.clear_reports();
    server.clear_requests();
    eval(c.code);
    EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(session().xdg_open_calls(), (std::vector<std::vector<std::string>>{{c.opened}}));
    for (const json& r : server.reports()) {
      EXPECT_FALSE(r["type"] == "loaded" && r["top"] == true) << r.dump();
    }
    if (c.sends_nothing) {
      for (const Request& r : foreign_requests()) ADD_FAILURE() << "reached: " << r.path;
    }
    EXPECT_EQ(page_, before);
    EXPECT_TRUE(page_stays());
    program().terminate();
  }
}

// An embedded frame starts no external program unless the user activated it: a frame that sets
// its own location to a mailto: address, or a frame whose address is one, opens nothing; the
// user's click on a mailto: link inside a frame opens it, as in a browser.
TEST_F(Policies, EmbeddedFramesStartNoProgramWithoutTheUser) {
  auto& server = session().server();
  const std::string frame_origin = "http://localhost:" + std::to_string(server.port());
  const std::string mail = "mailto:someone@example.invalid";
  server.route("/frame-self", Response::html("<!doctype html><script>location.href = '" + mail +
                                             "?subject=self';</script>"));
  server.route(
      "/frame-link",
      Response::html("<!doctype html><body style='margin:0'><a href='" + mail +
                     "?subject=click' style='position:fixed;inset:0;display:block'>mail</a>"));
  const std::string cover = "position:fixed;inset:0;width:100%;height:100%;border:0;z-index:9";
  auto frame = [&](const std::string& src) {
    return "const f = document.createElement('iframe'); f.src = " + json(src).dump() +
           "; f.style.cssText = '" + cover +
           "'; document.body.appendChild(f);"
           " await new Promise((r) => { f.onload = r; setTimeout(r, 3000); });";
  };
  ASSERT_FALSE(start().empty());
  // A frame the page takes away at once, its load still under way, opens nothing (the page
  // holds no frame by then).
  server.route("/away/*", Response::never());
  session().clear_xdg_open_calls();
  eval("const f = document.createElement('iframe'); f.src = " +
       json(frame_origin + "/away/gone").dump() + "; document.body.appendChild(f); f.remove();");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(session().xdg_open_calls().empty());
  EXPECT_TRUE(page_stays());
  for (const std::string& src : {frame_origin + "/frame-self", mail + "?subject=src"}) {
    SCOPED_TRACE(src);
    session().clear_xdg_open_calls();
    eval(frame(src));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(session().xdg_open_calls().empty());
    EXPECT_TRUE(page_stays());
    eval("document.querySelector('iframe').remove();");
  }
  session().clear_xdg_open_calls();
  eval(frame(frame_origin + "/frame-link"));
  click_page(1);
  EXPECT_TRUE(wait_until([] { return !session().xdg_open_calls().empty(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(session().xdg_open_calls(),
            (std::vector<std::vector<std::string>>{{mail + "?subject=click"}}));
  EXPECT_TRUE(page_stays());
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
