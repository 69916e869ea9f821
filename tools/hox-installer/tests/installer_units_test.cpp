// The installer's small rules, each over a table of cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "hox_installer/app_repo_downloader.h"
#include "hox_installer/control.h"
#include "hox_installer/install_target.h"
#include "hox_installer/runtime.h"
#include "quil_base/log/log.h"

namespace installer_units_test {

namespace {

using hox_installer::InstallTarget;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

TEST(InstallerTarget, ExactNamesOnly) {
  struct Case {
    const char* text;
    std::optional<InstallTarget> want;
    const char* folder;
  };
  const Case cases[] = {
      {"default", InstallTarget::Default, "default"}, {"synology", InstallTarget::Synology, "synology"},
      {"wemb", InstallTarget::Wemb, "wemb"},          {"solo", InstallTarget::Solo, "default"},
      {"Default", std::nullopt, ""},                  {"wemb ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto t = InstallTarget::from_str(c.text);
    if (!c.want) {
      ASSERT_FALSE(t) << c.text;
      EXPECT_EQ(t.error().code(), ErrorCode::InvalidParam);
      EXPECT_EQ(t.error().msg(), std::string("unknown install target: ") + c.text);
      EXPECT_EQ(cap.capture().count(t.error().msg(), Level::Error), 1u);
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(*t, *c.want);
    EXPECT_EQ(t->to_string(), c.text);
    EXPECT_EQ(t->asset_folder(), c.folder);
  }
  EXPECT_EQ(InstallTarget(InstallTarget::Solo).number(), 3);
}

TEST(InstallerRuntime, WorkerHintOnlyOnSingleProcessorWithoutUsableSetting) {
  struct Case {
    unsigned processors;
    std::optional<std::string> value;
    bool hint;
  };
  const Case cases[] = {
      {1, std::nullopt, true},      {1, std::string("7"), false}, {1, std::string("many"), false},
      {1, std::string(""), false},  {1, std::string("\xff\xfe"), true}, {0, std::nullopt, true},
      {2, std::nullopt, false},     {8, std::string("\xff"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hox_installer::runtime::needs_worker_hint(c.processors, c.value), c.hint)
        << c.processors << " " << c.value.value_or("<unset>");
  }
}

TEST(InstallerControl, BindOptionsAreReadAsGiven) {
  using hox_installer::control::ControlAddrType;
  struct Case {
    std::optional<std::string> port, host, strict;
    bool v4 = false, v6 = false;
    std::string error;  // empty: success
    std::optional<uint16_t> want_port = {};
    std::string want_host = {};  // "" for none
    ControlAddrType want_type = ControlAddrType::All;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false, false, "", std::nullopt, "", ControlAddrType::All},
      {"0", std::nullopt, std::nullopt, false, false, "", uint16_t(0), "", ControlAddrType::All},
      {"65535", std::nullopt, std::nullopt, false, true, "", uint16_t(65535), "", ControlAddrType::V6},
      {"65536", {}, {}, false, false, "invalid port: 65536, number too large to fit in target type"},
      {"", {}, {}, false, false, "invalid port: , cannot parse integer from empty string"},
      {"12a", {}, {}, false, false, "invalid port: 12a, invalid digit found in string"},
      {{}, "10.0.0.1", {}, true, true, "", std::nullopt, "Default(10.0.0.1)", ControlAddrType::V4},
      {{}, "10.0.0.1", "::1", false, false, "", std::nullopt, "Strict(::1)", ControlAddrType::All},
      {{}, "10.0.0.1:80", {}, false, false, "invalid host: 10.0.0.1:80, invalid IP address syntax"},
      {{}, {}, "nope", false, false, "invalid strict-host: nope, invalid IP address syntax"},
  };
  for (const auto& c : cases) {
    hox_installer::cli::InstallerOptions o;
    o.port = c.port;
    o.host = c.host;
    o.strict_host = c.strict;
    o.ipv4_only = c.v4;
    o.ipv6_only = c.v6;
    auto r = hox_installer::control::read_bind_options(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().msg(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->port, c.want_port);
    EXPECT_EQ(r->host ? r->host->to_string() : "", c.want_host);
    EXPECT_EQ(r->addr_type, c.want_type);
  }
}

TEST(InstallerAppValue, SplitAtColon) {
  struct Case {
    const char* value;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"abc", std::nullopt},
      {"app:1.0", std::pair<std::string, std::string>("app", "1.0")},
      {"app:", std::pair<std::string, std::string>("app", "")},
      {"app:1.0:extra", std::pair<std::string, std::string>("app", "1.0")},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = hox_installer::split_app_value(c.value);
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(cap.capture().count(std::string("invalid app: ") + c.value + ", MUST in format {appid}:{ver}",
                                    Level::Error),
                1u);
      continue;
    }
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(*r, *c.want);
  }
}

// How long the bind mode waits for the app to read how its restore ended: the setting
// in whole seconds, never below 30.
TEST(InstallerBindOptions, RestoreStatusGraceTime) {
  struct Case {
    const char* value;
    std::chrono::seconds grace;
  } cases[] = {{nullptr, std::chrono::seconds(30)},
               {"90", std::chrono::seconds(90)},
               {"5", std::chrono::seconds(30)},
               {"soon", std::chrono::seconds(30)}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUIL_RESTORE_STATUS_GRACE_SECS", c.value, 1);
    else ::unsetenv("QUIL_RESTORE_STATUS_GRACE_SECS");
    EXPECT_EQ(hox_installer::control::restore_status_grace(), c.grace) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUIL_RESTORE_STATUS_GRACE_SECS");
}

}  // namespace

}  // namespace installer_units_test
