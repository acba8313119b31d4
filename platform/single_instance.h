// Single instance on the session bus: the first process owns a well-known name;
// a later one hands it its arguments and working directory and exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace zelvane::platform {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// The identifier followed by ".SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);
// "/" then the bus name with "." made "/" and then "-" made "_".
std::string single_instance_object_path(std::string_view bus_name);

// Runs on the guard's own thread.
using SecondInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback callback);

}  // namespace zelvane::platform
