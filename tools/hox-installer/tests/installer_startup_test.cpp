// The installer's start-up as a user sees it: what reaches the console before the
// logger runs, the log lines' source places, the root folder and the single-instance
// lock when they cannot be used.
#include <filesystem>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer_test_support.h"

namespace installer_startup_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::installer_logs;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::run_program;
using hox_installer::test::RunResult;
using hox_installer::test::TempDir;
using hox_installer::test::write_text;
using testing::HasSubstr;
using testing::Not;


size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Lines the facade's fallback writes ("[INFO] [file:line] ...") or the console writer
// ("[time] LEVEL [ThreadId(n)] ..."): records, as opposed to printed lines.
bool has_record_line(const std::string& text) {
  static const std::regex record(R"((^|\n)\[(TRACE|DEBUG|INFO|WARN|ERROR)\] |(^|\n)\[[0-9-]+ [0-9:.]+\] [A-Z]+ \[)");
  return std::regex_search(text, record);
}

TEST(InstallerStartup, RecordsBeforeTheLoggerStartsAreWrittenNowhere) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"help", {"--help"}},
      {"version", {"--version"}},
      {"parse error", {"--ignore"}},
      {"unusable root", {"--root", (tmp.path() / "file" / "root").string()}},
  };
  write_text(tmp.path() / "file", "x");
  for (const auto& c : cases) {
    auto r = run_installer(c.args);
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("use default channel config"))) << c.name;
    EXPECT_FALSE(has_record_line(r.out)) << c.name << ": " << r.out;
    EXPECT_FALSE(has_record_line(r.err)) << c.name << ": " << r.err;
  }

  // Bind mode's console is off: nothing of the root, the lock or the logger set-up is
  // written as a record, only the printed lines. (A bad port ends bind mode at once.)
  auto bind = run_installer({"--root", (tmp.path() / "root").string(), "--bind", "--port", "70000"});
  EXPECT_FALSE(has_record_line(bind.out)) << bind.out;
  EXPECT_FALSE(has_record_line(bind.err)) << bind.err;
  EXPECT_THAT(bind.out + bind.err, Not(HasSubstr("change quil root path to")));
  EXPECT_THAT(bind.out, HasSubstr("bind quil_root dir: " + (tmp.path() / "root").string() + "\n"));
  // The same record still reaches the log once the logger runs.
  EXPECT_THAT(installer_logs(tmp.path() / "root"), HasSubstr("current version: "));
}

TEST(InstallerStartup, LogLinesNameProjectRelativeSourceFiles) {
  TempDir tmp;
  run_installer({"--root", tmp.path().string(), "--no-start"});
  const std::string log = installer_logs(tmp.path());
  ASSERT_FALSE(log.empty());
  const fs::path source_dir = fs::path(QUIL_ASSET_SOURCE_DIR).parent_path().parent_path().parent_path();
  static const std::regex place(R"(^\[[^\]]+\] [A-Z]+ \[ThreadId\(\d+\)\] \[([^\]]*):(\d+)\] )");
  std::istringstream lines(log);
  std::string line;
  size_t seen = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, place)) continue;
    ++seen;
    const fs::path file = m[1].str();
    EXPECT_TRUE(file.is_relative()) << line;
    EXPECT_TRUE(fs::exists(source_dir / file)) << line;
  }
  EXPECT_GT(seen, 5u);
}

TEST(InstallerStartup, AnUnusableRootIsNamedWithItsCause) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  struct Case {
    fs::path root;
    const char* cause;
  };
  const Case cases[] = {
      {tmp.path() / "file" / "root", "Not a directory (os error 20)"},
      {tmp.path() / "file", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    auto r = run_installer({"--root", c.root.string(), "--no-start"});
    EXPECT_EQ(r.code, 255) << c.root;
    EXPECT_EQ(r.err, "mkdir for root path error: root=" + c.root.string() + ", " + c.cause + "\n");
    EXPECT_THAT(r.out, Not(HasSubstr("process mutex"))) << c.root;
  }
}

// Runs the installer with the root mounted read-only in a mount namespace of its own;
// nullopt when this machine does not allow that.
std::optional<RunResult> run_on_read_only_root(const fs::path& root) {
  auto probe = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind -o ro \"$1\" \"$1\"", "sh",
                            root.string()});
  if (probe.code != 0) return std::nullopt;
  return run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                      "mount --bind -o ro \"$1\" \"$1\" && exec \"$2\" --root \"$1\" --no-start", "sh", root.string(),
                      QUIL_HOX_INSTALLER});
}

TEST(InstallerStartup, AReadOnlyRootReportsWhyTheLockCannotBeTaken) {
  TempDir empty;
  auto first = run_on_read_only_root(empty.path());
  if (!first) GTEST_SKIP() << "no read-only bind mounts here";
  EXPECT_EQ(first->code, 255);
  EXPECT_THAT(first->out, HasSubstr("process mutex unavailable! service=hox-installer, err=create process mutex failed! "
                                    "name=quil_plock_hox-installer, file=" +
                                    (empty.path() / "run" / "quil_plock_hox-installer.lock").string() +
                                    ", err=Read-only file system (os error 30)\n"));

  // A root an earlier run used: the lock file is there, a new pid file cannot be made.
  TempDir used;
  run_installer({"--root", used.path().string(), "--no-start"});
  ASSERT_TRUE(fs::exists(used.path() / "run" / "hox-installer.pid"));
  auto second = run_on_read_only_root(used.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, 1);
  EXPECT_THAT(second->out, HasSubstr("create pid file failed! service=hox-installer, file=" +
                                     (used.path() / "run" / "hox-installer.pid").string() +
                                     ", err=Read-only file system (os error 30)\n"));
  EXPECT_THAT(second->out, Not(HasSubstr("already in running")));
}

TEST(InstallerStartup, APidFileHeldByAnotherProcessStillMeansAnotherCopy) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "flock(1) not installed";
  TempDir tmp;
  fs::create_directories(tmp.path() / "run");
  auto r = run_program({"/usr/bin/flock", "-o", (tmp.path() / "run" / "hox-installer.pid").string(),
                        QUIL_HOX_INSTALLER, "--root", tmp.path().string(), "--no-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("target process already in running! service=hox-installer, pid=0, err=LockExists\n"));
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
}

TEST(InstallerStartup, ALoggerThatCannotStartIsReportedOnce) {
  TempDir tmp;
  write_text(tmp.path() / "log" / "app" / "hox-installer", "not a folder");
  auto r = run_installer({"--root", tmp.path().string(), "--no-start"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(count_of(r.out + r.err, "init logger failed!"), 1u) << r.out << r.err;
  EXPECT_FALSE(fs::exists(tmp.path() / "etc"));
}

TEST(InstallerStartup, ARelativeRootIsMadeAbsoluteOnce) {
  TempDir tmp;
  const fs::path abs = tmp.path() / "rel" / "root";
  auto r = run_installer({"--root", "rel/root", "--no-start"}, {}, tmp.path());
  EXPECT_THAT(r.out, HasSubstr("bind quil_root dir: " + abs.string() + "\n"));
  EXPECT_THAT(installer_logs(abs), HasSubstr("root dir is " + abs.string() + "\n"));
  const std::string config = read_text(abs / "etc" / "hox-daemon" / "system-config.toml");
  EXPECT_THAT(config, HasSubstr("local_store = \"" + (abs / "repo_store").string() + "\"\n"));
  EXPECT_TRUE(fs::exists(abs / "run" / "hox-installer.pid"));
}

}  // namespace

}  // namespace installer_startup_test
