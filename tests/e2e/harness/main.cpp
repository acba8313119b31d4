// main() of every end-to-end test program: one session for the group, a screenshot at each test's
// first failure, and every child killed however the program ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "tests/e2e/harness/session.h"

namespace zelvane::e2e {
namespace {

std::string g_group = "e2e";

class SessionEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    try {
      session().start();
    } catch (const std::exception& e) {
      session().keep_dir = true;
      GTEST_FAIL() << "the test session did not start: " << e.what();
    }
  }
  void TearDown() override {
    if (!testing::UnitTest::GetInstance()->Passed()) session().keep_dir = true;
    session().stop();
  }
};

class FailureListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo& info) override {
    shot_taken_ = false;
    // Kept here: UnitTest's own accessors are locked while a result is reported.
    current_ = std::string(info.test_suite_name()) + "." + info.name();
    if (session().display().empty()) return;
    // Each test starts from a fresh HOME, the default routes, empty logs, a watcher that has
    // seen no tray item and a bus that has started no service.
    session().stop_bus_services();
    session().reset_home();
    session().server().reset();
    session().clear_xdg_open_calls();
    session().stop_watcher();
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed() || shot_taken_ || session().display().empty()) return;
    if (current_.empty()) return;
    shot_taken_ = true;
    std::string path =
        std::string(ZELVANE_E2E_ARTIFACTS_DIR) + "/" + g_group + "/" + current_ + ".png";
    if (session().screenshot(path)) {
      std::printf("e2e: screenshot of the failure: %s\n", path.c_str());
    } else {
      std::printf("e2e: screenshot failed: %s\n", path.c_str());
    }
  }
  void OnTestEnd(const testing::TestInfo&) override { current_.clear(); }
  bool shot_taken_ = false;
  std::string current_;
};

}  // namespace
}  // namespace zelvane::e2e

int main(int argc, char** argv) {
  using namespace zelvane::e2e;
  testing::InitGoogleTest(&argc, argv);
  install_child_cleanup();
  Session::set_program_path(ZELVANE_E2E_PROGRAM);
  g_group = std::filesystem::path(argv[0]).filename().string();
  testing::AddGlobalTestEnvironment(new SessionEnvironment);
  testing::UnitTest::GetInstance()->listeners().Append(new FailureListener);
  return RUN_ALL_TESTS();
}
