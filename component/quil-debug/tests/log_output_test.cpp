/*
 * Tests the way of a log record from its level check to the finished line on disk or on standard
 * error. The formatters and the rotating file writer are tested by themselves first, then the
 * dispatcher that picks a writer by the record's target, and last the builder that creates a
 * dispatcher and installs it for the process. File writers buffer, so a test reads a file after
 * flush(), after a line that goes out at once, or by polling. The installed logger, the facade's
 * level, the process arguments and the environment are shared by the whole process, which is why
 * the helpers here set them up and put them back.
 */
#include <gtest/gtest.h>


// libstdc++'s <regex> trips -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#pragma GCC diagnostic pop

#include "quil_base/base/clock.h"
#include "quil_debug/log/file_writer.h"
#include "quil_debug/log/level_spec.h"
#include "quil_debug/log/log_format.h"
#include "quil_debug/log/quil_log.h"
#include "quil_debug/process_info.h"
#include "quil_testing/eventually.h"
#include "test_support.h"

namespace log_output_test {

using namespace quil_debug::log;
using quil_base::log::Level;
using quil_base::log::Record;
using quil_test::ScopedEnv;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
namespace fs = std::filesystem;

namespace {

// Regex pieces, not whole patterns; the layouts below join them with the fixed text. The time has
// six fractional digits, which are microseconds.
const std::string kTime = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
const std::string kZone = R"([+-]\d{2}:\d{2})";

// The process id is part of the log file names, so the tests must build the names at run time.
std::string pid() { return std::to_string(quil_platform::current_pid()); }

Record rec(Level l, std::string_view target, std::string_view msg, std::string_view file = "src/a.cpp",
           uint32_t line = 12) {
  return Record{l, target, file, line, msg};
}

// The environment variables that change levels, cleared for a test.
struct CleanLogEnv {
  ScopedEnv filter{kLogFilterEnv, std::nullopt};
  ScopedEnv console{kConsoleLevelEnv, std::nullopt};
  ScopedEnv file{kFileLevelEnv, std::nullopt};
};

}  // namespace

TEST(LogFormat, EveryLineFormatMatchesItsLayout) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string line;
    std::string pattern;
  };
  const Case cases[] = {
      {format_log_line(rec(Level::Warn, "quil_zav::stream", "hello world"), now, 7),
       R"(\[)" + kTime + " " + kZone + R"(\] WARN \[ThreadId\(7\)\] \[src/a\.cpp:12\] hello world\n)"},
      {format_log_line(Record{Level::Trace, "t", "", 99, "no file"}, now, 1),
       R"(\[)" + kTime + " " + kZone + R"(\] TRACE \[ThreadId\(1\)\] \[<unnamed>:0\] no file\n)"},
      {format_console_line(rec(Level::Error, "quil_zav::stream", "boom"), now, 3),
       R"(\[)" + kTime + R"(\] ERROR \[ThreadId\(3\)\] \[quil_zav::stream\] boom\n)"},
      {format_console_line(rec(Level::Info, "", "anon"), now, 3),
       R"(\[)" + kTime + R"(\] INFO \[ThreadId\(3\)\] \[<unnamed>\] anon\n)"},
      {format_plain_line(rec(Level::Debug, "hox_daemon::x", "plain")), R"(DEBUG \[hox_daemon::x\] plain\n)"},
      {format_plain_line(rec(Level::Info, "", "p")), R"(INFO \[<unnamed>\] p\n)"},
  };
  // regex_match has to cover the whole string, so a missing line feed or text after it fails too.
  for (const auto& c : cases) EXPECT_TRUE(std::regex_match(c.line, std::regex(c.pattern))) << c.line;
}

TEST(LogFormat, LocalTimeAgreesWithTheSystemsDateTool) {
  // 2023-05-15 10:20:30.123456789 UTC, rendered in the zone the process runs in.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1684146030)) + std::chrono::nanoseconds(123456789);
  // The date program inherits the environment of this process and so works in the same time zone.
  // The test therefore needs no fixed offset and holds in whatever zone the machine is set to.
  auto date = quil_test::run_command("date -d @1684146030 '+%Y-%m-%d %H:%M:%S %:z'");
  ASSERT_EQ(date.status, 0);
  std::string expected = date.out.substr(0, date.out.size() - 1);  // without the line feed
  std::string ours = format_local_time(t, 6, true);
  // The first 19 characters are "YYYY-MM-DD HH:MM:SS" and the rest is a space and the offset, so
  // the fraction goes in between. Digits are cut, not rounded: .123456789 gives .123456 at six
  // places, where rounding would give .123457.
  EXPECT_EQ(ours, expected.substr(0, 19) + ".123456" + expected.substr(19));
  EXPECT_EQ(format_local_time(t, 3, false), expected.substr(0, 19) + ".123");
  EXPECT_EQ(format_local_time(t, 9, false), expected.substr(0, 19) + ".123456789");
}

// The text of the second and of the thread is kept between lines: each line still shows
// its own time, zone and thread.
TEST(LogFormat, EachLineShowsItsOwnSecondAndThread) {
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1684146030));
  // Two times in one second, two in the next, then one 200 days back. The last shows that a kept
  // second must also be given up when the time goes backwards, not just when it moves on.
  const system_clock::time_point times[] = {base + microseconds(1), base + microseconds(999999), base + seconds(1),
                                            base + seconds(1) + microseconds(5), base - seconds(86400 * 200)};
  // Thread 1 comes back after 7, so text kept for an earlier thread number can't slip through.
  for (uint64_t thread : {1u, 7u, 1u}) {
    for (auto t : times) {
      std::string line = format_log_line(rec(Level::Info, "quil_util::x", "m"), t, thread);
      EXPECT_EQ(line, "[" + format_local_time(t, 6, true) + "] INFO [ThreadId(" + std::to_string(thread) +
                          ")] [src/a.cpp:12] m\n");
    }
  }
  // Both lines go into one string, which shows that the function appends and doesn't replace. They
  // differ in second and in thread, so the second line can't borrow either from the first.
  std::string both;
  append_log_line(both, rec(Level::Warn, "t", "one"), times[0], 2);
  append_log_line(both, rec(Level::Error, "t", "two"), times[2], 3);
  EXPECT_EQ(both, format_log_line(rec(Level::Warn, "t", "one"), times[0], 2) +
                      format_log_line(rec(Level::Error, "t", "two"), times[2], 3));
}

// A line waits in the buffer for at most kFlushDelay; a line written with flush_now goes
// out at once with those before it; flush() writes everything out.
TEST(RotatingFileWriter, BuffersLinesForAMomentAndUrgentOnesGoAtOnce) {
  fs::path dir = quil_test::scratch_dir("buffered");
  // The options are folder, program name, id, size limit and number of rotated files to keep. With
  // a limit of 1 MiB no rotation can get in the way here.
  auto w = RotatingFileWriter::open(FileWriterOptions{dir, "prog", "9", 1 << 20, 3});
  ASSERT_TRUE(w);
  const fs::path file = dir / "prog_9_rCURRENT.log";
  (*w)->write("first\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(quil_testing::eventually([&] { return quil_test::read_file(file) == "first\n"; }))
      << quil_test::read_file(file);
  // The lower bound shows that the line really waited. The clock was read after the write, so the
  // measured time can come out shorter than the full delay; half of it leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kFlushDelay / 2);
  (*w)->write("second\n");
  (*w)->write("urgent\n", true);
  // Read with no flush and no waiting: the urgent write alone must have brought out "second" as
  // well, and in order.
  EXPECT_EQ(quil_test::read_file(file), "first\nsecond\nurgent\n");
  (*w)->write("third\n");
  (*w)->flush();
  EXPECT_EQ(quil_test::read_file(file), "first\nsecond\nurgent\nthird\n");
  // What is still buffered when the writer goes is written out.
  (*w)->write("last\n");
  // w-> reaches the pointer held in the result and (*w)-> the writer behind it. This reset()
  // therefore destroys the writer.
  w->reset();
  EXPECT_EQ(quil_test::read_file(file), "first\nsecond\nurgent\nthird\nlast\n");
  fs::remove_all(dir);
}

TEST(RotatingFileWriter, RotatesPastTheLimitAndKeepsTheNewestFiles) {
  fs::path dir = quil_test::scratch_dir("rotate");
  // Files of another run (another process id) are never touched.
  quil_test::write_file(dir / "prog_999999_r00000.log", "old run");
  auto w = RotatingFileWriter::open(FileWriterOptions{dir, "prog", "4242", 100, 3});
  ASSERT_TRUE(w) << w.error().to_string();
  std::string line(60, 'x');
  // With the line feed this is 61 bytes. The size is compared before a line is written: at 61 the
  // second line still goes in and makes 122, which is past 100, so the third line rotates first. A
  // file can thus end up larger than the limit.
  line += "\n";
  // The first line fits; each later line finds the file past 100 bytes only every other time.
  for (int i = 0; i < 12; ++i) (*w)->write(line);
  (*w)->flush();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, and the comparison below needs one.
  std::sort(names.begin(), names.end());
  // 12 lines of 61 bytes, two to a file: 5 rotations (r00000..r00004), 3 kept.
  std::vector<std::string> expected = {"prog_4242_r00002.log", "prog_4242_r00003.log", "prog_4242_r00004.log",
                                       "prog_4242_rCURRENT.log", "prog_999999_r00000.log"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(quil_test::read_file(dir / "prog_4242_r00004.log"), line + line);
  // The current file already holds 122 bytes, yet it stays current, because rotation waits for the
  // next line.
  EXPECT_EQ(quil_test::read_file(dir / "prog_4242_rCURRENT.log"), line + line);
  fs::remove_all(dir);
}

// Whether every descriptor of this process open on a file in `dir` is close-on-exec,
// read from /proc: the flags of /proc/self/fdinfo are octal, O_CLOEXEC is 02000000.
static std::vector<bool> cloexec_of_files_in(const fs::path& dir) {
  std::vector<bool> out;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path(), ec);
    // Descriptors that are not files in dir drop out here; a link text such as "pipe:[123]" has an
    // empty parent path. The entries in /proc name resolved paths, so dir must be made canonical
    // before the two are compared. A link that can no longer be read is skipped.
    if (ec || target.parent_path() != fs::canonical(dir)) continue;
    std::istringstream info(quil_test::read_file(fs::path("/proc/self/fdinfo") / e.path().filename()));
    // Reads word by word until "flags:" turns up; the word after it is the number.
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      std::string octal;
      info >> octal;
      out.push_back((std::stoul(octal, nullptr, 8) & 02000000) != 0);
    }
  }
  return out;
}

TEST(RotatingFileWriter, LogFilesAreClosedOnExec) {
  // A service started from this process must not inherit the log files.
  fs::path dir = quil_test::scratch_dir("cloexec");
  auto w = RotatingFileWriter::open(FileWriterOptions{dir, "prog", "5", 10, 10});
  ASSERT_TRUE(w);
  // One element is added for each matching descriptor, so equality with {true} also says that
  // exactly one log file is open.
  EXPECT_EQ(cloexec_of_files_in(dir), std::vector<bool>{true});
  (*w)->write(std::string(20, 'z') + "\n");
  (*w)->write("after rotation\n");  // the fresh file after a rotation, too
  (*w)->flush();
  // Proves that the rotation took place: 21 bytes are past the limit of 10. Without this, the
  // check below might look at the first descriptor again.
  ASSERT_TRUE(fs::exists(dir / "prog_5_r00000.log"));
  // Still a single entry, so the rotated file's descriptor was closed as well.
  EXPECT_EQ(cloexec_of_files_in(dir), std::vector<bool>{true});
  w->reset();
  fs::remove_all(dir);
}

TEST(RotatingFileWriter, CounterContinuesAboveTheHighestPresent) {
  fs::path dir = quil_test::scratch_dir("counter");
  // The highest number counts and gaps are not filled: with 7 and 41 present the next file is 42,
  // not 8. Reusing a low number would make a new file look like the oldest one.
  quil_test::write_file(dir / "prog_7_r00041.log", "");
  quil_test::write_file(dir / "prog_7_r00007.log", "");
  // The size of a file that is already there counts from the start. Its 20 bytes are past the
  // limit of 10, so the first line written moves it away instead of being added to it.
  quil_test::write_file(dir / "prog_7_rCURRENT.log", std::string(20, 'a'));  // already past the limit
  auto w = RotatingFileWriter::open(FileWriterOptions{dir, "prog", "7", 10, 10});
  ASSERT_TRUE(w);
  (*w)->write("next\n");
  (*w)->flush();
  EXPECT_EQ(quil_test::read_file(dir / "prog_7_r00042.log"), std::string(20, 'a'));
  EXPECT_EQ(quil_test::read_file(dir / "prog_7_rCURRENT.log"), "next\n");
  fs::remove_all(dir);
}

TEST(RotatingFileWriter, DefaultLimitsRotateBeyondTenMebibytesAndKeepTen) {
  fs::path dir = quil_test::scratch_dir("defaults");
  // Size limit and file count are left out on purpose, so the defaults of the options apply.
  auto w = RotatingFileWriter::open(FileWriterOptions{dir, "prog", "1"});
  ASSERT_TRUE(w);
  // A file of exactly the limit has not grown beyond it.
  std::string exact(kDefaultFileMaxSize - 1, 'y');
  // With its line feed the text is exactly kDefaultFileMaxSize bytes, which sits on the limit
  // without passing it.
  exact += "\n";
  (*w)->write(exact);
  (*w)->write("a\n");
  (*w)->flush();
  // "a" was still added to the full file, since rotation needs a size above the limit. The file is
  // now two bytes over, and the next line will rotate it.
  EXPECT_FALSE(fs::exists(dir / "prog_1_r00000.log"));
  // Now beyond: every further line starts a new file; 11 rotations leave 10.
  for (int i = 0; i < 11; ++i) {
    (*w)->write(exact);
    (*w)->write("b\n");
  }
  (*w)->flush();
  std::vector<std::string> rotated;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string() != "prog_1_rCURRENT.log") rotated.push_back(e.path().filename().string());
  std::sort(rotated.begin(), rotated.end());
  // Each round rotates once, before its long line; the short line then fits because the size is
  // exactly at the limit. The 11 rotations produce r00000 to r00010, and keeping ten removes
  // r00000.
  ASSERT_EQ(rotated.size(), 10u);
  EXPECT_EQ(rotated.front(), "prog_1_r00001.log");
  EXPECT_EQ(rotated.back(), "prog_1_r00010.log");
  // The last round left its long line and the two bytes of "b" and a line feed.
  EXPECT_EQ(fs::file_size(dir / "prog_1_rCURRENT.log"), kDefaultFileMaxSize + 2);
  fs::remove_all(dir);
}

TEST(LevelSpec, ParsesDefaultAndModuleEntries) {
  // Spaces around entries and around the equals sign are dropped, level words may be in capitals,
  // and the empty entry between two commas is passed over.
  auto s = parse_level_spec(" debug , quil_zav=TRACE,,hox_daemon = warn");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->default_level, LogLevel::Debug);
  EXPECT_EQ(s->module_level("quil_zav"), LogLevel::Trace);
  EXPECT_EQ(s->module_level("hox_daemon"), LogLevel::Warn);
  // A module must be named in full: "quil" is merely the start of a listed name. The answer is an
  // empty optional and not the default level, so a caller can tell "not named" from "named".
  EXPECT_EQ(s->module_level("quil"), std::nullopt);
  // The highest level counts over the default and the modules together: debug, trace and warn give
  // trace.
  EXPECT_EQ(s->max_level(), LogLevel::Trace);
  EXPECT_EQ(parse_level_spec("")->max_level(), LogLevel::Off);
  // One bad entry fails the whole text; none of them is taken as Off.
  for (const char* bad : {"loud", "quil_zav=", "=info", "quil_zav=verbose"}) {
    auto r = parse_level_spec(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
  }
}

// Forgets the logger a test started and puts the facade's level back.
struct RestoreStartedLogger {
  // Read when the object is made, so it must be declared before the test starts a logger or
  // changes the level.
  Level level = quil_base::log::max_level();
  ~RestoreStartedLogger() {
    detail::reset_started_logger_for_tests();
    quil_base::log::set_max_level(level);
  }
};

// Gives each dispatcher test a folder of its own, cleared level variables and a fixed set of
// process arguments. The dispatcher() helper keeps what creation prints in printed_, and the file
// helpers read the current global file and the current file of the zav module.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = quil_test::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    // The base name of the first argument without .exe, hox-installer, begins the log file names.
    // All three arguments reappear in the start banner.
    quil_debug::set_process_args({"/quil/hox-installer.exe", "--target", "solo"});
  }
  void TearDown() override {
    quil_debug::set_process_args({});
    fs::remove_all(dir_);
  }
  LogConfig config() {
    LogConfig c(dir_);
    return c;
  }
  std::shared_ptr<LogDispatcher> dispatcher(const LogConfig& c) {
    CaptureStdout();
    auto d = LogDispatcher::create(c, {});
    printed_ = GetCapturedStdout();
    // A fatal ASSERT can't be used in a function that returns a value, so a failure is noted and
    // null returned; callers must assert on the pointer. The error is read just when the check
    // fails.
    EXPECT_TRUE(d) << d.error().to_string();
    return d ? *d : nullptr;
  }
  std::string global_file() { return quil_test::read_file(dir_ / ("hox-installer_" + pid() + "_rCURRENT.log")); }
  // The module's file setting stands between the program name and the process id, while the global
  // file has no such part.
  std::string zav_file() { return quil_test::read_file(dir_ / ("hox-installer_zav_" + pid() + "_rCURRENT.log")); }

  fs::path dir_;
  std::string printed_;
  // Members are built before SetUp runs, so the variables are already cleared when a test body
  // begins. A test that needs one sets it on top with its own ScopedEnv.
  CleanLogEnv env_;
};

TEST_F(LoggerTest, RecordsGoToTheirModulesFilesThroughTheirGates) {
  LogConfig c = config();
  c.global.console = LogLevel::Off;
  LogModuleConfig zav("quil_zav");
  // With a file of its own the module gets a separate writer. The asio entry below has none and
  // passes its records to the global writer, but keeps its own level.
  zav.file = "zav";
  zav.level = LogLevel::Info;
  zav.console = LogLevel::Debug;
  c.add_mod(zav);
  c.add_default_mod("asio", LogLevel::Warn);
  auto d = dispatcher(c);
  ASSERT_TRUE(d);
  EXPECT_NE(printed_.find("new logger mod with isolate file: quil_zav info"), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("new logger mod clone from global: asio warn"), std::string::npos) << printed_;
  // The maximum is taken over the levels and not the consoles: zav's console at debug doesn't
  // raise it, because a debug record is cut by the module's level before the console is asked.
  EXPECT_EQ(d->max_level(), LogLevel::Info);

  CaptureStderr();
  d->write(rec(Level::Info, "quil_zav::tunnel::container", "zav info"));
  d->write(rec(Level::Debug, "quil_zav::stream", "zav debug"));  // cut by the module's level, not its console
  d->write(rec(Level::Info, "hox_installer", "global info"));
  d->write(rec(Level::Debug, "hox_installer", "global debug"));
  d->write(rec(Level::Info, "asio::reactor", "asio info"));      // cut at warn
  d->write(rec(Level::Warn, "asio::reactor", "asio warn"));      // through the global writer
  d->write(rec(Level::Info, "quil_zavx::y", "not zav"));         // first segment must match exactly
  // Info lines wait in the buffers, so the files may lack them until this flush.
  d->flush();
  std::string err = GetCapturedStderr();

  std::string zav_text = zav_file();
  std::string global_text = global_file();
  EXPECT_NE(zav_text.find("zav info"), std::string::npos);
  EXPECT_EQ(zav_text.find("zav debug"), std::string::npos);
  EXPECT_EQ(global_text.find("zav info"), std::string::npos);
  EXPECT_NE(global_text.find("not zav"), std::string::npos);
  EXPECT_NE(global_text.find("global info"), std::string::npos);
  EXPECT_EQ(global_text.find("global debug"), std::string::npos);
  EXPECT_EQ(global_text.find("asio info"), std::string::npos);
  EXPECT_NE(global_text.find("asio warn"), std::string::npos);
  // Global console off: only the zav writer echoes, and only what passed its gate.
  EXPECT_NE(err.find("[quil_zav::tunnel::container] zav info"), std::string::npos) << err;
  // Shows that each writer has its own console setting: the same kind of record is echoed by zav
  // and not by global.
  EXPECT_EQ(err.find("global info"), std::string::npos) << err;
  EXPECT_EQ(err.find("zav debug"), std::string::npos) << err;

  EXPECT_TRUE(d->enabled(Level::Info, "quil_zav::x"));
  EXPECT_FALSE(d->enabled(Level::Debug, "quil_zav::x"));
  // asio is held to its own limit of warn, even though the writer it shares lets info through.
  EXPECT_FALSE(d->enabled(Level::Info, "asio"));
}

// Warn and error lines reach the file at once, with the lines before them; info lines
// follow within the flush delay.
TEST_F(LoggerTest, WarnAndErrorLinesReachTheFileAtOnce) {
  LogConfig c = config();
  c.global.console = LogLevel::Off;
  auto d = dispatcher(c);
  ASSERT_TRUE(d);
  d->write(rec(Level::Info, "hox_installer", "plain info"));
  d->write(rec(Level::Warn, "hox_installer", "a warning"));
  // No flush before this read, or the test couldn't tell an immediate write from a buffered one.
  // The info line is there as well, because the warning pushed it out.
  std::string text = global_file();
  EXPECT_NE(text.find("plain info"), std::string::npos) << text;
  EXPECT_NE(text.find("a warning"), std::string::npos) << text;
  d->write(rec(Level::Error, "hox_installer", "an error"));
  EXPECT_NE(global_file().find("an error"), std::string::npos);
  d->write(rec(Level::Info, "hox_installer", "later info"));
  EXPECT_TRUE(quil_testing::eventually([&] { return global_file().find("later info") != std::string::npos; }))
      << global_file();
}

TEST_F(LoggerTest, AdditionalTargetsGetOwnedCopiesOfAdmittedRecords) {
  struct Keep : QuilLogTarget {
    std::vector<QuilLogRecord> got;
    // Copies the record, so it can be examined after write() has returned.
    void log(const QuilLogRecord& r) override { got.push_back(r); }
  };
  auto keep = std::make_shared<Keep>();
  // The record's time is read from this clock, so it must be in place before the first write for
  // the exact time below to hold.
  quil_base::base::ScopedManualClock clock;
  clock->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1684146030)));
  LogConfig c = config();
  c.global.console = LogLevel::Off;
  CaptureStdout();
  auto d = LogDispatcher::create(c, {keep});
  GetCapturedStdout();
  ASSERT_TRUE(d);
  (*d)->write(rec(Level::Warn, "hox_daemon::x", "kept"));
  (*d)->write(rec(Level::Debug, "hox_daemon::x", "gated"));
  (*d)->write(Record{Level::Error, "t", "", 0, "no file"});
  // The debug record stops at the global level of info and never reaches the target. Two of three
  // arrive, though the console is off.
  ASSERT_EQ(keep->got.size(), 2u);
  EXPECT_EQ(keep->got[0].content, "kept");
  EXPECT_EQ(keep->got[0].target, "hox_daemon::x");
  EXPECT_EQ(keep->got[0].file, "src/a.cpp");
  EXPECT_EQ(keep->got[0].line, 12u);
  EXPECT_EQ(keep->got[0].level, LogLevel::Warn);
  // Node time: microseconds since 1601-01-01.
  EXPECT_EQ(keep->got[0].time, 1684146030ull * 1000000 + 11644473600000000ull);
  // An empty file name becomes an absent file, and the line number is left out with it.
  EXPECT_FALSE(keep->got[1].file.has_value());
  EXPECT_FALSE(keep->got[1].line.has_value());
}

TEST_F(LoggerTest, ConsoleEchoesOnlyWhatPassesIt) {
  LogConfig c = config();
  // The level lets debug into the file while the console stops below warn, so the two outputs must
  // differ.
  c.global.level = LogLevel::Debug;
  c.global.console = LogLevel::Warn;
  auto d = dispatcher(c);
  ASSERT_TRUE(d);
  CaptureStderr();
  d->write(rec(Level::Debug, "m", "d-line"));
  d->write(rec(Level::Warn, "m", "w-line"));
  d->flush();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.find("d-line"), std::string::npos);
  // The pattern is anchored at both ends, so the warning must be the sole text on standard error.
  // The thread number isn't known beforehand and may be any digits.
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\[)" + kTime + R"(\] WARN \[ThreadId\(\d+\)\] \[m\] w-line\n$)")))
      << err;
  std::string file = global_file();
  EXPECT_NE(file.find("d-line"), std::string::npos);
  EXPECT_NE(file.find("w-line"), std::string::npos);
}

TEST_F(LoggerTest, GlobalFileOffWritesToStandardErrorOnly) {
  LogConfig c = config();
  // Both fields change together, as they do when a section says file = "off".
  c.global.file_enabled = false;
  c.global.file.reset();
  // Standard error takes the place of the file here, so the console setting doesn't silence it.
  // The line also comes in the plain layout, without time or thread.
  c.global.console = LogLevel::Off;
  auto d = dispatcher(c);
  ASSERT_TRUE(d);
  CaptureStderr();
  d->write(rec(Level::Info, "hox_installer::main", "to stderr"));
  d->flush();
  EXPECT_EQ(GetCapturedStderr(), "INFO [hox_installer::main] to stderr\n");
  // Not even an empty log file may be created.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LoggerTest, FilterVariableWinsForWritersItNames) {
  LogConfig c = config();
  LogModuleConfig zav("quil_zav");
  zav.file = "zav";
  c.add_mod(zav);
  {
    // A bare level applies to the global writer, to its level and its console alike. The zav
    // module has its own writer and isn't named, so it keeps info.
    ScopedEnv v(kLogFilterEnv, "debug");
    auto d = dispatcher(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->global().config().level, LogLevel::Debug);
    EXPECT_EQ(d->global().config().console, LogLevel::Debug);
    EXPECT_EQ(d->get_logger("quil_zav::x").config().level, LogLevel::Info);
  }
  {
    // Naming one module leaves the global writer at its configured level; it doesn't fall to Off
    // for want of a default. The overall maximum rises to trace with the module.
    ScopedEnv v(kLogFilterEnv, "quil_zav=trace");
    auto d = dispatcher(c);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->global().config().level, LogLevel::Info);
    EXPECT_EQ(d->get_logger("quil_zav::x").config().level, LogLevel::Trace);
    EXPECT_EQ(d->max_level(), LogLevel::Trace);
  }
  {
    // A text that can't be parsed is printed and then has no effect, so the configured levels
    // stay.
    ScopedEnv v(kLogFilterEnv, "quil_zav=noisy");
    auto d = dispatcher(c);
    ASSERT_TRUE(d);
    EXPECT_NE(printed_.find("mod=global, value=quil_zav=noisy"), std::string::npos) << printed_;
    EXPECT_EQ(d->get_logger("quil_zav::x").config().level, LogLevel::Info);
  }
}

TEST_F(LoggerTest, BuildFailsWhenTheLogFolderIsAFile) {
  // The builder places its files below a folder called log, which can't be created while a regular
  // file has that name.
  quil_test::write_file(dir_ / "log", "not a folder");
  CaptureStdout();
  auto logger = QuilLoggerBuilder(dir_, "hox-installer", false).disable_file_config(true).build();
  std::string out = GetCapturedStdout();
  ASSERT_FALSE(logger);
  EXPECT_EQ(logger.error().code(), quil_base::ErrorCode::Unknown);
  // rfind with position 0 looks at the start alone, so a result of 0 means that the message begins
  // with this text.
  EXPECT_EQ(logger.error().msg().rfind("init logger failed! ", 0), 0u) << logger.error().msg();
  EXPECT_NE(out.find("init logger failed! "), std::string::npos);
}

TEST_F(LoggerTest, ModuleWithUnusableFileFallsBackToGlobal) {
  LogConfig c = config();
  LogModuleConfig evil("../escape");  // a section name that is not a plain file name
  evil.level = LogLevel::Trace;
  c.add_mod(evil);
  auto d = dispatcher(c);
  ASSERT_TRUE(d);
  // The module is dropped as a whole, its trace level included. Its records find no module of that
  // name and go through the global writer, as the info line below shows.
  EXPECT_TRUE(d->mods().empty());
  EXPECT_FALSE(fs::exists(dir_.parent_path() / ("escape_" + pid() + "_rCURRENT.log")));
  d->write(rec(Level::Info, "../escape::x", "fallback"));
  d->flush();
  EXPECT_NE(global_file().find("fallback"), std::string::npos);
}

TEST_F(LoggerTest, BuilderPlacesFilesAndZavModule) {
  CaptureStdout();
  // The third argument chooses the folder: true puts the files under log/app/<name>, false under
  // log/<name>, as the service at the end of this test shows.
  auto logger = QuilLoggerBuilder(dir_, "hox-installer", true)
                    .level("info")
                    .console("off")
                    .zav_log("info", "debug")
                    .disable_file_config(true)
                    .build();
  GetCapturedStdout();
  ASSERT_TRUE(logger) << logger.error().to_string();
  fs::path folder = dir_ / "log" / "app" / "hox-installer";
  EXPECT_TRUE(fs::exists(folder / ("hox-installer_" + pid() + "_rCURRENT.log")));
  // zav_log() alone is enough to give that module a file beside the global one.
  EXPECT_TRUE(fs::exists(folder / ("hox-installer_zav_" + pid() + "_rCURRENT.log")));
  // The library defaults are there, without files.
  for (const auto& [name, level] : kLibraryModules) {
    ASSERT_TRUE(logger->config().mods.contains(std::string(name))) << name;
    EXPECT_EQ(logger->config().mods.at(std::string(name)).level, level);
    EXPECT_FALSE(logger->config().mods.at(std::string(name)).file);
  }
  // Not built: the folder can be read from the settings, so no file has to be created for this
  // check.
  auto service = QuilLoggerBuilder(dir_, "hox-daemon", false).disable_file_config(true);
  EXPECT_EQ(service.config().log_dir, dir_ / "log" / "hox-daemon");
}

TEST_F(LoggerTest, DebugTomlLogNodeIsAppliedUnlessDisabled) {
  LogConfig c = config();
  c.global.level = LogLevel::Info;
  auto doc = toml::parse("[log.global]\nlevel = \"trace\"\n[log.hox_daemon]\nconsole = \"off\"\n");
  // The configuration is handed in as a result instead of being taken from the process-wide one,
  // which is read once and couldn't serve the three cases here.
  detail::apply_debug_config(c, quil_base::Result<toml::table>(doc));
  EXPECT_EQ(c.global.level, LogLevel::Trace);
  EXPECT_TRUE(c.mods.contains("hox_daemon"));
  // A failed or missing configuration leaves the settings as they are.
  LogConfig untouched = config();
  // A missing debug.toml is an ordinary case, so the error must pass without changing a setting.
  detail::apply_debug_config(untouched, std::unexpected(quil_base::Error::from_code(quil_base::ErrorCode::NotFound)));
  EXPECT_EQ(untouched.global.level, LogLevel::Info);
  // A `log` that is not a table is printed and skipped.
  CaptureStdout();
  detail::apply_debug_config(untouched, quil_base::Result<toml::table>(toml::parse("log = 1")));
  EXPECT_NE(GetCapturedStdout().find("load log config error! err: (InvalidFormat, invalid log config format!"),
            std::string::npos);
}

TEST_F(LoggerTest, StartInstallsOnceAndLogsTheBannerWithoutValues) {
  ScopedEnv secret("QUIL_TEST_SECRET_VALUE", "s3cr3t-value");
  // Declared before either logger starts, so it notes the level from before the test. Locals are
  // destroyed in reverse order, so its clean-up comes after the two builds are gone.
  RestoreStartedLogger restore;
  CaptureStdout();
  auto first = QuilLoggerBuilder(dir_, "first", true).console("off").disable_file_config(true).build();
  ASSERT_TRUE(first);
  std::move(*first).start();
  auto second = QuilLoggerBuilder(dir_, "second", true).level("debug").console("off").disable_file_config(true).build();
  ASSERT_TRUE(second);
  // start() consumes the logger it is called on, so the dispatcher has to be fetched beforehand
  // for the comparison with the installed sink.
  auto second_dispatcher = second->dispatcher();
  std::move(*second).start();
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("log max level: info"), std::string::npos);
  EXPECT_NE(out.find("log max level: debug"), std::string::npos);
  EXPECT_NE(out.find("set logger failed!"), std::string::npos);
  // The facade's level is the second's, but the first logger stays installed.
  EXPECT_EQ(quil_base::log::max_level(), Level::Debug);
  // The second start fails to install its dispatcher but still changes the level, which is shared
  // by the process.
  EXPECT_NE(quil_base::log::sink(), second_dispatcher);
  // The banner is logged at info and may still be in the buffer when the file is read.
  quil_base::log::flush();
  std::string first_log = quil_test::read_file(dir_ / "log/app/first" / ("hox-installer_" + pid() + "_rCURRENT.log"));
  // Both banners went to the first logger.
  size_t args = 0, versions = 0;
  for (const auto& l : quil_test::lines_of(first_log)) {
    // The closing bracket ties the match to the start of the message, so a line that merely
    // mentions "arg: " further on isn't counted.
    if (l.find("] arg: ") != std::string::npos) ++args;
    if (l.find("] current version: 1.1.") != std::string::npos) ++versions;
  }
  EXPECT_EQ(args, 6u);  // three arguments, two banners
  EXPECT_EQ(versions, 2u);
  EXPECT_NE(first_log.find("] arg: /quil/hox-installer.exe"), std::string::npos);
  EXPECT_TRUE(std::regex_search(first_log, std::regex(R"(\] current dir: Ok\(".*"\))")));
  // The line feed straight after the name shows that nothing follows it; the next check makes sure
  // the value appears nowhere else in the file either.
  EXPECT_NE(first_log.find("] env: QUIL_TEST_SECRET_VALUE\n"), std::string::npos);
  EXPECT_EQ(first_log.find("s3cr3t-value"), std::string::npos);
}

namespace {

TEST(LoggerStart, RecordsBeforeTheStartGoNowhereAndTheStartedLoggerStays) {
  RestoreStartedLogger restore;
  detail::reset_started_logger_for_tests();
  // With the level fully open, the silence checked below has to come from the discarding sink and
  // not from the level.
  quil_base::log::set_max_level(Level::Trace);
  discard_records_until_started();
  CaptureStderr();
  CaptureStdout();
  QLOG_TARGET(Level::Error, "quil_debug::test", "before the start");
  std::string err = GetCapturedStderr();
  std::string out = GetCapturedStdout();
  // Joined so that one check covers both streams.
  EXPECT_EQ(err + out, "");

  auto started = std::make_shared<quil_base::log::CaptureSink>();
  // Discarding until the start must not count as a started logger, or this first real installation
  // would be refused.
  ASSERT_TRUE(try_install_process_logger(started));
  // Too late: the started logger keeps every record.
  discard_records_until_started();
  QLOG_TARGET(Level::Error, "quil_debug::test", "after the start");
  EXPECT_EQ(started->count("after the start"), 1u);
  // Records from before the start are lost for good: they are not kept and handed on once a logger
  // is in place.
  EXPECT_EQ(started->count("before the start"), 0u);
}

}  // namespace

}  // namespace log_output_test
