#pragma once
// The command words of the service command runner on a CLI11 command line.
#include <string>

#include <CLI/CLI.hpp>

#include "quil_util/process/cmd_exec.h"

namespace quil_util::process {

// Declares the switches --status, --stop, --install, --console-log, --cmd-log and the
// option --fid <fid> on the program's command line.
inline void add_command_words(CLI::App& app) {
  app.add_flag("--status")->description("report whether the service runs (exit code 0, 1 or 2)");
  app.add_option("--fid", "package fid for --status");
  app.add_flag("--stop")->description("end the running copy of the service");
  app.add_flag("--install")->description("run the install step");
  app.add_flag("--console-log")->description("log to the console while a command runs");
  app.add_flag("--cmd-log")->description("log to {root}/log/<service>-status while a command runs");
}

// The words of a parsed CLI11 command line; options are found by their long name.
class Cli11CommandWords : public CommandWords {
 public:
  explicit Cli11CommandWords(const CLI::App& app) : app_(app) {}

  bool present(std::string_view name) const override {
    const CLI::Option* o = find(name);
    return o != nullptr && o->count() > 0;
  }
  std::optional<std::string> value(std::string_view name) const override {
    const CLI::Option* o = find(name);
    if (o == nullptr || o->count() == 0 || o->results().empty()) return std::nullopt;
    return o->results().front();
  }

 private:
  const CLI::Option* find(std::string_view name) const {
    return app_.get_option_no_throw("--" + std::string(name));
  }
  const CLI::App& app_;
};

}  // namespace quil_util::process
