/*
 * Finds per-user directories from XDG environment variables, falling back to the home directory or
 * GLib's settings. It also creates a private runtime directory and, after creating it, checks that
 * it is a real directory owned by this user, tightening its mode to 0700.
 */
#include "platform/paths.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zelvane::platform {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* value = std::getenv(name);
  // Unset, empty or relative values count as absent, so a relative XDG_CONFIG_HOME falls back to
  // $HOME/.config.
  if (!value || !*value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_dir("HOME")) return home;
  const char* home = g_get_home_dir();
  if (home && *home) return std::filesystem::path(home);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
  std::optional<std::filesystem::path> base = env_dir("XDG_CONFIG_HOME");
  if (!base) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  return *base / std::string(identifier);
}

Result<std::filesystem::path> download_dir() {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir == nullptr || *dir == '\0') {
    return Result<std::filesystem::path>::failure("no download directory is configured");
  }
  return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> private_runtime_dir(std::string_view name) {
  std::filesystem::path base;
  if (auto runtime = env_dir("XDG_RUNTIME_DIR")) {
    base = *runtime;
  } else {
    // Without a runtime directory, a per-uid parent such as zelvane-1000 is made under the temp
    // directory first; an existing one is accepted.
    base = std::filesystem::temp_directory_path() / ("zelvane-" + std::to_string(getuid()));
    if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  }
  std::filesystem::path dir = base / std::string(name);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  struct stat st {};
  // Refuse a directory someone else made for us.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
    return std::nullopt;
  }
  // On an owned directory, any group or other permission bit is removed with chmod; if that fails,
  // no path is returned.
  if ((st.st_mode & 0077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  return dir;
}

}  // namespace zelvane::platform
