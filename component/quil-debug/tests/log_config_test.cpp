/*
 * Tests how the text of a debug configuration becomes log settings: level words, the keys of one
 * module section, the two environment overrides, and the [log] node that holds all sections. A
 * module starts from its defaults, load() lays the section's keys over them, and the overrides
 * come last. Bad input is mostly checked through standard output, because a wrong key or value is
 * printed and skipped while the rest still applies. Tests that expect exact levels clear the
 * override variables first.
 */
#include "quil_debug/log/log_config.h"

#include <gtest/gtest.h>

#include "quil_base/log/log.h"
#include "test_support.h"

namespace log_config_test {

using namespace quil_debug::log;
using quil_base::log::ScopedCapture;
using quil_test::ScopedEnv;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

toml::table parse(std::string_view text) { return toml::parse(text); }

// Keeps the two level variables out of the way of a test.
struct NoLevelEnv {
  // A variable left set in the shell that runs the tests would replace the level of each section
  // loaded, and the expected values below would no longer hold.
  ScopedEnv console{kConsoleLevelEnv, std::nullopt};
  ScopedEnv file{kFileLevelEnv, std::nullopt};
};

}  // namespace

TEST(LogLevel, WordsAreExactAndUnknownWordsSilence) {
  struct Case {
    const char* word;
    LogLevel level;
    bool printed;
  };
  const Case cases[] = {
      {"off", LogLevel::Off, false},   {"error", LogLevel::Error, false}, {"warn", LogLevel::Warn, false},
      {"info", LogLevel::Info, false}, {"debug", LogLevel::Debug, false}, {"trace", LogLevel::Trace, false},
      {"INFO", LogLevel::Off, true},   {"warning", LogLevel::Off, true},  {" info", LogLevel::Off, true},
      {"", LogLevel::Off, true},
  };
  for (const auto& c : cases) {
    CaptureStdout();
    EXPECT_EQ(log_level_from_str(c.word), c.level) << c.word;
    std::string out = GetCapturedStdout();
    // The rejected word is printed as it was given, so the empty word yields "invalid log level: "
    // followed directly by the line feed.
    EXPECT_EQ(out, c.printed ? std::string("invalid log level: ") + c.word + "\n" : "") << c.word;
    // The way back from level to word holds for known words alone: "INFO" becomes Off, and Off is
    // written "off".
    if (!c.printed) {
      EXPECT_EQ(log_level_word(c.level), c.word);
    }
  }
  // An info record passes info, debug and trace, not warn; nothing passes off.
  EXPECT_TRUE(level_passes(LogLevel::Info, LogLevel::Info));
  // The first argument is the record's level, the second the limit it is held against. Swapping
  // them would turn the results for trace and warn around.
  EXPECT_TRUE(level_passes(LogLevel::Info, LogLevel::Trace));
  EXPECT_FALSE(level_passes(LogLevel::Info, LogLevel::Warn));
  EXPECT_FALSE(level_passes(LogLevel::Error, LogLevel::Off));
}

TEST(LogModuleConfig, SectionKeysApplyAsTheTableSays) {
  NoLevelEnv env;
  // The constructor alone gives a usable module: the file name is taken from the module name, and
  // the size limit of 10485760 bytes is 10 * 1024 * 1024.
  LogModuleConfig d("quil_zav");
  EXPECT_EQ(d.level, LogLevel::Info);
  EXPECT_EQ(d.console, LogLevel::Info);
  EXPECT_EQ(d.file, "quil_zav");
  EXPECT_TRUE(d.file_enabled);
  EXPECT_EQ(d.file_max_size, 10485760u);
  EXPECT_EQ(d.file_max_count, 10u);
  EXPECT_EQ(d.debug_info_flags, 0xffffffffu);

  struct Case {
    const char* section;
    LogLevel level, console;
    std::optional<std::string> file;
    bool file_enabled;
    uint64_t max_size;
    uint32_t max_count;
    const char* printed;  // substring of what is printed, or "" for nothing
  };
  const Case cases[] = {
      // level alone sets console too; console alone keeps the level.
      {R"(level = "debug")", LogLevel::Debug, LogLevel::Debug, "m", true, 10485760, 10, ""},
      {R"(console = "warn")", LogLevel::Info, LogLevel::Warn, "m", true, 10485760, 10, ""},
      {"level = \"trace\"\nconsole = \"error\"", LogLevel::Trace, LogLevel::Error, "m", true, 10485760, 10, ""},
      // Not a string: ignored without a printed line.
      {"level = 3", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, ""},
      {R"(level = "INFO")", LogLevel::Off, LogLevel::Off, "m", true, 10485760, 10, "invalid log level: INFO"},
      {R"(file = "off")", LogLevel::Info, LogLevel::Info, std::nullopt, false, 10485760, 10, ""},
      {R"(file = "mine")", LogLevel::Info, LogLevel::Info, "mine", true, 10485760, 10, ""},
      {"file = 7", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, ""},
      // The file name part must stay inside the log folder.
      {R"(file = "../../etc/x")", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, "not a plain file name"},
      {R"(file = "a/b")", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, "not a plain file name"},
      {R"(file = "..")", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, "not a plain file name"},
      // Sizes: integer or decimal text, same value.
      {"file_max_size = 4096", LogLevel::Info, LogLevel::Info, "m", true, 4096, 10, ""},
      {R"(file_max_size = "4096")", LogLevel::Info, LogLevel::Info, "m", true, 4096, 10, ""},
      {R"(file_max_size = "+4096")", LogLevel::Info, LogLevel::Info, "m", true, 4096, 10, ""},
      {"file_max_size = -1", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10,
       "decode log.toml file_max_size field error! err: (InvalidFormat, parse toml integer to int error: out of range "
       "integral type conversion attempted, None)"},
      {R"(file_max_size = "-1")", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10,
       "decode log.toml file_max_size field error! err: (InvalidFormat, parse toml string to int error: invalid digit "
       "found in string, None)"},
      {"file_max_size = 1.5", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10,
       "decode log.toml file_max_size field error! err: (InvalidFormat, invalid toml field, except string or integer: "
       "float, None)"},
      {"file_max_count = 20", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 20, ""},
      {"file_max_count = 4294967296", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10,
       "decode log.toml file_max_count field error! "},
      {R"(file_max_count = "")", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10,
       "cannot parse integer from empty string"},
      {"colour = true", LogLevel::Info, LogLevel::Info, "m", true, 10485760, 10, "unknown module config field: colour"},
  };
  // Each row names the complete outcome, so a key that changes a field it shouldn't touch fails
  // the row as well. "m" in the file column is the module's own name, which is what remains when
  // the key is absent or refused.
  for (const auto& c : cases) {
    // A fresh module for each row, because load() changes just the fields its section mentions and
    // values from the row before would otherwise remain.
    LogModuleConfig m("m");
    CaptureStdout();
    m.load(parse(c.section));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(m.level, c.level) << c.section;
    EXPECT_EQ(m.console, c.console) << c.section;
    EXPECT_EQ(m.file, c.file) << c.section;
    EXPECT_EQ(m.file_enabled, c.file_enabled) << c.section;
    // A refused size leaves the default in place: -1 must not wrap round to the largest uint64_t.
    EXPECT_EQ(m.file_max_size, c.max_size) << c.section;
    // 4294967296 is 2^32, one more than a uint32_t can hold. The count must stay 10; a plain
    // narrowing would make it 0.
    EXPECT_EQ(m.file_max_count, c.max_count) << c.section;
    if (*c.printed) {
      EXPECT_NE(out.find(c.printed), std::string::npos) << c.section << "\n" << out;
    } else {
      // An empty expectation is strict: accepted keys, and values ignored for their type such as
      // level = 3, print nothing at all.
      EXPECT_EQ(out, "") << c.section;
    }
    // Wrong values are named by their kind; the value itself never reaches a log or a line.
    EXPECT_EQ(out.find("1.5"), std::string::npos) << out;
    EXPECT_EQ(out.find("4294967296"), std::string::npos) << out;
  }
}

TEST(LogModuleConfig, BadKeysDoNotStopTheOthers) {
  NoLevelEnv env;
  LogModuleConfig m("m");
  CaptureStdout();
  // The valid level sorts between two bad keys, file_max_size and zz, so it is reached after
  // errors have already been met.
  m.load(parse("a_unknown = 1\nfile_max_size = -5\nlevel = \"debug\"\nzz = 2"));
  std::string out = GetCapturedStdout();
  EXPECT_EQ(m.level, LogLevel::Debug);
  EXPECT_EQ(m.file_max_size, kDefaultFileMaxSize);
  // Keys are visited in ascending byte order.
  EXPECT_LT(out.find("a_unknown"), out.find("file_max_size"));
  // The order comes from the keys and not from the text, in which level stands before zz but after
  // file_max_size by chance as well.
  EXPECT_LT(out.find("file_max_size"), out.find("zz"));
}

TEST(LogModuleConfig, LevelVariablesOverrideOnlySectionsThatAreRead) {
  // The two variables are given different levels, so a mix-up between console and file would show.
  ScopedEnv console(kConsoleLevelEnv, "error");
  ScopedEnv file(kFileLevelEnv, "debug");
  LogModuleConfig m("quil_zav");
  CaptureStdout();
  m.load(parse(R"(level = "warn")"));
  std::string out = GetCapturedStdout();
  // The file variable sets level and the console variable sets console. Both lines below report
  // old=warn, since level = "warn" in the section had set the console too before the overrides
  // were applied.
  EXPECT_EQ(m.level, LogLevel::Debug);
  EXPECT_EQ(m.console, LogLevel::Error);
  EXPECT_NE(out.find("load module console level from env: mod=quil_zav, level=error, old=warn"), std::string::npos) << out;
  EXPECT_NE(out.find("load module file level from env: mod=quil_zav, level=debug, old=warn"), std::string::npos) << out;

  // The program's own settings are not overridden: nothing loads them.
  LogModuleConfig untouched("global");
  // Constructing a module doesn't look at the environment; load() does. Both variables are still
  // set here, and the level is the default.
  EXPECT_EQ(untouched.level, LogLevel::Info);

  // A misspelt override silences the section.
  ScopedEnv bad(kFileLevelEnv, "Debug");
  // An empty section is enough for the override to apply. "Debug" isn't an exact level word, so
  // the result is Off and not the default Info.
  LogModuleConfig s("x");
  CaptureStdout();
  s.load(toml::table{});
  out = GetCapturedStdout();
  EXPECT_EQ(s.level, LogLevel::Off);
  EXPECT_NE(out.find("invalid log level: Debug"), std::string::npos);
}

TEST(LogModuleConfig, OverrideThatIsNotUtf8IsIgnored) {
  ScopedEnv console(kConsoleLevelEnv, std::nullopt);
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. Such a value counts as unset and leaves
  // the section's warn alone, whereas a readable but unknown word would have turned the level to
  // Off.
  ScopedEnv file(kFileLevelEnv, std::string("de\xff\xfe"));
  LogModuleConfig m("m");
  CaptureStdout();
  m.load(parse(R"(level = "warn")"));
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(m.level, LogLevel::Warn);
}

TEST(LogConfig, LogNodeAppliesGlobalAndReplacesModules) {
  NoLevelEnv env;
  LogConfig cfg("/tmp/logs");
  cfg.global.level = LogLevel::Warn;  // what the program asked for
  // This entry has no file of its own, which is what makes the replacement by the [log.asio]
  // section visible further down.
  cfg.add_default_mod("asio", LogLevel::Warn);
  auto doc = parse(R"(
    [log]
    stray = 5
    [log.global]
    console = "debug"
    [log.asio]
    level = "trace"
    [log.quil_zav]
    file = "off"
  )");
  ScopedCapture cap;
  CaptureStdout();
  // The load succeeds although stray is a plain integer: a bad entry costs that entry, not the
  // whole node. get() returns a pointer to the node, hence the dereference.
  ASSERT_TRUE(cfg.load(*doc.get("log")));
  std::string out = GetCapturedStdout();
  // global keeps the program's level where the section is silent.
  EXPECT_EQ(cfg.global.level, LogLevel::Warn);
  EXPECT_EQ(cfg.global.console, LogLevel::Debug);
  // The section replaces the default entry as a whole and gets a file of its own.
  const auto& asio = cfg.mods.at("asio");
  EXPECT_EQ(asio.level, LogLevel::Trace);
  EXPECT_EQ(asio.console, LogLevel::Trace);
  EXPECT_EQ(asio.file, "asio");
  // The printed line describes the entry that is dropped, with the level it had, not the one that
  // takes its place.
  EXPECT_NE(out.find("replace old log module: asio=warn"), std::string::npos) << out;
  // file = "off" in a module: it writes through the global writer.
  EXPECT_FALSE(cfg.mods.at("quil_zav").file.has_value());
  // A non-table entry is reported by key and kind, and the others still apply.
  EXPECT_EQ(cap.capture().count("invalid config node format: stray is integer", quil_base::log::Level::Error), 1u);
  EXPECT_FALSE(cfg.mods.contains("stray"));
}

TEST(LogConfig, LogNodeThatIsNotATableIsInvalidFormat) {
  LogConfig cfg("/tmp/logs");
  auto doc = parse(R"(log = "token-abcdef")");
  ScopedCapture cap;
  // Here the node itself has the wrong type, so there are no entries to go on with and the load
  // fails.
  auto r = cfg.load(*doc.get("log"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidFormat);
  EXPECT_NE(r.error().msg().find("invalid log config format!"), std::string::npos);
  // The node's content is not repeated.
  EXPECT_EQ(r.error().msg().find("token-abcdef"), std::string::npos);
  for (const auto& e : cap.capture().entries()) EXPECT_EQ(e.message.find("token-abcdef"), std::string::npos);
}

TEST(LogConfig, AddDefaultModKeepsAnExistingEntry) {
  LogConfig cfg("/tmp/logs");
  cfg.add_default_mod("asio", LogLevel::Warn);
  const auto& a = cfg.mods.at("asio");
  EXPECT_EQ(a.level, LogLevel::Warn);
  EXPECT_EQ(a.console, LogLevel::Warn);
  EXPECT_FALSE(a.file.has_value());
  CaptureStdout();
  // Unlike a section in the file, a second default doesn't replace the first: the call prints a
  // line and the level stays at warn.
  cfg.add_default_mod("asio", LogLevel::Off);
  EXPECT_EQ(GetCapturedStdout(), "module already in config: name=asio\n");
  EXPECT_EQ(cfg.mods.at("asio").level, LogLevel::Warn);
}

TEST(LogConfig, PlainFileNames) {
  for (const char* ok : {"zav", "a.b", "x_1", "-"}) EXPECT_TRUE(is_plain_file_name(ok)) << ok;
  // Backslash and colon are refused on each platform alike, along with the empty name and the two
  // names that stand for folders.
  for (const char* bad : {"", ".", "..", "a/b", "/abs", "a\\b", "c:x"}) EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  // The length is given because a string_view made from the bare literal would end at the zero
  // byte and be "a", which is a plain name.
  EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

}  // namespace log_config_test
