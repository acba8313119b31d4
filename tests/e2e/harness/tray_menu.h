// The program's tray as the desktop's panel sees it: the StatusNotifierItem's properties and its
// dbusmenu, read and clicked over the session bus.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness/dbus_service.h"

namespace zelvane::e2e {

// A property of the tray's StatusNotifierItem, as text ("" when it is not a string or path).
std::string item_property(const StatusNotifierWatcher::Item& item, const char* property);

// The menu's items, depth first: label (or "-" for a separator) and id, in order.
std::vector<std::pair<std::string, int>> tray_menu(const StatusNotifierWatcher::Item& item);
std::vector<std::string> tray_labels(const StatusNotifierWatcher::Item& item);

// Clicks the item with this label. The program may end before it answers the click.
void click_tray_item(const StatusNotifierWatcher::Item& item, const std::string& label);

// Waits until no tray is registered, so the next test's program registers afresh.
void wait_tray_gone();

}  // namespace zelvane::e2e
