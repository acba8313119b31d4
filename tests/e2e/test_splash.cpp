// The splash page of window "main": it probes the service's origin, replaces itself with its
// target when the origin answers, and shows the offline notice with growing retry waits when it
// does not. The page runs on the shell's local origin, out of reach of the test's page snippets;
// it is watched through the requests it makes to the stand-in service, where it lands, and the
// window's pixels (mascot colour, status and countdown lines). Its font requests go to the local
// origin and cannot be seen here.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "tests/e2e/harness/app_test.h"
// After gtest: Xlib's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kSplash = "zelvane://localhost/index.html";

// Splash colours.
constexpr uint32_t kAccent = 0x2ec4b6;
constexpr uint32_t kAccentHover = 0x4dd4c7;
constexpr uint32_t kOfflineMascot = 0x4a555b;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string artifact(const std::string& name) {
  return std::string(ZELVANE_E2E_ARTIFACTS_DIR) + "/e2e_splash/" + name;
}

// One capture of the window's content area.
struct Frame {
  int width = 0, height = 0;
  std::vector<uint32_t> px;

  uint32_t at(int x, int y) const { return px[size_t(y) * width + x]; }
  int count(const std::function<bool(uint32_t)>& pred) const {
    return int(std::count_if(px.begin(), px.end(), pred));
  }
  // The mascot turns grey in the offline state; in the loading state it has the accent colour.
  bool offline() const {
    return count([](uint32_t p) { return p == kOfflineMascot; }) > 1000;
  }
  bool loading() const {
    return !offline() && count([](uint32_t p) { return p == kAccent; }) > 1000;
  }
  // Glyph pixels of the grey text colour "#8c999f" on the background: grey-ish and brighter
  // than the spinner's ring. While loading only the status line has them.
  int status_text_pixels() const {
    return count([](uint32_t p) {
      int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      return g >= 0x50 && g <= 0x9f && std::abs(r - g) < 0x10 && std::abs(b - g) < 0x10;
    });
  }
  // The retry button (offline only): the box of accent pixels.
  std::optional<Rect> button() const {
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint32_t p = at(x, y);
        if (p == kAccent || p == kAccentHover) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    }
    if (x1 < 0) return std::nullopt;
    return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  // The countdown line: a band below the retry button.
  std::vector<uint32_t> below(const Rect& b) const {
    std::vector<uint32_t> band;
    for (int y = b.y + b.height; y < std::min(height, b.y + b.height + 40); ++y) {
      for (int x = std::max(0, b.x - 60); x < std::min(width, b.x + b.width + 60); ++x) {
        band.push_back(at(x, y));
      }
    }
    return band;
  }
};

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = session().spawn(argv);
  auto exit = p->wait_exit(10s);
  if (!exit || exit->code != 0) throw std::runtime_error("xdotool failed: " + p->err());
}

// As a hand does it: each press held for a moment, the second soon after the first.
void double_click(const std::string& x, const std::string& y) {
  xdotool({"mousemove", x, y, "mousedown", "1", "sleep", "0.1", "mouseup", "1", "sleep", "0.1",
           "mousedown", "1", "sleep", "0.1", "mouseup", "1"});
}

class Splash : public AppTest {
 protected:
  // The stand-in's origin, which the program's build is aimed at, and its start page.
  std::string origin() { return server().origin(); }
  std::string start_url() { return server().url(kStartPage); }

  // From the current in-app page, replaces it with the splash page with this fragment.
  void open_splash(const std::string& fragment, Millis delay = 0ms) {
    server().clear_reports();
    requests_before_ = server().requests().size();
    eval("setTimeout(() => location.replace(" + json(kSplash + "#" + fragment).dump() + "), " +
         std::to_string(delay.count()) + ")");
  }
  // Since the splash page opened, only probes reached the stand-in before the request for the
  // page it landed on; returns how many.
  size_t probes_before_landing(const std::string& href) {
    GUri* uri = g_uri_parse(href.c_str(), G_URI_FLAGS_NONE, nullptr);
    const std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    auto all = server().requests();
    size_t i = requests_before_;
    for (; i < all.size() && all[i].path == "/"; ++i) expect_probe(all[i]);
    EXPECT_LT(i, all.size()) << "no landing request";
    if (i < all.size()) {
      EXPECT_EQ(all[i].method + " " + all[i].path, "GET " + path);
    }
    return i - requests_before_;
  }
  // A fetch (not a navigation) of "/" in mode "no-cors"; the engine marks a request that
  // bypasses the cache with "no-cache".
  static void expect_probe(const Request& r) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("sec-fetch-mode"), "no-cors");
    EXPECT_EQ(r.header("sec-fetch-dest"), "empty");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
  std::vector<Clock::time_point> probe_times() {
    std::vector<Clock::time_point> times;
    auto all = server().requests();
    for (size_t i = requests_before_; i < all.size(); ++i) {
      if (all[i].path == "/") times.push_back(all[i].time);
    }
    return times;
  }
  std::optional<Request> wait_probe(size_t n, Millis timeout) {
    std::optional<Request> found;
    wait_until(
        [&] {
          auto all = server().requests();
          size_t seen = 0;
          for (size_t i = requests_before_; i < all.size(); ++i) {
            if (all[i].path == "/" && ++seen == n) {
              found = all[i];
              return true;
            }
          }
          return false;
        },
        timeout, 20ms);
    return found;
  }

  Rect area() {
    if (!window_) window_ = main_window();
    if (!window_) throw std::runtime_error("no window");
    auto g = session().x().geometry(*window_);
    if (!g) throw std::runtime_error("no geometry");
    return *g;
  }
  Frame frame() {
    Rect g = area();
    auto& x = session().x();
    Rect s = x.screen();
    int x0 = std::max(0, g.x), y0 = std::max(0, g.y);
    int w = std::min(g.x + g.width, s.width) - x0, h = std::min(g.y + g.height, s.height) - y0;
    XImage* img = XGetImage(x.raw(), x.root(), x0, y0, w, h, AllPlanes, ZPixmap);
    if (!img) throw std::runtime_error("cannot read the screen");
    Frame f{w, h, std::vector<uint32_t>(size_t(w) * h)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) f.px[size_t(y) * w + x] = XGetPixel(img, x, y) & 0xffffff;
    }
    XDestroyImage(img);
    return f;
  }
  // When the page first shows the state, polled.
  std::optional<Clock::time_point> wait_state(const std::function<bool(const Frame&)>& state,
                                              Millis timeout) {
    std::optional<Clock::time_point> when;
    wait_until(
        [&] {
          auto t = Clock::now();
          if (!state(frame())) return false;
          when = t;
          return true;
        },
        timeout, 50ms);
    return when;
  }
  // Centre of the retry button, in root coordinates.
  std::pair<int, int> retry_button() {
    auto b = frame().button();
    if (!b) throw std::runtime_error("no retry button");
    Rect g = area();
    return {std::max(0, g.x) + b->x + b->width / 2, std::max(0, g.y) + b->y + b->height / 2};
  }
  bool maximized() {
    auto& x = session().x();
    Atom state = XInternAtom(x.raw(), "_NET_WM_STATE", False);
    Atom vert = XInternAtom(x.raw(), "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom horz = XInternAtom(x.raw(), "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    Atom actual;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    bool v = false, h = false;
    if (XGetWindowProperty(x.raw(), *window_, state, 0, 64, False, XA_ATOM, &actual, &format, &n,
                           &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long i = 0; i < n; ++i) {
        v = v || atoms[i] == vert;
        h = h || atoms[i] == horz;
      }
      XFree(data);
    }
    return v && h;
  }

  std::optional<XWindow> window_;
  size_t requests_before_ = 0;
};

// The window opens on the splash page, which probes the origin once and replaces itself with the
// start page: one history entry, and "back" goes nowhere.
TEST_F(Splash, ReplacesItselfWithTheStartPage) {
  launch();
  auto loaded = wait_page_load(30s);
  ASSERT_TRUE(loaded) << program().err();
  EXPECT_EQ((*loaded)["href"], start_url());
  EXPECT_EQ(probes_before_landing(start_url()), 1u);

  EXPECT_EQ(eval("return history.length"), 1);
  server().clear_reports();
  eval("history.back()");
  EXPECT_FALSE(server().wait_for_report("loaded", 1500ms));
  EXPECT_EQ(eval("return location.href"), start_url());
}

// Only a target on the start page's origin is followed, exactly; anything else gives the start
// page. Each hop replaces the in-app page by the splash page, and the splash page replaces itself:
// the history stays one entry long.
TEST_F(Splash, FollowsOnlyATargetOnTheStartPagesOrigin) {
  server().route("/a/*", Response::html(read_file(ZELVANE_E2E_WEBAPP_DIR "/index.html")));
  ASSERT_FALSE(start().empty());

  const std::string port = std::to_string(server().port());
  const std::string other_port = std::to_string(server().port() + 1);
  const std::string exact = origin() + "/a/b%20c/?q=1&r=x+y&s=%C3%A9#frag/ment?x=1";
  struct Case {
    std::string fragment;
    std::string lands;
  };
  const Case cases[] = {
      {"to=" + form_encode(exact), exact},
      {"to=" + form_encode(origin() + "/a/"), origin() + "/a/"},
      {"to=" + form_encode("http://127.0.0.1:" + port + "/a/x"), origin() + "/a/x"},
      {"to=" + form_encode("http://127.0.0.1:" + other_port + "/a/x"), start_url()},
      {"to=" + form_encode("https://127.0.0.1:" + port + "/a/x"), start_url()},
      {"to=" + form_encode("http://localhost:" + port + "/a/x"), start_url()},
      {"to=" + form_encode("/a/x"), start_url()},
      {"to=" + form_encode("a/x"), start_url()},
      {"to=" + form_encode("http://[::1"), start_url()},
      {"to=", start_url()},
      {"", start_url()},
      {"offline=0", start_url()},
      {"to=" + form_encode(origin() + "/a/first") + "&to=" + form_encode(origin() + "/a/second"),
       origin() + "/a/first"},
      {"to=" + form_encode("https://example.com/a") + "&to=" + form_encode(origin() + "/a/second"),
       start_url()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("#" + c.fragment);
    open_splash(c.fragment);
    auto loaded = wait_page_load(15s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["href"], c.lands);
    EXPECT_EQ(eval("return history.length"), 1);
    EXPECT_EQ(probes_before_landing(c.lands), 1u);
  }
}

TEST_F(Splash, AnErrorStatusCountsAsReachable) {
  ASSERT_FALSE(start().empty());
  for (int status : {404, 500, 503}) {
    SCOPED_TRACE(status);
    server().route("/", Response{.status = status, .body = "down for maintenance"});
    open_splash("to=" + form_encode(start_url() + "?after=error"));
    auto loaded = wait_page_load(15s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["href"], start_url() + "?after=error");
    EXPECT_EQ(probes_before_landing(start_url()), 1u);
  }
}

// Connections closed without an answer: the offline notice, then attempts after 5, 10, 20, 30 and
// 30 s. "Try Again" starts one at once and the waits keep growing; when the service answers
// again, the next attempt loads the target.
TEST_F(Splash, RetriesWithGrowingWaitsUntilTheServiceAnswers) {
  ASSERT_FALSE(start().empty());
  server().route("/", Response::close());
  open_splash("to=" + form_encode(start_url() + "?after=retries"));
  ASSERT_TRUE(wait_probe(1, 10s));
  ASSERT_TRUE(wait_state([](const Frame& f) { return f.offline(); }, 5s));
  ASSERT_TRUE(session().screenshot(artifact("offline.png")));

  // Probes 2, 3 and 4 come by themselves, then a click on "Try Again" during the 30 s wait.
  for (size_t n = 2; n <= 4; ++n) ASSERT_TRUE(wait_probe(n, 25s)) << n;
  EXPECT_TRUE(frame().offline());
  std::this_thread::sleep_for(2s);
  auto [bx, by] = retry_button();
  const auto clicked = Clock::now();
  xdotool({"mousemove", std::to_string(bx), std::to_string(by), "click", "1"});
  xdotool({"mousemove", "5", "5"});
  auto fifth = wait_probe(5, 5s);
  ASSERT_TRUE(fifth);
  EXPECT_LT(seconds(fifth->time - clicked), 1.0);
  ASSERT_TRUE(wait_probe(6, 35s));
  server().route("/", Response::html("up again"));
  auto loaded = wait_page_load(35s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?after=retries");

  EXPECT_EQ(probes_before_landing(start_url()), 7u);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 7u);
  // The fourth wait (30 s) was cut short by the click.
  const double waits[] = {5, 10, 20, -1, 30, 30};
  std::string measured;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    measured += " " + std::to_string(seconds(t[i + 1] - t[i]));
    if (waits[i] < 0) continue;
    EXPECT_NEAR(seconds(t[i + 1] - t[i]), waits[i], 1.0) << "wait after failure " << i + 1;
  }
  std::printf("waits between probes:%s\n", measured.c_str());
}

// An origin that accepts the request and never answers: "Connecting to Zelvane..." from 2.5 s,
// the offline notice when the probe gives up at 10 s.
TEST_F(Splash, AnOriginThatNeverAnswersGoesOfflineAfterTenSeconds) {
  ASSERT_FALSE(start().empty());
  server().route("/", Response::never());
  open_splash("to=" + form_encode(start_url() + "?after=silence"));
  auto probe = wait_probe(1, 10s);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(wait_state([](const Frame& f) { return f.loading(); }, 2s));
  auto text = wait_state([](const Frame& f) { return f.status_text_pixels() > 20; }, 5s);
  ASSERT_TRUE(text);
  // Not before 2.5 s (the timer starts just before the request); a frame or two late at most.
  EXPECT_GT(seconds(*text - probe->time), 2.3);
  EXPECT_LT(seconds(*text - probe->time), 3.5);
  EXPECT_TRUE(frame().loading());
  ASSERT_TRUE(session().screenshot(artifact("loading.png")));

  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 12s);
  ASSERT_TRUE(offline);
  EXPECT_NEAR(seconds(*offline - probe->time), 10, 1.0);

  server().route("/", Response::html("up again"));
  auto loaded = wait_page_load(10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?after=silence");
  EXPECT_EQ(probes_before_landing(start_url()), 2u);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NEAR(seconds(t[1] - *offline), 5, 1.0);
}

// With the service not listening at all (connection refused) the notice comes at once.
TEST_F(Splash, AServiceThatIsDownShowsTheNoticeAtOnce) {
  ASSERT_FALSE(start().empty());
  open_splash("to=" + form_encode(start_url() + "?back"), 500ms);
  server().stop_listening();
  const auto stopped = Clock::now();
  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 10s);
  server().resume_listening();
  ASSERT_TRUE(offline);
  EXPECT_LT(seconds(*offline - stopped), 3.0);
  auto loaded = wait_page_load(10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?back");
  // The refused attempt never reached the service; the retry after 5 s did.
  EXPECT_EQ(probes_before_landing(start_url()), 1u);
}

// "offline=1": the notice at once, counting down from 5 s, and the first probe only then.
TEST_F(Splash, OfflineInTheFragmentStartsOfflineWithoutAProbe) {
  ASSERT_FALSE(start().empty());
  open_splash("offline=1&to=" + form_encode(start_url() + "?from=offline"));
  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 5s);
  ASSERT_TRUE(offline);
  EXPECT_TRUE(probe_times().empty());

  // The countdown line changes once a second: 5s, 4s, 3s, 2s, 1s, then "Connecting...".
  auto button = frame().button();
  ASSERT_TRUE(button);
  std::vector<std::vector<uint32_t>> lines;
  wait_until(
      [&] {
        auto band = frame().below(*button);
        if (lines.empty() || lines.back() != band) lines.push_back(band);
        return !probe_times().empty();
      },
      8s, 50ms);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NEAR(seconds(t[0] - *offline), 5, 1.0);
  EXPECT_GE(lines.size(), 5u);
  EXPECT_LE(lines.size(), 7u);
  auto loaded = wait_page_load(10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?from=offline");
  EXPECT_EQ(probes_before_landing(start_url()), 1u);
}

// The title bar: a press on the drag area moves the window, a double click maximizes and
// restores it, a right press does nothing.
TEST_F(Splash, TheDragAreaMovesAndMaximizesTheWindow) {
  server().route("/", Response::never());
  launch();
  ASSERT_TRUE(wait_probe(1, 30s)) << program().err();
  auto& x = session().x();
  Rect g = area();
  // Room to move in.
  XMoveResizeWindow(x.raw(), *window_, 100, 100, 1000, 600);
  XFlush(x.raw());
  ASSERT_TRUE(wait_until(
      [&] {
        g = area();
        return g.width == 1000 && g.height == 600;
      },
      10s));
  std::this_thread::sleep_for(500ms);
  g = area();
  const std::string px = std::to_string(g.x + 300), py = std::to_string(g.y + 16);

  // Right press and move: nothing.
  xdotool({"mousemove", px, py, "mousedown", "3"});
  xdotool({"mousemove_relative", "--", "60", "40"});
  xdotool({"mouseup", "3"});
  xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);
  Rect same = area();
  EXPECT_EQ(same.x, g.x);
  EXPECT_EQ(same.y, g.y);
  EXPECT_FALSE(maximized());

  // Primary press and move: the window manager moves the window.
  xdotool({"mousemove", px, py, "mousedown", "1"});
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 6; ++i) xdotool({"mousemove_relative", "--", "10", "8"});
  xdotool({"mouseup", "1"});
  Rect moved;
  EXPECT_TRUE(wait_until(
      [&] {
        moved = area();
        return moved.x == g.x + 60 && moved.y == g.y + 48;
      },
      5s))
      << moved.x << "," << moved.y << " from " << g.x << "," << g.y;
  EXPECT_FALSE(maximized());

  // Double click: maximized; again: restored.
  const std::string mx = std::to_string(moved.x + 300), my = std::to_string(moved.y + 16);
  double_click(mx, my);
  EXPECT_TRUE(wait_until([&] { return maximized(); }, 5s));
  std::this_thread::sleep_for(500ms);
  Rect big = area();
  double_click(std::to_string(big.x + 300), std::to_string(big.y + 16));
  EXPECT_TRUE(wait_until([&] { return !maximized(); }, 5s));
}

}  // namespace
}  // namespace zelvane::e2e
