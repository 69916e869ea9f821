/*
 * Tests three things in turn: the order in which folders are searched for debug.toml, the error
 * that each kind of failed load gives, and that the process-wide configuration is read once. The
 * search tests pass their paths in by hand, so no result hangs on where the test binary lies or is
 * started from. The ordering test begins with an empty tree and puts candidates in from the
 * weakest to the strongest, searching again in between. The last test sets a root provider instead
 * and works in a child process.
 */
#include "quil_debug/debug_config.h"

#include <gtest/gtest.h>

#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"
#include "test_support.h"

namespace debug_config_test {

using namespace quil_debug;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
namespace fs = std::filesystem;

namespace {

// exe_dir/prog, cwd = base/x/y, root = base/root.
struct Layout {
  fs::path base;
  fs::path exe_dir, cwd, root;
  explicit Layout(const std::string& name) : base(quil_test::scratch_dir(name)) {
    exe_dir = base / "bin";
    cwd = base / "x" / "y";
    root = base / "root";
    fs::create_directories(exe_dir);
    fs::create_directories(cwd);
    fs::create_directories(root / "etc");
  }
  ~Layout() { fs::remove_all(base); }
  // The first path names the program file, not its folder; the search looks beside it, in bin. No
  // file called prog is created, so finding a configuration there doesn't depend on the program
  // file existing.
  DebugSearchPaths paths() const { return DebugSearchPaths{exe_dir / "prog", cwd, root}; }
};

}  // namespace

TEST(DebugConfigSearch, CandidatesInOrder) {
  Layout l("search");
  ScopedCapture cap;
  CaptureStdout();
  // No debug.toml exists yet, so the search comes back without a path and logs one warning.
  EXPECT_FALSE(DebugConfig::get_config_file(l.paths()).config_file);
  GetCapturedStdout();
  EXPECT_EQ(cap.capture().count("config not found! now will use default config", Level::Warn), 1u);

  // {root}/etc is the last resort.
  quil_test::write_file(l.root / "etc" / "debug.toml", "");
  // googletest allows one stdout capture at a time, so each CaptureStdout must be closed by a
  // GetCapturedStdout before the next one starts.
  CaptureStdout();
  EXPECT_EQ(DebugConfig::get_config_file(l.paths()).config_file, l.root / "etc" / "debug.toml");
  EXPECT_EQ(GetCapturedStdout(), "will use debug config file: " + (l.root / "etc" / "debug.toml").string() + "\n");

  // The parent of the working directory, not the working directory itself.
  quil_test::write_file(l.cwd / "debug.toml", "");
  CaptureStdout();
  EXPECT_EQ(DebugConfig::get_config_file(l.paths()).config_file, l.root / "etc" / "debug.toml");
  quil_test::write_file(l.base / "x" / "debug.toml", "");
  EXPECT_EQ(DebugConfig::get_config_file(l.paths()).config_file, l.base / "x" / "debug.toml");

  // A folder of that name next to the executable is passed over; a file there wins.
  fs::create_directories(l.exe_dir / "debug.toml");
  EXPECT_EQ(DebugConfig::get_config_file(l.paths()).config_file, l.base / "x" / "debug.toml");
  // The folder has to go first, because a file can't be created under a name that a folder holds.
  fs::remove(l.exe_dir / "debug.toml");
  quil_test::write_file(l.exe_dir / "debug.toml", "");
  // Drops what the earlier searches logged, so the count of one below belongs to the next call
  // alone.
  cap.capture().clear();
  EXPECT_EQ(DebugConfig::get_config_file(l.paths()).config_file, l.exe_dir / "debug.toml");
  GetCapturedStdout();
  EXPECT_EQ(cap.capture().count("config found: " + (l.exe_dir / "debug.toml").string(), Level::Info), 1u);
}

TEST(DebugConfigSearch, LinksAreFollowedAndUnknownPathsAreSkipped) {
  Layout l("links");
  quil_test::write_file(l.base / "real.toml", "");
  fs::create_symlink(l.base / "real.toml", l.root / "etc" / "debug.toml");
  fs::create_symlink(l.base / "missing.toml", l.base / "x" / "debug.toml");  // dangling: passed over
  DebugSearchPaths p = l.paths();
  // Both paths are results that may hold an error. Each error costs one logged line and its own
  // candidate, and the search still goes on to the root.
  p.exe = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  p.cwd = std::unexpected(std::make_error_code(std::errc::permission_denied));
  ScopedCapture cap;
  CaptureStdout();
  EXPECT_EQ(DebugConfig::get_config_file(p).config_file, l.root / "etc" / "debug.toml");
  GetCapturedStdout();
  EXPECT_EQ(cap.capture().count("get current_exe error: ", Level::Error), 1u);
  EXPECT_EQ(cap.capture().count("get current_dir error: ", Level::Error), 1u);
}

TEST(DebugConfigSearch, WorkingDirectoryAtTheRootLooksInTheRoot) {
  // In std::filesystem the parent of "/" is "/" again, so the step up from the working directory
  // gives /debug.toml rather than an empty path.
  DebugSearchPaths p{std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), fs::path("/"),
                     fs::path("/nonexistent-root")};
  ScopedCapture cap;
  CaptureStdout();
  auto found = DebugConfig::get_config_file(p);
  GetCapturedStdout();
  // "/debug.toml" is the candidate; it does not exist on a test machine.
  EXPECT_EQ(found.config_file.has_value(), fs::is_regular_file("/debug.toml"));
}

TEST(DebugConfigLoad, FailuresHaveTheirCodes) {
  fs::path dir = quil_test::scratch_dir("load");
  ScopedCapture cap;

  CaptureStdout();
  // No path at all is a different failure from a path that can't be read: NotFound with an empty
  // message here, IoError with the file name below.
  auto none = DebugConfig::load(std::nullopt);
  EXPECT_EQ(GetCapturedStdout(), "config file not found!\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), quil_base::ErrorCode::NotFound);
  EXPECT_EQ(none.error().msg(), "");

  auto missing = DebugConfig::load(dir / "absent.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), quil_base::ErrorCode::IoError);
  EXPECT_NE(missing.error().msg().find("load log config failed! file=" + (dir / "absent.toml").string()),
            std::string::npos);

  // A syntax error: InvalidFormat naming the file and the position, without the text.
  quil_test::write_file(dir / "bad.toml", "[report]\ndingtalk = \"https://h/robot/send?access_token=deadbeef\"\n[log\n");
  // The unclosed [log header stands on the third line of the text and the token on the second, so
  // the message must give the position without quoting the lines around it.
  auto bad = DebugConfig::load(dir / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), quil_base::ErrorCode::InvalidFormat);
  EXPECT_NE(bad.error().msg().find("parse log config failed! file=" + (dir / "bad.toml").string()), std::string::npos);
  EXPECT_NE(bad.error().msg().find("line 3"), std::string::npos) << bad.error().msg();
  EXPECT_EQ(bad.error().msg().find("deadbeef"), std::string::npos);
  // The log records are searched as well, since a load could keep the token out of the returned
  // error and still log it.
  for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.message.find("deadbeef"), std::string::npos) << e.message;

  quil_test::write_file(dir / "good.toml", "[log.global]\nlevel = \"debug\"\n");
  auto good = DebugConfig::load(dir / "good.toml");
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ((*good)["log"]["global"]["level"].value<std::string>(), "debug");
  fs::remove_all(dir);
}

// The process-wide configuration is read once; later readers get the first result even
// after the file changed. Runs in a fresh child process so nothing else loaded it first.
TEST(DebugConfigOnce, LoadedOnceAndRememberedEvenWhenItFailed) {
  // In this style the child starts the test binary anew and runs just this test up to EXPECT_EXIT,
  // instead of continuing from a process whose configuration an earlier test may have loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path dir = quil_test::scratch_dir("once");
  fs::create_directories(dir / "etc");
  quil_test::write_file(dir / "etc" / "debug.toml", "[log\n");
  // A failed EXPECT inside the child wouldn't reach the parent, so the exit status carries the
  // verdict. It is 0 if both calls return the same object and that object still holds the
  // InvalidFormat error, although the file was valid by the second call.
  EXPECT_EXIT(
      {
        set_root_provider([dir] { return dir; });
        const auto& first = DebugConfig::get_config();
        quil_test::write_file(dir / "etc" / "debug.toml", "[log.global]\nlevel = \"debug\"\n");
        const auto& second = DebugConfig::get_config();
        bool same = &first == &second && !second && second.error().code() == quil_base::ErrorCode::InvalidFormat;
        std::exit(same ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace debug_config_test
