// The program's events to the page ("quarnel:desktop"), as the page hears them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelvane::e2e {

// Code for a page that keeps each event it hears from now on in window.__events as the JSON
// text of its detail (so the order of its keys shows); only those of `kind` when one is given.
inline std::string record_events_snippet(const std::string& kind = "") {
  const std::string keep = "window.__events.push(JSON.stringify(e.detail));";
  return "window.__events = [];\n"
         "addEventListener('quarnel:desktop', (e) => {\n  " +
         (kind.empty() ? keep
                       : "if (e.detail.kind === " + nlohmann::json(kind).dump() + ") " + keep) +
         "\n});";
}

}  // namespace zelvane::e2e
