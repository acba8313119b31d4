/*
 * Builds the page-event channel. Event data is wrapped as a sorted {"data","kind"} detail, escaped
 * for script text, and placed in a script that dispatches the "quarnel:desktop" custom event on
 * the page's window. page_event_origin gives the origin a receiving document must have, and
 * nothing when the shown URL does not parse or is not in-app. Window status values convert to
 * event data or to an ordered reply. last_maximized holds the last maximized state so that only
 * changes are reported.
 */
#include "src/page_events.h"

#include "platform/url/url.h"
#include "src/json_text.h"
#include "src/service_urls.h"

namespace zelvane {

// Atomic because resize events and commands may touch it from different threads.
std::atomic<bool> last_maximized{false};

WindowStatus window_status_from(std::optional<bool> maximized, std::optional<bool> focused) {
  // A failed maximized query reads as false and a failed focus query as true.
  return WindowStatus{maximized.value_or(false), focused.value_or(true)};
}

EventData window_status_event_data(const WindowStatus& status) {
  return EventData{{"maximized", status.maximized}, {"focused", status.focused}};
}

// Written by hand because EventData would sort "focused" before "maximized".
std::string window_status_reply_json(const WindowStatus& status) {
  std::string text = "{\"maximized\":";
  text += status.maximized ? "true" : "false";
  text += ",\"focused\":";
  text += status.focused ? "true" : "false";
  text += '}';
  return text;
}

std::string page_event_detail(std::string_view kind, const EventData& data) {
  const EventData detail{{"kind", std::string(kind)}, {"data", data}};
  // Invalid UTF-8 in strings becomes U+FFFD instead of making dump throw.
  return detail.dump(-1, ' ', false, EventData::error_handler_t::replace);
}

std::string page_event_script(std::string_view kind, const EventData& data) {
  const std::string detail = page_event_detail(kind, data);
  // These sequences occur only inside string values, where the escaped forms
  // read back as the same characters.
  std::string safe;
  safe.reserve(detail.size());
  for (std::size_t i = 0; i < detail.size(); ++i) {
    if (detail.compare(i, 3, "\xE2\x80\xA8") == 0) {
      safe += "\\u2028";
      i += 2;
    } else if (detail.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += "\\u2029";
      i += 2;
    } else if (detail.compare(i, 2, "</") == 0) {
      safe += "<\\/";
      i += 1;
    } else {
      safe += detail[i];
    }
  }
  std::string script = "window.dispatchEvent(new CustomEvent(";
  // The event type is written as a quoted JSON string literal.
  script += json_string_text(kPageEventType);
  script += ",{detail:";
  script += safe;
  script += "}));";
  return script;
}

namespace {

std::optional<std::string> in_app_origin(const std::optional<url::Url>& url, bool in_app) {
  if (!url || !in_app) return std::nullopt;
  std::string origin = url->origin();
  // URLs with an opaque origin serialize as "null"; they get no events.
  if (origin == "null") return std::nullopt;
  return origin;
}

}  // namespace

std::optional<std::string> page_event_origin(std::string_view current_url) {
  std::optional<url::Url> url = url::parse(current_url);
  return in_app_origin(url, url && is_in_app_url(*url));
}

std::optional<std::string> page_event_origin(std::string_view current_url,
                                             std::string_view base_text) {
  std::optional<url::Url> url = url::parse(current_url);
  return in_app_origin(url, url && is_in_app_url(*url, base_text));
}

// With exchange each change is seen exactly once: false then true reports true, and true again
// reports false.
bool maximized_changed(bool maximized) { return last_maximized.exchange(maximized) != maximized; }

}  // namespace zelvane
