/*
 * Reads and drives the program's tray over the session bus, as a desktop panel would.
 * item_property reads a StatusNotifierItem property through org.freedesktop.DBus.Properties.
 * tray_menu follows the Menu property's object path to dbusmenu's GetLayout and flattens the
 * returned tree. click_tray_item finds a label in that list and sends that item's id a "clicked"
 * Event. Every call uses session().bus() with a 5 s timeout.
 */
#include "tests/e2e/harness/tray_menu.h"

#include <stdexcept>

#include "tests/e2e/harness/session.h"
#include "tests/e2e/harness/wait.h"

namespace zelvane::e2e {
namespace {

// Blocks for the reply and returns it owned by the caller, who must unref it; a failed call throws
// with the method's name and the bus error's message.
GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
               const std::string& method, GVariant* args, const GVariantType* reply) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(session().bus(), name.c_str(), path.c_str(),
                                            iface.c_str(), method.c_str(), args, reply,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    std::string message = err->message;
    g_error_free(err);
    throw std::runtime_error(method + ": " + message);
  }
  return r;
}

// Depth first, with a stack of the child lists being walked rather than recursion.
void collect_items(GVariant* root, std::vector<std::pair<std::string, int>>& out) {
  // Child 2 of a layout node (ia{sv}av) is its array of children; the iterator holds its own
  // reference, so the array can be released at once.
  auto children_of = [](GVariant* node) {
    GVariant* children = g_variant_get_child_value(node, 2);
    GVariantIter* iter = g_variant_iter_new(children);
    g_variant_unref(children);
    return iter;
  };
  std::vector<GVariantIter*> stack{children_of(root)};
  while (!stack.empty()) {
    GVariant* child = g_variant_iter_next_value(stack.back());
    if (!child) {
      g_variant_iter_free(stack.back());
      stack.pop_back();
      continue;
    }
    // Each child is boxed in a variant; unwrapping it gives the (ia{sv}av) node.
    GVariant* item = g_variant_get_variant(child);
    gint32 id = 0;
    g_variant_get_child(item, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(item, 1);
    const gchar* label = nullptr;
    const gchar* type = nullptr;
    // A node with neither separator type nor label adds no entry, but its children are still
    // walked.
    if (g_variant_lookup(props, "type", "&s", &type) && g_strcmp0(type, "separator") == 0) {
      out.emplace_back("-", id);
    } else if (g_variant_lookup(props, "label", "&s", &label)) {
      out.emplace_back(label, id);
    }
    // The node's children go on top of the stack, so they are listed before its later siblings:
    // root children A(with child B) and C give A, B, C.
    stack.push_back(children_of(item));
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(child);
  }
}

}  // namespace

std::string item_property(const StatusNotifierWatcher::Item& item, const char* property) {
  GVariant* r =
      call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // Menu is an object path, so this branch is what lets tray_menu use the result as a path.
  std::string text = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(v, nullptr)
                         : "";
  g_variant_unref(v);
  g_variant_unref(r);
  return text;
}

std::vector<std::pair<std::string, int>> tray_menu(const StatusNotifierWatcher::Item& item) {
  const std::string menu = item_property(item, "Menu");
  GVariant* r = call(item.bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     G_VARIANT_TYPE("(u(ia{sv}av))"));
  GVariant* root = g_variant_get_child_value(r, 1);
  std::vector<std::pair<std::string, int>> items;
  collect_items(root, items);
  g_variant_unref(root);
  g_variant_unref(r);
  return items;
}

std::vector<std::string> tray_labels(const StatusNotifierWatcher::Item& item) {
  std::vector<std::string> labels;
  for (auto& [label, id] : tray_menu(item)) labels.push_back(label);
  return labels;
}

void click_tray_item(const StatusNotifierWatcher::Item& item, const std::string& label) {
  const std::string menu = item_property(item, "Menu");
  for (const auto& [text, id] : tray_menu(item)) {
    // The first entry with the label is clicked; later duplicates are never reached.
    if (text != label) continue;
    GVariant* r = g_dbus_connection_call_sync(
        session().bus(), item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) g_variant_unref(r);
    return;
  }
  throw std::runtime_error("no tray item " + label);
}

void wait_tray_gone() {
  // Polls the watcher's item list every 10 ms, for at most 5 s.
  wait_until([] { return session().watcher().items().empty(); }, 5s);
}

}  // namespace zelvane::e2e
