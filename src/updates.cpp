/*
 * Carries an update from check to install. run_update_check builds an updater from the "updater"
 * plugin settings, queries it and downloads a newer release into the Updates state as pending. It
 * reports each step through set_update_status, which stores the status and sends it to the page.
 * The atomic checking flag and the pending update, both in Updates, allow one check at a time and
 * stop new checks once a download waits. restart_to_update takes the pending update, installs it
 * and restarts the app.
 */
#include "src/updates.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <thread>
#include <utility>

#include "context/app_context.h"
#include "context/build_settings.h"
#include "context/semver.h"
#include "platform/task_runner.h"
#include "src/json_text.h"
#include "src/tray.h"
#include "src/window_events.h"

namespace zelvane {
namespace {

// Merges the lambdas passed to std::visit into one callable whose operator() overloads cover every
// UpdateStatus alternative; the deduction guide lets Overloaded{...} infer the lambda types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An empty optional becomes the JSON literal null, not an empty string.
std::string optional_text_json(const std::optional<std::string>& text) {
  return text ? json_string_text(*text) : "null";
}

}  // namespace

// Each alternative writes its object by hand with status first; strings pass through
// json_string_text for quoting, and a missing percent or notes becomes null.
std::string update_status_to_json(const UpdateStatus& status) {
  return std::visit(
      Overloaded{
          [](const UpdateIdle&) -> std::string { return R"({"status":"idle"})"; },
          [](const UpdateChecking&) -> std::string { return R"({"status":"checking"})"; },
          [](const UpdateDownloading& s) -> std::string {
            return R"({"status":"downloading","version":)" + json_string_text(s.version) +
                   ",\"percent\":" + (s.percent ? std::to_string(*s.percent) : "null") + "}";
          },
          [](const UpdateReady& s) -> std::string {
            return R"({"status":"ready","version":)" + json_string_text(s.version) +
                   ",\"notes\":" + optional_text_json(s.notes) + "}";
          },
          [](const UpdateUpToDate&) -> std::string { return R"({"status":"upToDate"})"; },
          [](const UpdateError& s) -> std::string {
            return R"({"status":"error","message":)" + json_string_text(s.message) + "}";
          },
      },
      status);
}

EventData update_status_event_data(const UpdateStatus& status) {
  EventData data = EventData::object();
  std::visit(Overloaded{
                 [&](const UpdateIdle&) { data["status"] = "idle"; },
                 [&](const UpdateChecking&) { data["status"] = "checking"; },
                 [&](const UpdateDownloading& s) {
                   data["status"] = "downloading";
                   data["version"] = s.version;
                   data["percent"] = s.percent ? EventData(*s.percent) : EventData(nullptr);
                 },
                 [&](const UpdateReady& s) {
                   data["status"] = "ready";
                   data["version"] = s.version;
                   data["notes"] = s.notes ? EventData(*s.notes) : EventData(nullptr);
                 },
                 [&](const UpdateUpToDate&) { data["status"] = "upToDate"; },
                 [&](const UpdateError& s) {
                   data["status"] = "error";
                   data["message"] = s.message;
                 },
             },
             status);
  return data;
}

UpdateStatus update_status_snapshot(const Updates& updates) {
  return updates.status().value_or(UpdateIdle{});
}

bool has_pending_update(const Updates& updates) { return updates.has_pending(); }

// The status is stored first, then sent; if building the event data throws, the page still gets an
// "update" event, with null data.
void set_update_status(platform::App& app, const UpdateStatus& status) {
  app.state<Updates>().set_status(status);
  EventData data;
  try {
    data = update_status_event_data(status);
  } catch (...) {
    data = nullptr;
  }
  emit_page_event(app, "update", data);
}

std::optional<std::uint8_t> DownloadProgress::on_chunk(std::size_t length,
                                                       std::optional<std::uint64_t> total) {
  // received_ grows even while total is unknown, so a later chunk that knows the total reports the
  // true share.
  received_ += length;
  if (!total || *total == 0) return std::nullopt;
  // Example: total 1000 and 237 received gives 23, not reported; 250 received gives 25, reported;
  // a next chunk still at 25 is dropped through last_. Bytes beyond total are capped at 100.
  const std::uint64_t percent = std::min<std::uint64_t>(received_ * 100 / *total, 100);
  if (percent % 5 != 0 || (last_ && *last_ == percent)) return std::nullopt;
  last_ = std::uint8_t(percent);
  return last_;
}

// Fails only when the "updater" plugin settings are missing or not an object; endpoints that are
// not strings are skipped, and a missing pubkey leaves the config's default.
platform::Result<platform::Updater> build_updater(platform::App& app) {
  const auto& ctx = app.state<context::AppContext>();
  platform::UpdaterConfig config;
  const nlohmann::json* settings = ctx.config.plugin_config("updater");
  if (settings == nullptr || !settings->is_object()) {
    return platform::Result<platform::Updater>::failure("the updater is not configured");
  }
  if (auto it = settings->find("endpoints"); it != settings->end() && it->is_array()) {
    for (const auto& endpoint : *it) {
      if (endpoint.is_string()) config.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  if (auto it = settings->find("pubkey"); it != settings->end() && it->is_string()) {
    config.pubkey = it->get<std::string>();
  }
  config.package_type = std::string(build_settings::package_type());
  config.deadline = app.state<Updates>().deadline;
  const context::SemVer current = ctx.package_info.version;
  // The running version is copied into the comparator; text that does not parse yields nullopt,
  // and only a strictly greater version counts as newer.
  config.is_newer = [current](std::string_view text) -> std::optional<bool> {
    auto version = context::parse_semver(text);
    if (!version) return std::nullopt;
    return std::is_gt(context::compare(*version, current));
  };
  return platform::Updater::build(std::move(config));
}

namespace {

// A check after its first status: each way out clears checking with release(),
// and all but a ready update also set their status with end().
void check_once(platform::App& app, Updates& updates, const std::function<void()>& release,
                const std::function<void(const UpdateStatus&)>& end) {
  auto updater = build_updater(app);
  if (!updater) return end(UpdateError{updater.error()});
  auto found = updater->query();
  if (!found) return end(UpdateError{found.error()});
  if (!*found) return end(UpdateUpToDate{});

  platform::Update& update = **found;
  // version is copied because update is moved into the pending state below, and every progress
  // status needs the same text.
  const std::string version = update.version();
  set_update_status(app, UpdateDownloading{version, std::nullopt});
  DownloadProgress progress;
  auto bytes = update.download(
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto percent = progress.on_chunk(length, total)) {
          set_update_status(app, UpdateDownloading{version, percent});
        }
      },
      [] {});
  if (!bytes) return end(UpdateError{bytes.error()});

  // Notes are read before update is moved away. release() runs before the update is stored, so
  // from then on the handlers in run_update_check keep the status set here.
  std::optional<std::string> notes = update.notes();
  release();
  updates.set_pending(PendingUpdate{std::move(update), std::move(*bytes)});
  set_update_status(app, UpdateReady{version, std::move(notes)});
  // The tray menu is rebuilt after the pending update is stored, so it is built from the new
  // state; a missing tray or menu is skipped and set_menu's result ignored.
  if (auto tray = app.tray_by_id(std::string(kTrayId))) {
    if (auto menu = build_tray_menu(app)) (void)tray->set_menu(*menu);
  }
}

}  // namespace

void run_update_check(platform::App& app) {
  auto& updates = app.state<Updates>();
  if (has_pending_update(updates)) return;
  // exchange returns the previous value, so a caller finding checking already true leaves the
  // running check alone.
  if (updates.checking.exchange(true)) return;
  // Whatever throws, the check ends with an error and checking cleared, so
  // later checks still run.
  bool released = false;
  // released tells the handlers below whether an exit path has already cleared checking and set a
  // status.
  auto release = [&] {
    released = true;
    updates.checking = false;
  };
  auto end = [&](const UpdateStatus& status) {
    release();
    set_update_status(app, status);
  };
  try {
    set_update_status(app, UpdateChecking{});
    check_once(app, updates, release, end);
  } catch (const std::bad_alloc&) {
    if (!released) end(UpdateError{"not enough memory for the update check"});
  } catch (const std::exception& e) {
    if (!released) end(UpdateError{e.what()});
  }
}

void spawn_update_check(platform::App& app) {
  // The task captures app by reference, so app must outlive the check.
  platform::TaskRunner::shared().spawn([&app] { run_update_check(app); });
}

void run_update_schedule(const std::function<void(std::chrono::seconds)>& sleep,
                         const std::function<void()>& check) {
  // With the header's constants: a first check about 10 seconds after start, then one every 14400
  // seconds counted from the end of each check.
  sleep(kFirstCheckDelay);
  for (;;) {
    check();
    sleep(kCheckInterval);
  }
}

void update_thread_main(platform::App* app) {
  run_update_schedule(
      [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); },
      [app] { platform::TaskRunner::shared().run_blocking([app] { run_update_check(*app); }); });
}

platform::Status restart_to_update(platform::App& app) {
  auto& updates = app.state<Updates>();
  std::optional<PendingUpdate> pending = updates.take_pending();
  if (!pending) return platform::Status::failure("no_update");
  platform::Status installed = pending->update.install(pending->bytes);
  if (installed) platform::restart_app(app, build_settings::package_type());
  // The update goes back into the pending slot whatever install returned, so has_pending_update
  // stays true and a later call can retry.
  updates.set_pending(std::move(*pending));
  return installed;
}

}  // namespace zelvane
