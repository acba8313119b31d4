// The page-event channel: native events reach the service's pages as the DOM
// custom event "quarnel:desktop".
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvane {

inline constexpr std::string_view kPageEventType = "quarnel:desktop";

// Event data is generic JSON: nlohmann's default object keeps keys sorted, so
// every level is written in ascending key order.
using EventData = nlohmann::json;

struct WindowStatus {
  bool maximized = false;
  bool focused = true;

  bool operator==(const WindowStatus&) const = default;
};

// A status from the two window queries; a failed query (nullopt) reads as
// not maximized and focused.
WindowStatus window_status_from(std::optional<bool> maximized, std::optional<bool> focused);

// The data of a "window" event (sorted: "focused" before "maximized").
EventData window_status_event_data(const WindowStatus& status);
// The reply of window_control, in declared order: "maximized" then "focused".
std::string window_status_reply_json(const WindowStatus& status);

// The compact detail object {"data":...,"kind":...}, keys sorted at every level.
std::string page_event_detail(std::string_view kind, const EventData& data);

// The script evaluated in the page. The detail is a JS object literal; U+2028,
// U+2029 and "</" are escaped so that no text can end the literal or a script
// element around it.
std::string page_event_script(std::string_view kind, const EventData& data);

// Events go only to the service's own pages: the current URL of window
// "main" must parse and be in-app. The origin a document must have to receive
// an event while the web view shows current_url: that URL's own; nothing when
// no event is delivered.
std::optional<std::string> page_event_origin(std::string_view current_url);
std::optional<std::string> page_event_origin(std::string_view current_url,
                                             std::string_view base_text);

// The maximized state of window "main" as last seen by a resize; false at start.
extern std::atomic<bool> last_maximized;

// Swaps `maximized` into `last_maximized`; true when it differs from before.
bool maximized_changed(bool maximized);

}  // namespace zelvane
