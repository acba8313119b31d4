// The base of every test that runs the program: each test starts from a fresh HOME, the
// stand-in's default routes and no program left from an earlier test, and every program it
// starts is stopped when it ends. The helpers are named after what a user does.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/harness/harness.h"

namespace zelvane::e2e {

// The service's start page, where the program lands.
inline constexpr char kStartPage[] = "/channels/@me";

// A snippet that calls the invoke function and answers "ok <JSON of the value>" or
// "error <text>"; an error that is not a string is marked as such.
std::string invoke_snippet(const std::string& command, const std::string& args_js);

// application/x-www-form-urlencoded, as the program writes its splash fragment.
std::string form_encode(const std::string& text);

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static StandInServer& server() { return session().server(); }

  // Starts the program and returns at once.
  Program& launch(const std::vector<std::string>& args = {}, const Env& extra = {});
  // Starts the program and waits until its first page of the service has loaded; returns that
  // page's id, or "" after reporting the failure.
  std::string start(const std::vector<std::string>& args = {}, const Env& extra = {});
  // The program started last.
  Program& program() { return *programs_.back(); }

  // Calls a command from the current page: "ok <JSON>", "error <text>" or "non-string <text>".
  std::string invoke(const std::string& command, const std::string& args_js = "{}");
  // Runs code in the current page (see StandInServer::eval).
  json eval(const std::string& code, Millis timeout = 10s);
  // The next top-frame page load not seen before; it becomes the current page.
  std::optional<json> wait_page_load(Millis timeout = 20s);
  bool wait_reload(Millis timeout = 20s) { return wait_page_load(timeout).has_value(); }
  // Navigates the current page to url (in a task of its own, so the snippet still answers) and
  // waits for that page.
  std::optional<json> navigate(const std::string& url, Millis timeout = 20s);

  // The program's mapped window "Zelvane".
  static std::optional<XWindow> main_window(Millis timeout = 20s) {
    return session().x().wait_mapped_window("Zelvane", timeout);
  }
  // Runs a program of the session (xdotool, xmodmap, ...) and expects it to succeed.
  static void run(const std::vector<std::string>& argv);

  std::string page_;  // the current page's id
  std::vector<std::unique_ptr<Program>> programs_;

 private:
  std::set<std::string> seen_pages_;
};

}  // namespace zelvane::e2e
