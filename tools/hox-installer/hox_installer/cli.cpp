#include "hox_installer/cli.h"

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "quil_base/base/channel.h"
#include "quil_util/util/path_util.h"

namespace hox_installer::cli {
namespace {

CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }
// A flag that takes no value: "--local=yes" is refused.
CLI::Option* flag(CLI::App& app, const std::string& name, bool& v, std::string help) {
  return once(app.add_flag(name, v, std::move(help)))->disable_flag_override();
}
CLI::Option* value(CLI::App& app, const std::string& name, std::optional<std::string>& v, std::string help) {
  return once(app.add_option(name, v, std::move(help)));
}

}  // namespace

std::string version_line() { return fmt::format("{} {}", kParserName, quil_base::base::channel::get_version()); }

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  InstallerOptions o;
  CLI::App app{fmt::format("{}\n{}\n{}", version_line(), kAuthor, kParserAbout), std::string(kParserName)};
  app.set_version_flag("-V,--version", version_line());
  // A parse error shows the parser's message and then the usage.
  app.failure_message(CLI::FailureMessage::help);

  flag(app, "-f,--force", o.force, "Overwrite current device.desc or device.sec if already exists");
  flag(app, "--local", o.local,
       "Local init device.desc and device.sec if not exists, or will use hox-daemon's remote init as default");
  once(app.add_option("--target", o.target, "System target, default/synology/wemb/solo"))->capture_default_str();
  flag(app, "--no-start", o.no_start, "Don't start hox-daemon service, default is no");
  flag(app, "--overwrite", o.overwrite, "overwrite any exists config file");
  value(app, "--root", o.root,
        fmt::format("Specify quil root folder, default is {}", quil_util::util::kDefaultQuilRoot));
  flag(app, "--sync-repo", o.sync_repo, "Sync service packages from repo to local repo store");
  flag(app, "--sync-app-repo", o.sync_app_repo, "Sync app packages from repo to local repo store");
  value(app, "--download-app", o.download_app, "download app to app_repo by app id and version");
  flag(app, "--init-hox-daemon", o.init_hox_daemon,
       "Init hox-daemon service after sync service packages from repo, use with sync-repo param together!");
  flag(app, "--bind", o.bind, "Run HOX bind service");
  value(app, "--port", o.port, fmt::format("Specify HOX bind service port, default is {}", kDefaultBindPort));
  value(app, "--host", o.host,
        "Specify HOX service public address for external services and tools, installer will bind 0 addr by default");
  value(app, "--strict-host", o.strict_host, "Specify HOX bind service public address");
  flag(app, "--ipv4-only", o.ipv4_only, "Specify HOX bind service just use ipv4 address");
  flag(app, "--ipv6-only", o.ipv6_only, "Specify HOX bind service just use ipv6 address");
  flag(app, "--start-hox", o.only_start, "only start hox-daemon service");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return {std::nullopt, app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::CallForVersion& e) {
    return {std::nullopt, app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cout, std::cerr);
    return {std::nullopt, 1};
  }
  return {std::move(o), 0};
}

}  // namespace hox_installer::cli
