#include "quil_util/util/log_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quil_base/base/panic.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"

namespace log_util_test {

namespace fs = std::filesystem;
using quil_base::log::Level;
using quil_base::log::Record;
using namespace quil_util::util;

namespace {

class CmdLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quil_cmd_log_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ::unsetenv("QUIL_LOG");
    saved_level_ = quil_base::log::max_level();
  }
  void TearDown() override {
    ::unsetenv("QUIL_LOG");
    quil_base::log::set_max_level(saved_level_);
    fs::remove_all(dir_);
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string current_file(const std::string& discriminant) const {
    return (dir_ / (quil_debug::log_file_stem() + "_" + discriminant + "_rCURRENT.log")).string();
  }
  static std::string pid() { return std::to_string(quil_platform::current_pid()); }

  // Writes the records through the logger as the facade would (enabled first), and
  // returns what reached standard error.
  static std::string emit(quil_base::log::Sink& s, const std::vector<Record>& records) {
    ::testing::internal::CaptureStderr();
    for (const auto& r : records)
      if (s.enabled(r.level, r.target)) s.write(r);
    s.flush();
    return ::testing::internal::GetCapturedStderr();
  }

  fs::path dir_;
  Level saved_level_ = Level::Info;
};

Record rec(Level l, std::string_view target, std::string_view msg) { return Record{l, target, "src/x.cpp", 7, msg}; }

TEST_F(CmdLoggerTest, LevelsAndTheLibraryFilter) {
  auto logger = create_file_logger("x", dir_, "debug", std::nullopt);
  ASSERT_TRUE(logger.has_value()) << logger.error().msg();
  EXPECT_EQ(quil_base::log::max_level(), Level::Debug);
  std::string err = emit(**logger, {
                                        rec(Level::Debug, "hox_daemon::service", "service debug"),
                                        rec(Level::Trace, "hox_daemon::service", "service trace"),
                                        rec(Level::Debug, "asio::detail", "reactor debug"),
                                        rec(Level::Info, "asio::detail", "reactor info"),
                                        rec(Level::Debug, "http_framework", "framework debug"),
                                    });
  // The name "x" is part of the file name.
  std::string file = read(current_file("x_" + pid()));
  for (const char* kept : {"service debug", "reactor info"}) {
    EXPECT_NE(file.find(kept), std::string::npos) << kept;
    EXPECT_NE(err.find(kept), std::string::npos) << kept;
  }
  for (const char* dropped : {"service trace", "reactor debug", "framework debug"}) {
    EXPECT_EQ(file.find(dropped), std::string::npos) << dropped;
    EXPECT_EQ(err.find(dropped), std::string::npos) << dropped;
  }
}

TEST_F(CmdLoggerTest, TheFilterVariableWins) {
  ::setenv("QUIL_LOG", "warn", 1);
  auto logger = create_file_logger("main", dir_, "trace", std::nullopt);
  ASSERT_TRUE(logger.has_value());
  emit(**logger, {rec(Level::Info, "hox_daemon", "info line"), rec(Level::Warn, "hox_daemon", "warn line")});
  // "main" gives the bare process id.
  std::string file = read(current_file(pid()));
  EXPECT_EQ(file.find("info line"), std::string::npos);
  EXPECT_NE(file.find("warn line"), std::string::npos);

  // Module entries of the filter apply by target prefix.
  ::setenv("QUIL_LOG", "error,quil_zav=debug", 1);
  auto mods = create_file_logger("mods", dir_, "info", std::nullopt);
  ASSERT_TRUE(mods.has_value());
  emit(**mods, {rec(Level::Debug, "quil_zav::stream", "zav debug"), rec(Level::Info, "hox_daemon", "daemon info")});
  std::string mods_file = read(current_file("mods_" + pid()));
  EXPECT_NE(mods_file.find("zav debug"), std::string::npos);
  EXPECT_EQ(mods_file.find("daemon info"), std::string::npos);
}

TEST_F(CmdLoggerTest, ConsoleWordSelectsTheEcho) {
  struct Case {
    std::optional<std::string_view> word;
    std::vector<std::string> echoed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {"E", "W", "I", "D"}},
      {"off", {"E", "W", "I", "D"}},  // not a console word: everything
      {"all", {"E", "W", "I", "D"}},
      {"none", {}},
      {"warn", {"E", "W"}},
      {"info", {"E", "W", "I"}},
      {"trace", {"E", "W", "I", "D"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.value_or("absent"));
    std::string name = "c" + std::to_string(n++);
    auto logger = create_file_logger(name, dir_, "debug", c.word);
    ASSERT_TRUE(logger.has_value());
    std::string err = emit(**logger, {rec(Level::Error, "t", "msg-E"), rec(Level::Warn, "t", "msg-W"),
                                      rec(Level::Info, "t", "msg-I"), rec(Level::Debug, "t", "msg-D")});
    std::string file = read(current_file(name + "_" + pid()));
    for (const char* l : {"E", "W", "I", "D"}) {
      std::string m = std::string("msg-") + l;
      EXPECT_NE(file.find(m), std::string::npos) << m;  // the file gets every admitted record
      bool want = std::find(c.echoed.begin(), c.echoed.end(), l) != c.echoed.end();
      EXPECT_EQ(err.find(m) != std::string::npos, want) << m;
    }
  }
}

TEST_F(CmdLoggerTest, LineFormats) {
  auto logger = create_file_logger("fmt", dir_, "info", std::nullopt);
  ASSERT_TRUE(logger.has_value());
  std::string err = emit(**logger, {rec(Level::Warn, "quil_util::process::cmd_exec", "hello world"),
                                    Record{Level::Info, "", "", 0, "no source"}});
  std::string file = read(current_file("fmt_" + pid()));
  std::regex file_line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] WARN \[src/x\.cpp:7\] hello world
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] INFO \[<unnamed>:0\] no source
)");
  EXPECT_TRUE(std::regex_match(file, file_line)) << file;
  std::regex err_line(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] WARN \[quil_util::process::cmd_exec\] hello world
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO \[<unnamed>\] no source
)");
  EXPECT_TRUE(std::regex_match(err, err_line)) << err;
}

TEST_F(CmdLoggerTest, BadSettingsAreReported) {
  ::testing::internal::CaptureStdout();
  auto bad_spec = create_file_logger("b", dir_, "info,=trace", std::nullopt);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad_spec.has_value());
  EXPECT_EQ(bad_spec.error().code(), quil_base::ErrorCode::InvalidFormat);
  EXPECT_EQ(bad_spec.error().msg().rfind("init logger from env or str error! level=info,=trace, ", 0), 0u);
  EXPECT_NE(out.find(bad_spec.error().msg()), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_));  // nothing created

  fs::create_directories(dir_);
  std::ofstream(dir_ / "a-file") << "x";
  ::testing::internal::CaptureStdout();
  auto bad_dir = create_file_logger("b", dir_ / "a-file", std::nullopt, std::nullopt);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error().code(), quil_base::ErrorCode::Unknown);
  EXPECT_EQ(bad_dir.error().msg().rfind("init logger failed! ", 0), 0u);
  EXPECT_NE(out.find("init logger failed! "), std::string::npos);

  // An empty filter means info.
  auto empty = create_file_logger("e", dir_, "", std::nullopt);
  ASSERT_TRUE(empty.has_value());
  emit(**empty, {rec(Level::Info, "t", "info kept"), rec(Level::Debug, "t", "debug dropped")});
  std::string file = read(current_file("e_" + pid()));
  EXPECT_NE(file.find("info kept"), std::string::npos);
  EXPECT_EQ(file.find("debug dropped"), std::string::npos);
}

TEST_F(CmdLoggerTest, InstalledOncePerProcess) {
  detail::reset_installed_logger_for_tests();
  ::testing::internal::CaptureStdout();
  init_default_file_logger(dir_, "debug");
  init_default_file_logger(dir_ / "second", "debug");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("init default file log failed! "), std::string::npos) << out;
  EXPECT_FALSE(init_simple_console_logger().has_value());

  // The first logger stays installed and receives the records of the facade.
  QLOG_TARGET(Level::Debug, "hox_daemon::x", "through the facade {}", 42);
  flush_logger();
  EXPECT_NE(read(current_file(pid())).find("through the facade 42"), std::string::npos);
  detail::reset_installed_logger_for_tests();
  quil_base::set_panic_hook(nullptr);
}

TEST_F(CmdLoggerTest, APanicBecomesAnErrorRecord) {
  // The logger writes from a thread of its own, which a child forked from this
  // many-threaded process may not start under every tool (ThreadSanitizer kills it):
  // the child is a fresh run of this test instead, told the parent's folder (the child
  // finds the variable set and keeps it).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("QUIL_TEST_PANIC_LOG_DIR", dir_.c_str(), 0);
  EXPECT_DEATH(
      {
        detail::reset_installed_logger_for_tests();
        init_default_file_logger(fs::path(::getenv("QUIL_TEST_PANIC_LOG_DIR")), "info");
        quil_base::panic("boom in command");
      },
      "");
  ::unsetenv("QUIL_TEST_PANIC_LOG_DIR");
  std::string file;
  for (auto& e : fs::directory_iterator(dir_)) file += read(e.path());
  EXPECT_NE(file.find("ERROR ["), std::string::npos) << file;
  EXPECT_NE(file.find("thread '"), std::string::npos) << file;
  EXPECT_NE(file.find("' panicked at 'boom in command': "), std::string::npos) << file;
  EXPECT_NE(file.find("log_util_test.cpp:"), std::string::npos) << file;
  // Then the symbolised stack, which names the function that panicked.
  EXPECT_NE(file.find("APanicBecomesAnErrorRecord"), std::string::npos) << file;
}

TEST(ModuleLevelFilter, DropsOnlyListedModulesBelowTheirLevel) {
  auto inner = std::make_shared<quil_base::log::CaptureSink>();
  ModuleLevelFilter f(inner, {{"asio", Level::Info}, {"tokio", Level::Error}});
  for (const auto& r : {rec(Level::Debug, "asio", "a"), rec(Level::Info, "asio_poll::x", "b"),
                        rec(Level::Warn, "tokio::rt", "c"), rec(Level::Error, "tokio::rt", "d"),
                        rec(Level::Trace, "hox_daemon", "e")})
    f.write(r);
  std::string got;
  for (const auto& e : inner->entries()) got += e.message;
  EXPECT_EQ(got, "bde");
  EXPECT_EQ(library_filter_list().size(), 6u);
  for (const auto& [name, level] : library_filter_list()) EXPECT_EQ(level, Level::Info) << name;
}

}  // namespace

}  // namespace log_util_test
