#include "tests/e2e/harness/app_test.h"

#include <cctype>
#include <cstdio>

namespace zelvane::e2e {

// Keeps letters, digits and *-._, turns a space into + and every other byte into uppercase %XX: "a
// b/" becomes "a+b%2F".
std::string form_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The command is JSON-quoted through dump; args_js goes in as raw JavaScript.
std::string invoke_snippet(const std::string& command, const std::string& args_js) {
  return "try {\n"
         "  const v = await window.__zelvaneInvoke(" +
         json(command).dump() + ", " + args_js +
         ");\n"
         "  return 'ok ' + JSON.stringify(v);\n"
         "} catch (e) {\n"
         "  return typeof e === 'string' ? 'error ' + e : 'non-string ' + String(e);\n"
         "}";
}

void AppTest::SetUp() {
  // The harness gave this test a fresh HOME, the default routes and no watcher; programs of
  // earlier tests are gone with all their helpers (see Program::kill). The tray registers with
  // the watcher at start.
  session().watcher();
}

void AppTest::TearDown() {
  for (auto& p : programs_) {
    if (p->running()) p->terminate();
  }
  programs_.clear();
}

Program& AppTest::launch(const std::vector<std::string>& args, const Env& extra) {
  programs_.push_back(session().start_zelvane(args, extra));
  return *programs_.back();
}

// On a failed load the failure is recorded with p.err() and "" returned; the test itself goes on.
std::string AppTest::start(const std::vector<std::string>& args, const Env& extra) {
  Program& p = launch(args, extra);
  auto loaded = wait_page_load(30s);
  if (!loaded) {
    ADD_FAILURE() << "the start page did not load: " << p.err();
    return "";
  }
  return page_;
}

std::string AppTest::invoke(const std::string& command, const std::string& args_js) {
  return server().eval(invoke_snippet(command, args_js), 10s, page_).get<std::string>();
}

json AppTest::eval(const std::string& code, Millis timeout) {
  return server().eval(code, timeout, page_);
}

std::optional<json> AppTest::wait_page_load(Millis timeout) {
  auto loaded = server().wait_for_report(
      [this](const json& r) {
        const std::string page = r["page"];
        // Only top-frame loads with a page id not seen before count, so a late report from an
        // earlier page is not taken as the new one.
        return r["type"] == "loaded" && r["top"] == true && page != page_ &&
               !seen_pages_.contains(page);
      },
      timeout);
  if (!loaded) return std::nullopt;
  page_ = (*loaded)["page"];
  seen_pages_.insert(page_);
  return loaded;
}

std::optional<json> AppTest::navigate(const std::string& url, Millis timeout) {
  eval("setTimeout(() => { location.href = " + json(url).dump() + "; }, 0);");
  return wait_page_load(timeout);
}

void AppTest::run(const std::vector<std::string>& argv) {
  auto p = session().spawn(argv);
  auto exit = p->wait_exit(10s);
  // ASSERT_TRUE returns only from run, so the calling test keeps going after the recorded failure.
  ASSERT_TRUE(exit && exit->code == 0) << argv.at(0) << " " << argv.at(1) << ": " << p->err();
}

}  // namespace zelvane::e2e
