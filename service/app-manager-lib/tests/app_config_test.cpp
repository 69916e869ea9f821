// Loading app-manager.toml: defaults, accepted texts, and files that are discarded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <toml++/toml.h>

#include "app_manager_lib/app_config.h"
#include "quil_base/log/log.h"
#include "quil_util/util/path_util.h"

namespace app_config_test {

using namespace app_manager_lib;
using namespace app_manager_lib::app_config;
using quil_base::log::Level;
using ::testing::HasSubstr;

namespace {

// The first byte is overwritten after the fill, so ids made with different fills differ in the
// other 31 bytes. The same fill gives the same id again, which the expected values rely on.
DecAppId app_id(uint8_t fill) {
  std::vector<uint8_t> b(32, fill);
  b[0] = 0x80;
  return DecAppId::try_from(quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32))).value();
}
// Gives a well-formed object id text that is refused as an application id, for the "a device id"
// case.
std::string device_text() {
  std::vector<uint8_t> b(32, 7);
  b[0] = 0x44;
  return quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32)).to_string();
}

// Gives each test its own folder, named after the process and the test, so parallel runs don't
// share files. SetUp creates the folder but not the file, which lets a test start with the file
// missing.
class AppConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("app_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "app-manager.toml";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Opening truncates the file, so nothing of the previous case remains, and the stream closes on
  // return, before the loader reads. Binary mode keeps the bytes exactly as given.
  void write(std::string_view text) {
    std::ofstream f(path_, std::ios::binary);
    f << text;
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(AppConfigFile, AcceptedFiles) {
  const std::string a = app_id(1).to_string();
  const std::string b = app_id(2).to_string();
  struct Case {
    const char* name;
    std::string text;
    AppManagerConfig expect;
  };
  // This variable shares its name with the namespace def. Lookup of a name before :: ignores
  // variables, so def::RepoMode below still finds the namespace.
  AppManagerConfig def;
  AppManagerConfig local = def;
  local.config.repo_mode = def::RepoMode::Local;
  AppManagerConfig user = def;
  user.app.source = def::AppSource::User;
  AppManagerConfig twice = def;
  // The repeated id must survive: the list is neither sorted nor reduced to distinct ids.
  twice.app.include = {app_id(1), app_id(2), app_id(1)};
  twice.app.exclude = {app_id(2)};
  AppManagerConfig docker = def;
  docker.config.sandbox = def::SandBoxMode::Docker;
  docker.app.sandbox.emplace(app_id(1), def::SandBoxMode::Docker);
  AppManagerConfig later = def;
  // An explicit No entry is not equal to an empty map, so this also checks that the entry is
  // stored. If the first key won, the value would be Docker.
  later.app.sandbox.emplace(app_id(1), def::SandBoxMode::No);
  const Case cases[] = {
      {"empty", "", def},
      {"installer text default", "[config]\nhost_mode = \"default\"\n", def},
      {"installer text dev", "[config]\nhost_mode = \"dev\"\n", def},
      {"named_data", "[config]\nrepo_mode = \"named_data\"\n", def},
      {"local", "[config]\nrepo_mode = \"local\"\n", local},
      {"sandbox default reads as no", "[config]\nsandbox = \"default\"\n", def},
      {"source user", "[app]\nsource = \"user\"\n", user},
      {"lists keep order and duplicates, no [config]",
       "[app]\ninclude = [\"" + a + "\", \"" + b + "\", \"" + a + "\"]\nexclude = [\"" + b + "\"]\nother = 5\n", twice},
      {"inline tables and unknown keys", "config = { sandbox = \"docker\", x = [1] }\nextra = true\n[app]\nsandbox = { \"" + a +
           "\" = \"docker\" }\n",
       docker},
      {"base58 and base36 of one app: the later wins",
       "[app.sandbox]\n\"" + app_id(1).to_base36() + "\" = \"docker\"\n\"" + a + "\" = \"no\"\n", later},
  };
  for (const auto& c : cases) {
    write(c.text);
    quil_base::log::ScopedCapture cap(Level::Info);
    EXPECT_EQ(AppManagerConfig::load_from(path_), c.expect) << c.name;
    // Comparing the result is not enough, because a discarded file also yields the defaults that
    // several cases expect. The absence of error entries shows that the text was really accepted.
    EXPECT_EQ(cap.capture().count("", Level::Error), 0u) << c.name;
  }
}

// Each case fixes the number and order of the error lines: those of the value's own parser first,
// then the one from read_file, then the one from load_from. "Docker" gives three because the mode
// parser logs, while `sandbox = 1` gives two because it fails on its type before that parser is
// called.
TEST_F(AppConfigFile, DiscardedFiles) {
  const std::string a = app_id(1).to_string();
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;  // error lines, in order
  };
  // The first case pairs a valid include list with a bad repo_mode, so it shows that good values
  // in another table are dropped as well.
  const Case cases[] = {
      {"written named-data text", "[app]\ninclude = [\"" + a + "\"]\n[config]\nrepo_mode = \"nameddata\"\n",
       {"invalid repo str nameddata", "parse app manager config err invalid string value: nameddata, ",
        "load config file "}},
      {"capital Docker", "[config]\nsandbox = \"Docker\"\n",
       {"unknown app manager sandbox mode type: Docker", "parse app manager config err ", "load config file "}},
      {"unknown source", "[app]\nsource = \"users\"\n", {"parse app manager config err ", "load config file "}},
      {"array of app tables", "[[app]]\nsource = \"all\"\n", {"parse app manager config err ", "load config file "}},
      {"a device id", "[app]\ninclude = [\"" + device_text() + "\"]\n",
       {"parse app manager config err invalid string value: " + device_text() + ", ", "load config file "}},
      {"not an id", "[app]\nexclude = [\"0OIl\"]\n",
       {"convert base58 str to object id failed", "NamedObjectId::from_str error:", "parse app manager config err ",
        "load config file "}},
      {"wrong type", "[config]\nsandbox = 1\n", {"parse app manager config err ", "load config file "}},
      {"string for a list", "[app]\ninclude = \"" + a + "\"\n", {"parse app manager config err ", "load config file "}},
      {"key twice", "[config]\nsandbox = \"no\"\nsandbox = \"no\"\n", {"parse app manager config err ", "load config file "}},
      {"not UTF-8", "[config]\nx = \"\xff\xfe\"\n", {"parse app manager config err ", "load config file "}},
  };
  for (const auto& c : cases) {
    write(c.text);
    quil_base::log::ScopedCapture cap(Level::Info);
    EXPECT_EQ(AppManagerConfig::load_from(path_), AppManagerConfig{}) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : cap.capture().entries())
      if (e.level == Level::Error) errors.push_back(e.message);
    // Must be an ASSERT: the loop below indexes c.lines by the position in errors, and
    // errors.back() needs at least one entry.
    ASSERT_EQ(errors.size(), c.lines.size()) << c.name << ": " << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.lines[i])) << c.name;
    // read_file gives every parse failure this code, even where the cause had another one, such as
    // InvalidData for an unknown sandbox mode.
    EXPECT_THAT(errors.back(), HasSubstr("InvalidFormat")) << c.name;
    EXPECT_THAT(errors.back(), HasSubstr(", use default")) << c.name;
  }
}

TEST_F(AppConfigFile, MissingOrUnreadableFile) {
  {
    quil_base::log::ScopedCapture cap(Level::Info);
    EXPECT_EQ(AppManagerConfig::load_from(path_), AppManagerConfig{});
    const auto entries = cap.capture().entries();
    // The failure comes first and the configuration in use second, as load_from logs its result
    // after the fallback too.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "load config file " + path_.string() + " err err: (NotFound, , None), use default");
    EXPECT_EQ(entries[0].target, "app_manager_lib::app_config");
    // The logged TOML is itself a quoted, escaped string, so its line breaks appear as a backslash
    // and an n, and its quotes carry a backslash.
    EXPECT_THAT(entries[1].message, HasSubstr("final use app manager config: Ok(\"[config]\\nsandbox = \\\"no\\\"\\nrepo_mode = \\\"nameddata\\\""));
  }
  // A folder in the file's place exists, so read_file gets past its NotFound check and the failure
  // comes from reading.
  std::filesystem::create_directories(path_);
  quil_base::log::ScopedCapture cap(Level::Warn);
  EXPECT_EQ(AppManagerConfig::load_from(path_), AppManagerConfig{});
  const auto entries = cap.capture().entries();
  ASSERT_EQ(entries.size(), 1u);  // info is off: the configuration is not written out
  EXPECT_THAT(entries[0].message, HasSubstr("io_error: "));
}

// Uses Local for the round trip, since the text written for NamedData is not one that the reader
// accepts. The default configuration is checked separately for that reason.
TEST(AppConfigText, WrittenFormReadsBackExceptTheNamedDataText) {
  AppManagerConfig cfg;
  cfg.config.sandbox = def::SandBoxMode::Docker;
  cfg.config.repo_mode = def::RepoMode::Local;
  // The same id twice checks that duplicates survive both writing and reading.
  cfg.app.include = {app_id(3), app_id(3)};
  cfg.app.source = def::AppSource::System;
  cfg.app.sandbox.emplace(app_id(4), def::SandBoxMode::Docker);
  const std::string text = cfg.to_toml();
  EXPECT_LT(text.find("[config]"), text.find("[app]"));
  EXPECT_LT(text.find("[app]"), text.find("[app.sandbox]"));
  EXPECT_LT(text.find("sandbox = \"docker\""), text.find("repo_mode"));
  auto back = AppManagerConfig::from_toml(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, cfg);

  const std::string def_text = AppManagerConfig{}.to_toml();
  // Parsed with the TOML library directly, because from_toml refuses this text. This shows that
  // the text is valid TOML and that only its repo_mode value is refused.
  auto doc = toml::parse(def_text);
  EXPECT_EQ(doc["config"]["repo_mode"].value_or(std::string()), "nameddata");
  EXPECT_EQ(doc["app"]["include"].as_array()->size(), 0u);
  EXPECT_TRUE(doc["app"]["sandbox"].as_table()->empty());
  EXPECT_FALSE(AppManagerConfig::from_toml(def_text));
}

TEST(AppConfigRoot, LoadReadsTheEtcFolderOfTheRoot) {
  const auto root = std::filesystem::temp_directory_path() / ("app_config_root_" + std::to_string(::getpid()));
  // The root has to be bound before get_etc_dir is called, as the folder is looked up beneath it.
  ASSERT_TRUE(quil_util::util::bind_quil_root_path(root));
  const auto dir = quil_util::util::get_etc_dir("app-manager");
  EXPECT_EQ(dir, root / "etc" / "app-manager");
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before load opens it.
  std::ofstream(dir / "app-manager.toml") << "[app]\ninclude = [\"" << app_id(9).to_string() << "\"]\n";
  // load reports no failure to its caller, so the test looks for a value that differs from the
  // defaults: a fallback would give an empty include list.
  EXPECT_EQ(AppManagerConfig::load().app.include, std::vector<DecAppId>{app_id(9)});
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

}  // namespace app_config_test
