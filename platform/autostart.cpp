/*
 * Builds the desktop entry that starts the program at login, and writes, removes or checks it
 * under ~/.config/autostart. desktop_exec_argument first quotes one Exec argument and then escapes
 * the result as a string value; autostart_entry_text joins these into the entry. initialize
 * records the entry name, the file path and the program path. enable, disable and is_enabled then
 * act on that file. set_paths lets tests replace the file and program.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/paths.h"

namespace zelvane::platform {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

std::string desktop_exec_argument(std::string_view arg) {
  // An empty argument is quoted so it survives as an argument: "" becomes a pair of double quotes.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : arg) {
    // Inside double quotes these four keep their meaning only after a backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (quote) quoted += '"';
  // The value is a string first: its own escapes apply before the quoting, and
  // '%' starts a field code.
  std::string out;
  // Characters outside the reserved set are escaped too: 50% is not quoted but becomes 50%%.
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view name, std::string_view program,
                                 const std::vector<std::string>& args) {
  std::string exec = desktop_exec_argument(program);
  for (const std::string& arg : args) exec += " " + desktop_exec_argument(arg);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + std::string(name) + "\n";
  text += "Comment=" + std::string(name) + " startup script\n";
  text += "Exec=" + exec + "\n";
  text += "StartupNotify=false\n";
  text += "Terminal=false\n";
  return text;
}

std::string current_program_path() {
  // APPIMAGE is used only when it is an absolute path to an executable file. Otherwise the
  // program's own path from /proc/self/exe is used.
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/') {
    if (access(appimage, X_OK) == 0) return appimage;
  }
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, and enable then refuses to write.
  return ec ? std::string() : self.string();
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

Status AutostartPlugin::initialize(App& app) {
  entry_name_ = app.config().package_name;
  // Without a home directory entry_file_ stays empty, and enable, disable and is_enabled each fail
  // with "no home directory".
  if (auto home = home_dir()) {
    entry_file_ = *home / ".config" / "autostart" / (entry_name_ + ".desktop");
  }
  program_ = current_program_path();
  return Status();
}

void AutostartPlugin::set_paths(std::filesystem::path entry_file, std::string program) {
  entry_file_ = std::move(entry_file);
  program_ = std::move(program);
  // When set_paths runs before initialize, the name comes from the file stem: /tmp/x/app.desktop
  // gives "app".
  if (entry_name_.empty()) entry_name_ = entry_file_->stem().string();
}

Status AutostartPlugin::enable() {
  if (!entry_file_) return Status::failure("no home directory");
  if (program_.empty()) return Status::failure("cannot find the program's path");
  std::error_code ec;
  std::filesystem::create_directories(entry_file_->parent_path(), ec);
  if (ec) return Status::failure(ec.message());
  std::ofstream out(*entry_file_, std::ios::binary | std::ios::trunc);
  out << autostart_entry_text(entry_name_, program_, args_);
  out.close();
  // The stream is checked after close, so a failed final flush is also reported.
  if (!out) return Status::failure("cannot write " + entry_file_->string());
  return Status();
}

Status AutostartPlugin::disable() {
  if (!entry_file_) return Status::failure("no home directory");
  std::error_code ec;
  // Removing a missing file sets no error, so disabling an absent entry succeeds.
  std::filesystem::remove(*entry_file_, ec);
  if (ec) return Status::failure(ec.message());
  return Status();
}

Result<bool> AutostartPlugin::is_enabled() const {
  if (!entry_file_) return Result<bool>::failure("no home directory");
  std::error_code ec;
  // Only the file's existence is checked, not its contents.
  const bool exists = std::filesystem::exists(*entry_file_, ec);
  if (ec) return Result<bool>::failure(ec.message());
  return exists;
}

}  // namespace zelvane::platform
