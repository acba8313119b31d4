#include "src/updates.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelvane {
namespace {

std::vector<int> reported(const std::vector<std::size_t>& chunks,
                          std::optional<std::uint64_t> total) {
  DownloadProgress progress;
  std::vector<int> out;
  for (std::size_t n : chunks) {
    if (auto p = progress.on_chunk(n, total)) out.push_back(*p);
  }
  return out;
}

TEST(DownloadProgress, ReportsWholeMultiplesOfFiveOnce) {
  EXPECT_EQ(reported({300, 300, 300, 100}, 1000), (std::vector<int>{30, 60, 90, 100}));
  EXPECT_EQ(reported({333, 333, 334}, 1000), (std::vector<int>{100}));
  EXPECT_EQ(reported({300, 700}, std::nullopt), (std::vector<int>{}));
  EXPECT_EQ(reported({300, 700}, 0), (std::vector<int>{}));
  EXPECT_EQ(reported({1, 1, 49, 949}, 1000), (std::vector<int>{0, 5, 100}));
  // More than announced still caps at 100, reported once.
  EXPECT_EQ(reported({1000, 10}, 1000), (std::vector<int>{100}));
}

TEST(UpdateStatus, JsonFormAndEventData) {
  struct Case {
    UpdateStatus status;
    const char* reply;
    const char* event;
  } cases[] = {
      {UpdateIdle{}, R"({"status":"idle"})", R"({"status":"idle"})"},
      {UpdateChecking{}, R"({"status":"checking"})", R"({"status":"checking"})"},
      {UpdateDownloading{"1.5.0", std::nullopt},
       R"({"status":"downloading","version":"1.5.0","percent":null})",
       R"({"percent":null,"status":"downloading","version":"1.5.0"})"},
      {UpdateDownloading{"1.5.0", 35}, R"({"status":"downloading","version":"1.5.0","percent":35})",
       R"({"percent":35,"status":"downloading","version":"1.5.0"})"},
      {UpdateReady{"1.5.0", "Fixes"}, R"({"status":"ready","version":"1.5.0","notes":"Fixes"})",
       R"({"notes":"Fixes","status":"ready","version":"1.5.0"})"},
      {UpdateReady{"1.5.0", std::nullopt}, R"({"status":"ready","version":"1.5.0","notes":null})",
       R"({"notes":null,"status":"ready","version":"1.5.0"})"},
      {UpdateUpToDate{}, R"({"status":"upToDate"})", R"({"status":"upToDate"})"},
      {UpdateError{"bad \"x\"\nline"}, R"({"status":"error","message":"bad \"x\"\nline"})",
       R"({"message":"bad \"x\"\nline","status":"error"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_status_to_json(c.status), c.reply);
    EXPECT_EQ(update_status_event_data(c.status).dump(), c.event);
  }
}

TEST(Updates, UnsetStatusReadsIdleAndPendingIsTakenOnce) {
  Updates updates;
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus(UpdateIdle{}));
  updates.set_status(UpdateUpToDate{});
  EXPECT_EQ(update_status_snapshot(updates), UpdateStatus(UpdateUpToDate{}));
  EXPECT_FALSE(has_pending_update(updates));
  platform::PackageBytes bytes;
  ASSERT_TRUE(bytes.reserve(3));
  bytes.grow(3);
  updates.set_pending(PendingUpdate{platform::Update(), std::move(bytes)});
  EXPECT_TRUE(has_pending_update(updates));
  EXPECT_EQ(updates.take_pending()->bytes.size(), 3u);
  EXPECT_FALSE(updates.take_pending());
}

TEST(UpdateSchedule, FirstAfterTenSecondsThenFourHoursAfterEachCheck) {
  struct Stop {};
  std::vector<std::string> log;
  auto sleep = [&](std::chrono::seconds s) {
    log.push_back("sleep " + std::to_string(s.count()));
    if (log.size() >= 6) throw Stop{};
  };
  auto check = [&] { log.emplace_back("check"); };
  EXPECT_THROW(run_update_schedule(sleep, check), Stop);
  EXPECT_EQ(log, (std::vector<std::string>{"sleep 10", "check", "sleep 14400", "check",
                                           "sleep 14400", "check", "sleep 14400"}));
}

}  // namespace
}  // namespace zelvane
