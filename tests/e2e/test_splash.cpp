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

// Timing: the page's timers never fire early, and a machine with every core busy may make a
// wait up to kLate longer. Lower bounds come from the pages' own clock (performance.timeOrigin
// and now(), since the epoch, which WebKit rounds: kClockSlack) and from the server's request
// times where the server caused the wait. The screen shows what the page did only at or after it
// did it: it gives upper bounds, and lower bounds only against a time before the page started.
constexpr double kClockSlack = 0.01;
constexpr double kLate = 3.0;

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
      const auto r = int((p >> 16) & 0xffU), g = int((p >> 8) & 0xffU), b = int(p & 0xffU);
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
  static std::string origin() { return server().origin(); }
  static std::string start_url() { return server().url(kStartPage); }

  // From the current in-app page, replaces it with the splash page with this fragment. Returns
  // the page clock's time (seconds since the epoch) at which the replacement was due: the splash
  // page starts after it.
  double open_splash(const std::string& fragment, Millis delay = 0ms) {
    server().clear_reports();
    requests_before_ = server().requests().size();
    const std::string ms = std::to_string(delay.count());
    return eval("setTimeout(() => location.replace(" + json(kSplash + "#" + fragment).dump() +
                "), " + ms + "); return (performance.timeOrigin + performance.now() + " + ms +
                ") / 1000;")
        .get<double>();
  }
  // When the navigation to the page it landed on started (seconds since the epoch), by that
  // page's own clock: right after the splash page saw the origin answer.
  double landed_at() { return eval("return performance.timeOrigin / 1000;").get<double>(); }
  // A time of the test's clock on the pages' clock (seconds since the epoch).
  static double page_clock(Clock::time_point t) {
    const auto wall_now = std::chrono::system_clock::now();
    return std::chrono::duration<double>(wall_now.time_since_epoch()).count() -
           seconds(Clock::now() - t);
  }

  // Since the splash page opened, only probes reached the stand-in before the request for the
  // page it landed on; returns how many.
  size_t probes_before_landing(const std::string& href) const {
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
  std::vector<Clock::time_point> probe_times() const {
    std::vector<Clock::time_point> times;
    auto all = server().requests();
    for (size_t i = requests_before_; i < all.size(); ++i) {
      if (all[i].path == "/") times.push_back(all[i].time);
    }
    return times;
  }
  std::optional<Request> wait_probe(size_t n, Millis timeout) const {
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
  // The countdown line: a band below the retry button (in frame coordinates), read on its own,
  // which is quicker than a whole frame.
  std::vector<uint32_t> line_below(const Rect& b) {
    Rect g = area();
    auto& x = session().x();
    Rect s = x.screen();
    const int x0 = std::max(0, g.x) + std::max(0, b.x - 60);
    const int y0 = std::max(0, g.y) + b.y + b.height;
    const int w = std::min(b.width + 120, s.width - x0), h = std::min(40, s.height - y0);
    XImage* img = XGetImage(x.raw(), x.root(), x0, y0, w, h, AllPlanes, ZPixmap);
    if (!img) throw std::runtime_error("cannot read the screen");
    std::vector<uint32_t> band(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int xx = 0; xx < w; ++xx) band[size_t(y) * w + xx] = XGetPixel(img, xx, y) & 0xffffff;
    }
    XDestroyImage(img);
    return band;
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
  ASSERT_TRUE(wait_state([](const Frame& f) { return f.offline(); }, 10s));
  ASSERT_TRUE(session().screenshot(artifact("offline.png")));

  // Probes 2, 3 and 4 come by themselves, then a click on "Try Again" during the 30 s wait.
  for (size_t n = 2; n <= 4; ++n) ASSERT_TRUE(wait_probe(n, 20s + 5s)) << n;
  EXPECT_TRUE(frame().offline());
  std::this_thread::sleep_for(2s);
  auto [bx, by] = retry_button();
  const auto clicked = Clock::now();
  xdotool({"mousemove", std::to_string(bx), std::to_string(by), "click", "1"});
  xdotool({"mousemove", "5", "5"});
  auto fifth = wait_probe(5, 10s);
  ASSERT_TRUE(fifth);
  EXPECT_LT(seconds(fifth->time - clicked), kLate);
  ASSERT_TRUE(wait_probe(6, 30s + 5s));
  server().route("/", Response::html("up again"));
  auto loaded = wait_page_load(30s + 5s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?after=retries");

  EXPECT_EQ(probes_before_landing(start_url()), 7u);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 7u);
  // Each wait starts when the page sees its probe fail, which the server causes after it took
  // the request's time: so the time between two probes is never shorter than the wait. The
  // fourth wait (30 s) was cut short by the click.
  const double waits[] = {5, 10, 20, -1, 30, 30};
  std::string measured;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    const double between = seconds(t[i + 1] - t[i]);
    measured += " " + std::to_string(between);
    if (waits[i] < 0) {
      EXPECT_LT(between, 30) << "the click did not cut the wait short";
      continue;
    }
    EXPECT_GE(between, waits[i]) << "wait after failure " << i + 1;
    EXPECT_LE(between, waits[i] + kLate) << "wait after failure " << i + 1;
  }
  std::printf("waits between probes:%s\n", measured.c_str());
}

// An origin that accepts the request and never answers: "Connecting to Zelvane..." from 2.5 s,
// the offline notice when the probe gives up at 10 s, the next attempt 5 s later.
TEST_F(Splash, AnOriginThatNeverAnswersGoesOfflineAfterTenSeconds) {
  ASSERT_FALSE(start().empty());
  server().route("/", Response::never());
  const double opened = open_splash("to=" + form_encode(start_url() + "?after=silence"));
  auto probe = wait_probe(1, 10s);
  ASSERT_TRUE(probe);
  ASSERT_TRUE(wait_state([](const Frame& f) { return f.loading(); }, 5s));
  auto text = wait_state([](const Frame& f) { return f.status_text_pixels() > 20; }, 10s);
  ASSERT_TRUE(text);
  // The page's timers start after `opened`, and the screen shows what they did after they did
  // it: a line seen before 2.5 s had come early.
  EXPECT_GE(page_clock(*text) - opened, 2.5 - kClockSlack);
  EXPECT_LE(seconds(*text - probe->time), 2.5 + kLate);
  EXPECT_TRUE(frame().loading());
  ASSERT_TRUE(session().screenshot(artifact("loading.png")));

  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 10s + 5s);
  ASSERT_TRUE(offline);
  EXPECT_GE(page_clock(*offline) - opened, 10 - kClockSlack);
  EXPECT_LE(seconds(*offline - probe->time), 10 + kLate);

  server().route("/", Response::html("up again"));
  auto loaded = wait_page_load(5s + 10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?after=silence");
  EXPECT_EQ(probes_before_landing(start_url()), 2u);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 2u);
  // Given up at 10 s, then 5 s offline before the next probe, which found the origin up.
  EXPECT_GE(page_clock(t[1]) - opened, 15 - kClockSlack);
  EXPECT_GE(landed_at() - opened, 15 - kClockSlack);
  EXPECT_LE(seconds(t[1] - t[0]), 15 + kLate);
  EXPECT_LE(seconds(t[1] - *offline), 5 + kLate);
}

// With the service not listening at all (connection refused) the notice comes at once, and the
// next attempt after 5 s.
TEST_F(Splash, AServiceThatIsDownShowsTheNoticeAtOnce) {
  ASSERT_FALSE(start().empty());
  const double opened = open_splash("to=" + form_encode(start_url() + "?back"), 500ms);
  server().stop_listening();
  const auto stopped = Clock::now();
  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 10s);
  server().resume_listening();
  ASSERT_TRUE(offline);
  // At once: not after a probe that hangs would have given up (10 s), although a busy machine
  // may take seconds to load the page.
  EXPECT_LT(seconds(*offline - stopped), 10.0);
  auto loaded = wait_page_load(5s + 10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?back");
  // The refused attempt never reached the service; the retry after 5 s did.
  EXPECT_EQ(probes_before_landing(start_url()), 1u);
  EXPECT_GE(landed_at() - opened, 5 - kClockSlack);
  EXPECT_LE(landed_at() - page_clock(*offline), 5 + kLate);
}

// "offline=1": the notice at once, counting down from 5 s, and the first probe only then.
TEST_F(Splash, OfflineInTheFragmentStartsOfflineWithoutAProbe) {
  ASSERT_FALSE(start().empty());
  const double opened = open_splash("offline=1&to=" + form_encode(start_url() + "?from=offline"));
  auto offline = wait_state([](const Frame& f) { return f.offline(); }, 5s);
  ASSERT_TRUE(offline);

  // The countdown line changes once a second: 5s, 4s, 3s, 2s, 1s, then "Connecting...". Only
  // the line is read, to see each one; a tick that runs late on a busy machine shortens the line
  // after it, which may then go unseen.
  auto button = frame().button();
  ASSERT_TRUE(button);
  std::vector<std::vector<uint32_t>> lines;
  wait_until(
      [&] {
        auto band = line_below(*button);
        if (lines.empty() || lines.back() != band) lines.push_back(band);
        return !probe_times().empty();
      },
      5s + 5s, 20ms);
  auto t = probe_times();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GE(page_clock(t[0]) - opened, 5 - kClockSlack);
  EXPECT_LE(seconds(t[0] - *offline), 5 + kLate);
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 7u);
  auto loaded = wait_page_load(10s);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["href"], start_url() + "?from=offline");
  EXPECT_EQ(probes_before_landing(start_url()), 1u);
  EXPECT_GE(landed_at() - opened, 5 - kClockSlack);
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

  // Primary press and move: the window manager moves the window. It follows the pointer from
  // when it has taken the move over, which a busy machine may delay: small steps until it does,
  // then the measured ones.
  xdotool({"mousemove", px, py, "mousedown", "1"});
  ASSERT_TRUE(wait_until(
      [&] {
        xdotool({"mousemove_relative", "--", "2", "1"});
        Rect now = area();
        return now.x != g.x || now.y != g.y;
      },
      10s, 50ms));
  Rect following = area();
  ASSERT_TRUE(wait_until(
      [&] {
        Rect now = area();
        bool still = now.x == following.x && now.y == following.y;
        following = now;
        return still;
      },
      5s, 200ms));
  for (int i = 0; i < 6; ++i) xdotool({"mousemove_relative", "--", "10", "8"});
  xdotool({"mouseup", "1"});
  Rect moved;
  EXPECT_TRUE(wait_until(
      [&] {
        moved = area();
        return moved.x == following.x + 60 && moved.y == following.y + 48;
      },
      10s))
      << moved.x << "," << moved.y << " from " << following.x << "," << following.y;
  EXPECT_FALSE(maximized());

  // Double click: maximized; again: restored.
  const std::string mx = std::to_string(moved.x + 300), my = std::to_string(moved.y + 16);
  double_click(mx, my);
  EXPECT_TRUE(wait_until([&] { return maximized(); }, 10s));
  std::this_thread::sleep_for(500ms);
  Rect big = area();
  double_click(std::to_string(big.x + 300), std::to_string(big.y + 16));
  EXPECT_TRUE(wait_until([&] { return !maximized(); }, 10s));
}

// The local origin decodes a path's escapes once, and every path that names no asset shows the
// splash page, which then lands on its target: an invalid escape, one that is not UTF-8, and an
// escaped escape that only a second decoding would turn into the name of a font.
TEST_F(Splash, PathsThatNameNoAssetShowTheSplashPage) {
  server().route("/a/*", Response::html(read_file(ZELVANE_E2E_WEBAPP_DIR "/index.html")));
  ASSERT_FALSE(start().empty()) << program().err();
  int n = 0;
  for (const std::string path :
       {"/%zz", "/%E9", "/%", "/a%2541.html", "/fonts/figtree-latin-wght-normal%252ewoff2"}) {
    SCOPED_TRACE(path);
    const std::string target = server().url("/a/" + std::to_string(++n));
    server().clear_reports();
    eval("setTimeout(() => location.replace(" +
         json("zelvane://localhost" + path + "#to=" + form_encode(target)).dump() + "), 0)");
    auto loaded = wait_page_load(15s);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)["href"], target);
  }
}

}  // namespace
}  // namespace zelvane::e2e
