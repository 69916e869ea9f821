// A small service program for the command runner's tests: it binds the root given with
// --root, runs the command runner under its service name, and then either performs an
// install step or runs as the service until it is stopped.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"
#include "quil_util/process/cmd_exec.h"
#include "quil_util/process/cmd_exec_cli.h"
#include "quil_util/util/path_util.h"

namespace {
constexpr std::string_view kLogTarget = "service_probe";

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"service probe"};
  std::string root;
  std::string name = "quil-probe";
  int timeout_ms = 10000;
  bool hang_install = false;
  app.add_option("--root", root, "root folder")->required();
  app.add_option("--name", name, "service name");
  app.add_option("--command-timeout-ms", timeout_ms, "watchdog time of a command");
  app.add_flag("--hang-install", hang_install, "make the install step hang");
  quil_util::process::add_command_words(app);
  CLI11_PARSE(app, argc, argv);

  if (auto r = quil_util::util::bind_quil_root_path(root); !r) {
    say(r.error().msg());
    return -1;
  }
  quil_util::process::CmdExecOptions options;
  options.command_timeout = std::chrono::milliseconds(timeout_ms);
  auto cmd = quil_util::process::ProcessCmdFuncs::check_cmd_and_exec(
      name, quil_util::process::Cli11CommandWords(app), options);

  if (cmd.kind == quil_util::process::ProcessCmd::Kind::Install) {
    QLOG_INFO("install step of {}", name);
    while (hang_install) std::this_thread::sleep_for(std::chrono::hours(1));
    say("install done");
    return 0;
  }
  // This copy is the running service now.
  say(fmt::format("running pid={}", quil_platform::current_pid()));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
