/*
 * Checks the panic path at three levels: captured stacks and text forms built in memory, a manager
 * driven in-process with a recording reporter, and a separate probe program that really panics.
 * The manager tests hand over a prepared record and look at the file, the report, the listeners
 * and the captured log. The probe tests start the probe with a scratch root and a mode, wait for
 * it to end, then read back its exit status, panic file, log and posted requests. Each fixture
 * keeps its state under root_, which is removed in TearDown, so results must be read inside the
 * test body.
 */
#include <gtest/gtest.h>

#include <chrono>

// libstdc++'s <regex> trips -Wmaybe-uninitialized at -O1 with the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "quil_base/log/log.h"
#include "quil_debug/panic/panic.h"
#include "quil_debug/panic/stack.h"
#include "test_support.h"

namespace panic_test {

using namespace quil_debug;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
namespace fs = std::filesystem;

namespace {

// Forced inlining gives one machine frame that stands for two functions, which the resolve test
// needs to see split apart.
[[gnu::always_inline]] inline stack::CapturedStack inlined_capture() { return stack::capture_stack(); }

// Must stay a real call, so that one captured frame belongs to it.
[[gnu::noinline]] stack::CapturedStack capture_from_known_function() {
  auto s = inlined_capture();
  // Keeps work after the inlined capture call, so the call cannot become a tail call that drops
  // this function's frame from the stack.
  asm volatile("");
  return s;
}

// Records what it is told; stands in for a reporter of the system.
class RecordingReporter : public BugReportHandler {
 public:
  // Flattens the three values into one string such as "quil-tools/hox-installer/<hash>", so a test
  // compares a whole call at once. It returns an error on purpose: the manager tests thereby also
  // show that a failed report does not keep the listeners from running.
  quil_base::Result<void> notify(std::string_view product, std::string_view service, const QuilPanicInfo& info) override {
    calls.push_back(std::string(product) + "/" + std::string(service) + "/" + info.hash);
    return quil_base::err(quil_base::ErrorCode::Failed, "reporter down");
  }
  std::vector<std::string> calls;
};

// Fixed values, not a real capture: the hash is set by hand and need not match the frames in msg.
// msg_with_symbol ends with a line feed and msg does not, which the exact content check of the
// manager test relies on.
QuilPanicInfo sample_info() {
  QuilPanicInfo info;
  info.msg = "thread 'main' panicked at 'x': a.cpp:1\n0: 0x0000000000000012 0x0000555500000000";
  info.msg_with_symbol = "thread 'main' panicked at 'x': a.cpp:1\n   0: f\n             at a.cpp:1\n";
  info.hash = "550ca8b3ea74205b2b2b74dd524eab57";
  return info;
}

}  // namespace

TEST(PanicInfo, MessageLineShapes) {
  using D = QuilPanicInfo::Details;
  struct Case {
    D details;
    std::string line;
  };
  // The cases cover each missing part: no thread name becomes 'unnamed', a payload that is not
  // text becomes the fixed placeholder, and without a file the whole ": file:line" tail goes,
  // whatever the line number is.
  const Case cases[] = {
      {D{"the payload text", "src/task", 7, "worker"}, "thread 'worker' panicked at 'the payload text': src/task:7"},
      {D{"x", "a.cpp", 1, std::nullopt}, "thread 'unnamed' panicked at 'x': a.cpp:1"},
      {D{std::nullopt, "a.cpp", 2, "main"},
       "thread 'main' panicked at '" + std::string(QuilPanicInfo::kNonTextPayload) + "': a.cpp:2"},
      {D{"no location", std::nullopt, 0, "main"}, "thread 'main' panicked at 'no location'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuilPanicInfo::message_line(c.details), c.line);
}

TEST(PanicStack, FrameListAndHashTextFollowTheirForms) {
  stack::CapturedStack s;
  const uintptr_t base = 0x555500000000;
  // Offsets are address minus module base, here 18 and 7. The hash text writes them in decimal
  // ("0:18"), the frame list as 16 hex digits (18 is 0x0000000000000012) followed by the base.
  s.frames.push_back({base + 18, base, "/bin/x"});
  s.frames.push_back({base + 7, base, "/bin/x"});
  EXPECT_EQ(stack::hash_text(s), "0:18\n1:7");
  EXPECT_EQ(stack::stack_hash(s), "550ca8b3ea74205b2b2b74dd524eab57");
  // The same offsets under another load address give the same hash.
  stack::CapturedStack moved;
  moved.frames.push_back({0x7f0000000000 + 18, 0x7f0000000000, "/bin/x"});
  moved.frames.push_back({0x7f0000000000 + 7, 0x7f0000000000, "/bin/x"});
  EXPECT_EQ(stack::stack_hash(moved), stack::stack_hash(s));

  // A frame without a module base has no offset to give, so both forms fall back to the absolute
  // address, and the frame list leaves out the second column.
  s.frames.push_back({0x1234, std::nullopt, ""});
  EXPECT_EQ(stack::frame_list(s),
            "0: 0x0000000000000012 0x0000555500000000\n1: 0x0000000000000007 0x0000555500000000\n2: 0x0000000000001234");
  EXPECT_EQ(stack::hash_text(s), "0:18\n1:7\n2:0x1234");
  // An independent SHA-256 of the hashed text.
  if (quil_test::have_python()) {
    // The stack hash is the first 32 hex digits of the digest, half of its 64. print adds the line
    // feed that the comparison appends.
    auto py = quil_test::run_python("import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:32])",
                                    {stack::hash_text(s)});
    EXPECT_EQ(py.out, stack::stack_hash(s) + "\n");
  }
}

TEST(PanicStack, CaptureResolvesFunctionsFilesAndInlinedCalls) {
  auto s = capture_from_known_function();
  ASSERT_GE(s.own_frames, 1u);
  // Two frames past the capture's own are required, so that indexing at own_frames below stays in
  // range.
  ASSERT_GE(s.frames.size(), s.own_frames + 2);
  auto symbols = stack::resolve(s);
  ASSERT_EQ(symbols.size(), s.frames.size());
  const size_t k = s.own_frames;
  // Within one frame the names run from the innermost inlined function to the real one, so back()
  // is the function that owns the machine frame. Index k - 1 is the last frame belonging to the
  // capture itself.
  EXPECT_NE(symbols[k - 1].back().function.find("quil_debug::stack::capture_stack"), std::string::npos);
  // The first frame past the capture is the known function, with the inlined helper in front of it.
  const auto& f1 = symbols[k];
  ASSERT_GE(f1.size(), 2u);
  EXPECT_NE(f1.front().function.find("inlined_capture"), std::string::npos) << f1.front().function;
  EXPECT_NE(f1.back().function.find("capture_from_known_function"), std::string::npos) << f1.back().function;
  ASSERT_TRUE(f1.back().file.has_value());
  EXPECT_NE(f1.back().file->find("panic_test.cpp"), std::string::npos);
  auto exe = quil_platform::current_exe();
  ASSERT_TRUE(exe);
  // Both sides are made canonical, so a symbolic link in either path does not cause a mismatch.
  EXPECT_EQ(fs::canonical(s.frames[k].module_path), fs::canonical(*exe));

  std::string trace = stack::symbolised_trace(s, k);
  // Skipping k frames restarts the numbering, so frame k is printed as 0. The inlined helper takes
  // the numbered line, and its enclosing function follows on an indented line without a number.
  // The dot does not match a line feed, which holds each part of the pattern to its own line.
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(^   0: .*inlined_capture.*\n             at .*panic_test\.cpp:\d+\n      .*capture_from_known_function)")))
      << trace.substr(0, 600);
}

TEST(PanicInfo, JsonKeepsItsKeyOrder) {
  QuilPanicInfo info = sample_info();
  // Adds a tab, quotes and a backslash to the line feed already in msg, so the writer has to
  // escape each of them.
  info.msg += "\t\"quoted\" \\";
  std::string json = info.to_json();
  EXPECT_EQ(json.rfind("{\"msg\":", 0), 0u);
  if (!quil_test::have_python()) return;
  // The pairs hook keeps the keys in the order they were written. Dumping the parsed record again
  // with compact separators must then give back the same text exactly, which checks spacing and
  // escapes together.
  auto py = quil_test::run_python(
      "import json,sys; s=sys.argv[1]; d=json.loads(s, object_pairs_hook=lambda p: p); "
      "print([k for k,_ in d]); print(json.dumps(dict(d), separators=(\",\",\":\"), ensure_ascii=False) == s)",
      {json});
  EXPECT_EQ(py.out, "['msg', 'msg_with_symbol', 'hash']\nTrue\n") << json;
  EXPECT_EQ(info.debug_string().rfind("QuilPanicInfo { msg: \"thread 'main'", 0), 0u) << info.debug_string();
}

TEST(PanicBuilder, EmptyNamesAreProgrammingErrors) {
  // The threadsafe style runs the test binary anew for each death statement instead of continuing
  // in a bare fork, which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(PanicBuilder("/tmp", "", "svc"), "assertion failed: !product_name.is_empty\\(\\)");
  EXPECT_DEATH(PanicBuilder("/tmp", "prod", ""), "assertion failed: !service_name.is_empty\\(\\)");
  // With both names empty the product name is reported, which fixes the order of the two checks.
  EXPECT_DEATH(PanicBuilder("/tmp", "", ""), "assertion failed: !product_name.is_empty\\(\\)");
}

class PanicManagerTest : public testing::Test {
 protected:
  void SetUp() override { root_ = quil_test::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PanicManagerTest, WritesTheFileThenReportsThenRunsListeners) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto manager = PanicBuilder(root_, "quil-tools", "hox-installer").add_reporter(reporter).build();
  std::vector<int> ran;
  manager->add_listener([&](const QuilPanicInfo&) -> quil_base::Result<void> {
    ran.push_back(1);
    return {};
  });
  // Succeeds in being called but returns an error, so the third listener must not run.
  manager->add_listener([&](const QuilPanicInfo&) -> quil_base::Result<void> {
    ran.push_back(2);
    return quil_base::err(quil_base::ErrorCode::Failed, "stop");
  });
  manager->add_listener([&](const QuilPanicInfo&) -> quil_base::Result<void> {
    ran.push_back(3);
    return {};
  });
  // Has to exist before on_panic, since it is what collects the log lines counted below.
  ScopedCapture cap;
  QuilPanicInfo info = sample_info();
  manager->on_panic(info);

  fs::path file = root_ / "log" / "panic" / "quil-tools" / ("hox-installer_panic_" + info.hash + ".log");
  ASSERT_TRUE(fs::exists(file));
  std::string content = quil_test::read_file(file);
  std::regex layout(R"(\d{4}_\d{2}_\d{2} \d{2}:\d{2}:\d{2}\.\d{9}\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m, layout));
  EXPECT_EQ(m.position(0), 0);
  // msg_with_symbol already ends in a line feed, so the added one leaves an empty line between the
  // symbolised trace and the frame list.
  EXPECT_EQ(content.substr(m.length(0)), info.msg_with_symbol + "\n" + info.msg);  // no line feed at the end
  // Checked before the second on_panic, which would add another call here and more entries to ran.
  EXPECT_EQ(reporter->calls, std::vector<std::string>{"quil-tools/hox-installer/" + info.hash});
  EXPECT_EQ(cap.capture().count("will report panic......", Level::Info), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));  // the failing listener stops the walk

  // The same hash again replaces the file.
  manager->on_panic(info);
  size_t files = 0;
  // Counts whatever is in the folder, so a leftover under another name would fail the test as
  // well.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(PanicManagerTest, UncreatableFolderIsLoggedAndTheReportStillGoes) {
  fs::create_directories(root_ / "log");
  // A regular file in the place of a parent folder makes creation fail whatever the user's
  // permissions are, so the test also works as root.
  quil_test::write_file(root_ / "log" / "panic", "a file where the folder should be");
  auto reporter = std::make_shared<RecordingReporter>();
  auto manager = PanicBuilder(root_, "quil-tools", "hox-installer").add_reporter(reporter).build();
  ScopedCapture cap;
  manager->on_panic(sample_info());
  EXPECT_EQ(cap.capture().count("create panic dir failed! dir=" + (root_ / "log/panic/quil-tools").string(), Level::Error),
            1u);
  EXPECT_EQ(reporter->calls.size(), 1u);
}

TEST_F(PanicManagerTest, DisabledReportsAndFileAreSkipped) {
  auto reporter = std::make_shared<RecordingReporter>();
  auto manager = PanicBuilder(root_, "quil-tools", "hox-installer")
                     .add_reporter(reporter)
                     .disable_bug_report(true)
                     .log_to_file(false)
                     .build();
  // A reporter was added, yet disabling reports leaves the built manager with none.
  EXPECT_FALSE(manager->has_reporter());
  ScopedCapture cap;
  manager->on_panic(sample_info());
  EXPECT_EQ(cap.capture().count("will report panic"), 0u);
  EXPECT_TRUE(reporter->calls.empty());
  // Not even the parent folder may appear when file output is off.
  EXPECT_FALSE(fs::exists(root_ / "log"));
}

// The probe program: a real panic through quil_debug::panic, handled by the hook.
class PanicProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves root_ empty while TearDown still runs; removing an empty path does
    // nothing.
    if (!quil_test::have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
    root_ = quil_test::scratch_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(root_); }

  // Without a url the probe gets only the root and the mode. The probe's own output is discarded,
  // so tests judge it by status, files and requests.
  quil_test::CommandResult probe(const std::string& mode, const std::string& url = "") {
    return quil_test::run_command(std::string(QUIL_PANIC_PROBE) + " " + root_.string() + " " + mode + " " + url +
                                  " >/dev/null 2>&1");
  }
  fs::path panic_dir() const { return root_ / "log" / "panic" / "quil-tools"; }
  // The error code overload turns a missing folder into an empty list, so a test fails on its size
  // check rather than on an exception.
  std::vector<fs::path> panic_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(panic_dir(), ec); !ec && it != fs::directory_iterator(); ++it)
      out.push_back(it->path());
    return out;
  }
  // Joins the log files in directory order, which is unspecified, so comparing positions of two
  // messages means something only when both are in one file.
  std::string probe_log() const {
    std::string all;
    std::error_code ec;
    for (auto it = fs::directory_iterator(root_ / "log" / "app" / "panic-probe", ec); !ec && it != fs::directory_iterator();
         ++it)
      all += quil_test::read_file(it->path());
    return all;
  }
  fs::path root_;
};

TEST_F(PanicProbeTest, PanicFileReportAndStableHashAcrossRuns) {
  quil_test::Collector collector(root_, "collector", 200);
  ASSERT_NE(collector.port(), 0);
  auto first = probe("report", collector.url("/beta/"));
  // SIGABRT is signal 6, and death by signal n is reported as 128 + n, here 134.
  EXPECT_EQ(first.status, 128 + 6);  // the process aborts after reporting
  auto files = panic_files();
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(hox-installer_panic_([0-9a-f]{32})\.log)"))) << name;
  std::string hash = m[1];
  // Read before the second run, because that run writes to the same file name.
  std::string first_content = quil_test::read_file(files[0]);

  auto second = probe("report", collector.url("/beta/"));
  EXPECT_EQ(second.status, 128 + 6);
  files = panic_files();
  ASSERT_EQ(files.size(), 1u) << "a second run of the same build gave another hash";
  // The hash is built from module offsets, so the name has to survive a change of load address
  // between the two processes.
  EXPECT_EQ(files[0].filename().string(), name);

  // Both runs posted to {address}{hash} with the record as compact JSON, keys in order.
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The pairs hook turns each JSON object of the body into a list of pairs, which is why the
  // script wraps them in dict() for lookups but prints the raw lists to show key order.
  auto py = quil_test::run_python(
      "import json,sys\n"
      "r=json.loads(sys.argv[1]); b=json.loads(r[\"body\"], object_pairs_hook=lambda p: p)\n"
      "print(r[\"method\"], r[\"path\"])\n"
      "print([k for k,_ in b])\n"
      "info=dict(dict(b)[\"info\"]); print([k for k,_ in dict(b)[\"info\"]]); print(info[\"hash\"])\n"
      "print(dict(b)[\"product_name\"], dict(b)[\"service_name\"], dict(b)[\"exe_name\"])\n"
      "print(dict(r[\"headers\"]).get(\"Content-Type\"))",
      {requests[0]});
  EXPECT_EQ(py.out, "POST /beta/" + hash + "\n['product_name', 'service_name', 'exe_name', 'target', 'version', 'channel', 'info']\n"
                    "['msg', 'msg_with_symbol', 'hash']\n" + hash +
                    "\nquil-tools hox-installer quil_debug_panic_probe\napplication/json\n");

  // The panic file: time line, the symbolised trace, then the frame list.
  auto lines = quil_test::lines_of(first_content);
  ASSERT_GT(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}_\d{2}_\d{2} \d{2}:\d{2}:\d{2}\.\d{9})"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(thread 'main' panicked at 'probe panic': .*panic_probe\.cpp:\d+)")))
      << lines[1];
  EXPECT_NE(first_content.back(), '\n');

  // addr2line, reading the probe's own debug information, names the panicking function
  // at the offset the frame list gives for it.
  // Split the file: the trace follows the first message line, the frame list the second.
  size_t second_head = 0;
  // Starts after the time line and the first message line. The message line appears again above
  // the frame list, and that index splits the file.
  for (size_t i = 2; i < lines.size(); ++i)
    if (lines[i].rfind("thread '", 0) == 0) second_head = i;
  ASSERT_GT(second_head, 2u);
  size_t trace_index = std::string::npos, trace_frames = 0;
  for (size_t i = 2; i < second_head; ++i) {
    std::smatch fm;
    // Matches only numbered lines such as "   0: f". Locations and enclosing functions of inlined
    // calls carry no number, so trace_frames counts machine frames, not names.
    if (!std::regex_match(lines[i], fm, std::regex(R"( {0,3}(\d+): (.*))"))) continue;
    ++trace_frames;
    if (trace_index == std::string::npos && fm[2].str().find("probe_panicking_function") != std::string::npos)
      trace_index = std::stoul(fm[1]);
  }
  ASSERT_NE(trace_index, std::string::npos) << first_content;
  // The file has no line feed at its end, so each line after the second message line is one frame.
  size_t listed_frames = lines.size() - second_head - 1;
  ASSERT_GT(listed_frames, trace_frames);
  // The trace leaves out the capture's own frames; the frame list has every frame.
  size_t frame = trace_index + (listed_frames - trace_frames);
  std::string offset;
  std::smatch fm;
  // Requiring the second column makes sure the first one is an offset into a module and not an
  // absolute address.
  ASSERT_TRUE(std::regex_match(lines[second_head + 1 + frame], fm,
                               std::regex(std::to_string(frame) + R"(: 0x([0-9a-f]{16}) 0x[0-9a-f]{16})")))
      << lines[second_head + 1 + frame];
  offset = fm[1];
  ASSERT_FALSE(offset.empty()) << first_content;
  // The frame holds a return address; the call instruction is one byte before it.
  char buf[32];
  // Any address inside the call instruction will do: 0x12 becomes 0x11. The return address itself
  // can already belong to the next line, or to the next function when the call is the last
  // instruction.
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(std::stoull(offset, nullptr, 16) - 1));
  auto a2l = quil_test::run_command(std::string("addr2line -C -f -e ") + QUIL_PANIC_PROBE + " " + buf);
  ASSERT_EQ(a2l.status, 0);
  // With -f the function name comes on the line before the file and line, so the first output line
  // is the one to check.
  EXPECT_NE(quil_test::lines_of(a2l.out).at(0).find("probe_panicking_function"), std::string::npos) << a2l.out;

  std::string log = probe_log();
  EXPECT_NE(log.find("stack_hash=\n" + hash), std::string::npos);
  EXPECT_NE(log.find("will report panic......"), std::string::npos);
  EXPECT_NE(log.find("post to http notify addr success"), std::string::npos);
}

TEST_F(PanicProbeTest, ThreadNameAppearsInTheMessage) {
  auto r = probe("thread");
  EXPECT_EQ(r.status, 128 + 6);
  auto files = panic_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_search(quil_test::read_file(files[0]),
                                std::regex(R"(\nthread 'worker' panicked at 'probe panic': .*panic_probe\.cpp:\d+\n)")));
  // This run is given no address to post to, so the log must hold no report line either.
  EXPECT_EQ(probe_log().find("will report panic"), std::string::npos);
}

TEST_F(PanicProbeTest, ExitOnPanicEndsWithMinusOneAfterFileAndReport) {
  quil_test::Collector collector(root_, "collector", 200);
  auto start = std::chrono::steady_clock::now();
  auto r = probe("exit", collector.url("/r/"));
  auto took = std::chrono::steady_clock::now() - start;
  // An exit status keeps only the low eight bits, so -1 arrives as 255. That also tells this
  // ending apart from the abort status 134.
  EXPECT_EQ(r.status, 255);
  // Only a lower bound on the whole run, so a slow machine cannot make it fail.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_EQ(panic_files().size(), 1u);
  EXPECT_EQ(collector.requests().size(), 1u);
  std::string log = probe_log();
  // find gives npos, the largest value, for a missing text, so a lost success line fails here. The
  // two exit messages differ by the word "will", so neither search can hit the other's line.
  EXPECT_LT(log.find("post to http notify addr success"), log.find("process will exit on panic......"));
  EXPECT_LT(log.find("process will exit on panic......"), log.find("process exit on panic......"));
}

TEST_F(PanicProbeTest, BlockedPanicFolderStillReports) {
  quil_test::Collector collector(root_, "collector", 200);
  fs::create_directories(root_ / "log");
  // An empty file is enough to block the folder, as only its type matters.
  quil_test::write_file(root_ / "log" / "panic", "");
  auto r = probe("report", collector.url("/beta/"));
  EXPECT_EQ(r.status, 128 + 6);
  EXPECT_NE(probe_log().find("create panic dir failed! dir="), std::string::npos);
  EXPECT_EQ(collector.requests().size(), 1u);
}

TEST_F(PanicProbeTest, UncaughtExceptionTakesThePanicPath) {
  auto r = probe("throw");
  EXPECT_EQ(r.status, 128 + 6);
  auto files = panic_files();
  ASSERT_EQ(files.size(), 1u);
  std::string content = quil_test::read_file(files[0]);
  // No source location: the message line ends with the closing quote.
  EXPECT_NE(content.find("\nthread 'main' panicked at 'uncaught exception: escaped from main'\n"), std::string::npos)
      << content.substr(0, 300);
}

}  // namespace panic_test
