// The start-at-login entry: a desktop entry in ~/.config/autostart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace zelvane::platform {

// One argument of an Exec line, quoted as the Desktop Entry Specification asks
// when it holds a reserved character, and escaped for a string value.
std::string desktop_exec_argument(std::string_view arg);
// The entry's whole text.
std::string autostart_entry_text(std::string_view name, std::string_view program,
                                 const std::vector<std::string>& args);

class AutostartPlugin : public Plugin {
 public:
  // `args` follow the program on the Exec line; the entry is named after the
  // package name.
  explicit AutostartPlugin(std::vector<std::string> args);
  std::string name() const override { return "autostart"; }
  Status initialize(App& app) override;

  Status enable();
  Status disable();
  Result<bool> is_enabled() const;

  // For tests: where the entry lives and which program it starts.
  void set_paths(std::filesystem::path entry_file, std::string program);

 private:
  std::vector<std::string> args_;
  std::string entry_name_;
  std::optional<std::filesystem::path> entry_file_;
  std::string program_;
};

// The path that a start at login should run: the single-file bundle when the
// program runs from one, else the program itself.
std::string current_program_path();

}  // namespace zelvane::platform
