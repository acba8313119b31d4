// Downloads in the real program: files from the stand-in service land in the session's Downloads
// folder under free names, the page hears of each finished download, a download cut off mid-body
// reports a failure, and reveal_download reaches the file manager (or the desktop portal) on the
// private bus.
#include <gio/gio.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/e2e/harness/app_test.h"
#include "tests/e2e/harness/page_events.h"
#include "tests/e2e/harness/tray_menu.h"

namespace zelvane::e2e {
namespace {

namespace fs = std::filesystem;

Response attachment(const std::string& disposition, std::string body) {
  return Response{.content_type = "application/octet-stream",
                  .body = std::move(body),
                  .headers = {{"Content-Disposition", disposition}}};
}

class Downloads : public AppTest {
 protected:
  void TearDown() override {
    AppTest::TearDown();
    wait_tray_gone();
  }

  std::string start() {
    if (AppTest::start().empty()) return "";
    // Only downloads: a "window" or "update" event may come between.
    eval(record_events_snippet("download"));
    return page_;
  }
  // A download started by a link interrupts the page's loads, its pending harness poll among
  // them: a snippet handed to that poll is lost, so reads are asked again.
  json ask(const std::string& code) {
    for (int attempt = 1;; ++attempt) {
      try {
        return session().server().eval(code, 4s, page_);
      } catch (const std::exception&) {
        if (attempt == 3) throw;
      }
    }
  }
  std::string invoke(const std::string& command, const std::string& args_js = "{}") {
    return ask(invoke_snippet(command, args_js)).get<std::string>();
  }
  json events() { return ask("return window.__events"); }

  // Follows a link to `path` and waits for the next "download" event; returns its detail.
  std::optional<json> download(const std::string& path) {
    const std::size_t before = events().size();
    eval("const a = document.createElement('a'); a.href = " + json(path).dump() +
         "; document.body.appendChild(a); setTimeout(() => a.click(), 0);");
    json seen;
    if (!wait_until(
            [&] {
              seen = events();
              return seen.size() > before;
            },
            20s, 100ms)) {
      return std::nullopt;
    }
    return json::parse(seen[before].get<std::string>());
  }
};

json download_event(const json& name, bool ok) {
  return json{{"data", {{"name", name}, {"ok", ok}}}, {"kind", "download"}};
}

TEST_F(Downloads, SavedUnderFreeNamesAndRevealed) {
  auto& server = session().server();
  server.route("/files/report.pdf", attachment("attachment; filename=\"report.pdf\"", "%PDF-1"));
  server.route("/files/broken.bin",
               Response{.content_type = "application/octet-stream",
                        .body = std::string(4096, 'x'),
                        .headers = {{"Content-Disposition", "attachment; filename=\"broken.bin\""}},
                        .mode = Response::Mode::cut_mid_body});
  FileManagerService file_manager(session().bus_address());
  ASSERT_FALSE(start().empty());
  EXPECT_EQ(invoke("reveal_download"), "error no_download");

  const std::string dir = session().downloads();
  for (const char* name : {"report.pdf", "report (2).pdf", "report (3).pdf"}) {
    auto event = download("/files/report.pdf");
    ASSERT_TRUE(event) << name;
    EXPECT_EQ(*event, download_event(name, true));
    EXPECT_EQ(read_file(dir + "/" + name), "%PDF-1");
  }
  EXPECT_EQ(invoke("reveal_download"), "ok null");
  ASSERT_TRUE(file_manager.wait_for_call("ShowItems", 5s));
  EXPECT_EQ(file_manager.shown(),
            (std::vector<std::vector<std::string>>{{"file://" + dir + "/report%20(3).pdf"}}));

  // Cut off mid-body: reported as failed; the last good file is still the one revealed.
  auto failed = download("/files/broken.bin");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["data"]["ok"], false);
  EXPECT_EQ(*failed, download_event("broken.bin", false));
  EXPECT_EQ(invoke("reveal_download"), "ok null");
  EXPECT_TRUE(wait_until([&] { return file_manager.shown().size() == 2; }, 5s));
  EXPECT_EQ(file_manager.shown().back(),
            std::vector<std::string>{"file://" + dir + "/report%20(3).pdf"});

  // Deleted since: the error of resolving its path.
  fs::remove(dir + "/report (3).pdf");
  EXPECT_EQ(invoke("reveal_download"), "error No such file or directory");
}

// Whatever name the server suggests, the file is written inside the Downloads folder.
TEST_F(Downloads, HostileNamesStayInTheDownloadsFolder) {
  auto& server = session().server();
  const std::string names[] = {
      "../../escape.txt", "/tmp/escape-abs.txt",          "..",           ".",
      "a/../../b.txt",    std::string(300, 'n') + ".txt", "tab\there.txt"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    server.route(
        "/files/" + std::to_string(i),
        attachment("attachment; filename=\"" + names[i] + "\"", "body" + std::to_string(i)));
  }
  ASSERT_FALSE(start().empty());
  const fs::path dir = session().downloads();
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto event = download("/files/" + std::to_string(i));
    ASSERT_TRUE(event) << names[i];
    EXPECT_EQ((*event)["data"]["ok"], true) << names[i];
  }
  // Every body is in the folder, and nothing anywhere else in HOME or /tmp.
  std::set<std::string> bodies;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_LE(entry.path().filename().string().size(), 255u);
    bodies.insert(read_file(entry.path().string()));
  }
  EXPECT_EQ(bodies.size(), std::size(names));
  EXPECT_FALSE(fs::exists(session().home() + "/escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(session().dir()) / "escape.txt"));
  EXPECT_FALSE(fs::exists("/tmp/escape-abs.txt"));
  EXPECT_FALSE(fs::exists(session().home() + "/b.txt"));
}

// Without a Downloads folder in the user-dirs settings, the file goes where the web view offered
// (the home folder).
TEST_F(Downloads, WithoutADownloadsFolderTheOfferedFolder) {
  write_file(session().config_home() + "/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Music\"\n");
  session().server().route("/files/a.txt", attachment("attachment; filename=\"a.txt\"", "A"));
  write_file(session().home() + "/a.txt", "taken");
  ASSERT_FALSE(start().empty());
  auto event = download("/files/a.txt");
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, download_event("a (2).txt", true));
  EXPECT_EQ(read_file(session().home() + "/a (2).txt"), "A");
}

// Started together, downloads of one name each get a name of their own: a name chosen for a
// download still in progress is taken until it ends.
TEST_F(Downloads, DownloadsOfOneNameAtOnceKeepEveryFile) {
  auto& server = session().server();
  for (const char* which : {"1", "2", "3"}) {
    Response r = attachment("attachment; filename=\"same.txt\"", std::string("body ") + which);
    r.mode = Response::Mode::slow_body;  // all three are in progress together
    server.route(std::string("/files/same-") + which, r);
  }
  ASSERT_FALSE(start().empty());
  eval(
      "for (const which of ['1', '2', '3']) {"
      "  const f = document.createElement('iframe'); f.src = '/files/same-' + which;"
      "  document.body.appendChild(f); }");
  json seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen = events();
        return seen.size() >= 3;
      },
      20s, 100ms));
  std::multiset<std::string> names, bodies;
  for (const json& text : seen) {
    const json event = json::parse(text.get<std::string>());
    EXPECT_EQ(event["data"]["ok"], true) << event.dump();
    names.insert(event["data"]["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"same.txt", "same (2).txt", "same (3).txt"}));
  for (const auto& entry : fs::directory_iterator(session().downloads())) {
    bodies.insert(read_file(entry.path().string()));
  }
  EXPECT_EQ(bodies, (std::multiset<std::string>{"body 1", "body 2", "body 3"}));
  EXPECT_EQ(invoke("reveal_download"), "error no file manager is available");
}

// gzip of `text`.
std::string gzip(const std::string& text) {
  GZlibCompressor* compressor = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
  std::string out(text.size() + 1024, '\0');
  gsize read = 0, written = 0;
  const GConverterResult result =
      g_converter_convert(G_CONVERTER(compressor), text.data(), text.size(), out.data(), out.size(),
                          G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(compressor);
  EXPECT_EQ(result, G_CONVERTER_FINISHED);
  out.resize(written);
  return out;
}

// The length the web view received is the decoded one: a coded body is complete although it
// is not as long as its Content-Length; an uncoded one cut short is a failure. A coded body's
// end cannot be measured: what it decoded is kept and reported as the web view reports it.
TEST_F(Downloads, ACompressedDownloadIsComplete) {
  auto& server = session().server();
  // Random bytes: gzip makes them longer, so the decoded body is shorter than it declares.
  std::string body(6000, '\0');
  unsigned seed = 7;
  for (char& c : body) c = char((seed = seed * 1103515245 + 12345) >> 16);
  const std::string coded = gzip(body);
  ASSERT_GT(coded.size(), body.size());
  struct Case {
    std::string name;
    Response::Mode mode;
    std::optional<bool> ok;  // none: as the web view reports it
    bool gzip;
  };
  const Case cases[] = {
      {"plain.bin", Response::Mode::answer, true, false},
      {"coded.bin", Response::Mode::answer, true, true},
      {"plain-cut.bin", Response::Mode::cut_mid_body, false, false},
      {"coded-cut.bin", Response::Mode::cut_mid_body, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Response r =
        attachment("attachment; filename=\"" + c.name + "\"",
                   c.mode == Response::Mode::answer ? (c.gzip ? coded : body)
                                                    : (c.gzip ? coded : body).substr(0, 3000));
    if (c.gzip) r.headers.emplace_back("Content-Encoding", "gzip");
    r.mode = c.mode;
    server.route("/files/" + c.name, r);
  }
  ASSERT_FALSE(start().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = download("/files/" + c.name);
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["data"]["name"], c.name);
    if (c.ok) {
      EXPECT_EQ((*event)["data"]["ok"], *c.ok);
    }
    const std::string saved = read_file(session().downloads() + "/" + c.name);
    if (c.mode == Response::Mode::answer) {
      EXPECT_TRUE(saved == body) << saved.size() << " bytes";
    } else {
      EXPECT_TRUE(body.rfind(saved, 0) == 0) << saved.size() << " bytes, not the body's start";
    }
  }
}

// No file manager on the bus: the desktop portal gets the file as a descriptor; with neither, an
// error text.
TEST_F(Downloads, RevealFallsBackToThePortal) {
  session().server().route("/files/r.txt", attachment("attachment; filename=\"r.txt\"", "R"));
  ASSERT_FALSE(start().empty());
  ASSERT_TRUE(download("/files/r.txt"));
  EXPECT_EQ(invoke("reveal_download"), "error no file manager is available");
  OpenUriPortal portal(session().bus_address());
  EXPECT_EQ(invoke("reveal_download"), "ok null");
  EXPECT_EQ(portal.opened_directories(),
            std::vector<std::string>{session().downloads() + "/r.txt"});
}

// A file manager that runs and refuses every call.
class RefusingFileManager : public DbusService {
 public:
  explicit RefusingFileManager(const std::string& bus_address) : DbusService(bus_address) {
    export_object("/org/freedesktop/FileManager1", R"(<node>
      <interface name="org.freedesktop.FileManager1">
        <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      </interface></node>)");
    own_name("org.freedesktop.FileManager1");
  }

 protected:
  void on_call(const DbusCall&, GDBusMethodInvocation* inv) override {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                               "not today");
  }
};

// A file manager that is installed but fails to start is no file manager: the portal shows the
// file. One that runs and refuses is answered with its own error.
TEST_F(Downloads, RevealWhenTheFileManagerCannotStart) {
  session().server().route("/files/r.txt", attachment("attachment; filename=\"r.txt\"", "R"));
  const std::string service = session().bus_service_dir() + "/org.freedesktop.FileManager1.service";
  session().install_bus_service("org.freedesktop.FileManager1", "/bin/false");
  struct Uninstall {
    std::string file;
    ~Uninstall() { fs::remove(file); }
  } uninstall{service};
  ASSERT_FALSE(start().empty());
  ASSERT_TRUE(download("/files/r.txt"));
  {
    OpenUriPortal portal(session().bus_address());
    EXPECT_EQ(invoke("reveal_download"), "ok null");
    EXPECT_EQ(portal.opened_directories(),
              std::vector<std::string>{session().downloads() + "/r.txt"});
  }
  EXPECT_EQ(invoke("reveal_download"), "error no file manager is available");
  fs::remove(service);
  RefusingFileManager refusing(session().bus_address());
  EXPECT_EQ(invoke("reveal_download"),
            "error GDBus.Error:org.freedesktop.DBus.Error.AccessDenied: not today");
}

}  // namespace
}  // namespace zelvane::e2e
