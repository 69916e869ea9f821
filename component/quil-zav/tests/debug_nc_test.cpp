// The console's nc command over two opened stacks: B listens on a virtual port, answers
// each stream and echoes its first data; A's tasks connect, read, probe and bench. The
// lines are compared byte for byte; an unreachable remote and the refusals as a table.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "debug_support.h"
#include "quil_testing/command.h"
#include "quil_zav/debug/nc.h"

namespace debug_nc_test {

namespace {

using namespace debug_test;
using namespace std::chrono_literals;


// The lines one task wrote, in order.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, uint32_t task) {
  std::vector<std::string> out;
  const std::string tag = "[" + std::to_string(task) + "] ";
  for (const auto& p : pieces)
    if (p.starts_with(tag)) out.push_back(p.substr(tag.size()));
  return out;
}

const std::vector<std::string> kClean = {
    "connecting stream\r\n",
    "Connect success, read answer\r\n",
    "Read answer success, len=7 content=answer!\r\n",
    "Read data success, len=11 content=hello world\r\n",
    "Ok: stream connected\r\n",
};

TEST(DebugNc, ThreeTasksBenchAndOneTaskForZero) {
  DebugStacks t;
  // Every connect here succeeds: room for a loaded machine, where a stream's first
  // packages can take longer than the stack's 5 s to be served.
  t.stream_connect_timeout = 30s;
  ASSERT_TRUE(t.open());
  Responder r;
  ASSERT_TRUE(r.start(*t.B(), 30, bytes("answer!")));
  Console console(t.A(), t.store_a, {});

  auto reply = console.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 30, 0, 3});
  EXPECT_FALSE(reply) << *reply;
  const auto pieces = console.conn->pieces();
  EXPECT_EQ(pieces.size(), 15u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(lines_of(pieces, i), kClean) << "task " << i;

  Console one(t.A(), t.store_a, {});
  EXPECT_FALSE(one.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 30, 1, 0}));
  auto lines = lines_of(one.conn->pieces(), 0);
  ASSERT_EQ(lines.size(), 7u) << one.conn->text();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), kClean);
  EXPECT_EQ(lines[5], "start bench size=1MB\r\n");
  EXPECT_TRUE(std::regex_match(lines[6], std::regex(R"(bench over\. cost=\d+\.\d{3}s len=1024KB speed=\d+\.\d{1}KB/s\r\n)")))
      << lines[6];
  EXPECT_EQ(one.conn->pieces().size(), 7u);
}

TEST(DebugNc, AnswersThatAreNotTextAndAStreamClosedAtOnce) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  Responder odd, closing;
  ASSERT_TRUE(odd.start(*t.B(), 31, Bytes{'o', 0xFF, 'k', 0xE2, 0x82, 'x', 0xC3, 0xA9}));
  ASSERT_TRUE(closing.start(*t.B(), 32, {}, true));

  Console c1(t.A(), t.store_a, {});
  EXPECT_FALSE(c1.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 31, 0, 1}));
  auto lines = lines_of(c1.conn->pieces(), 0);
  ASSERT_GE(lines.size(), 3u) << c1.conn->text();
  EXPECT_EQ(lines[2], "Read answer success, len=8 content=o\xEF\xBF\xBDk\xEF\xBF\xBDx\xC3\xA9\r\n");

  // The remote ends the stream: both reads come back empty and the task goes on.
  Console c2(t.A(), t.store_a, {});
  EXPECT_FALSE(c2.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 32, 0, 1}));
  lines = lines_of(c2.conn->pieces(), 0);
  ASSERT_GE(lines.size(), 3u) << c2.conn->text();
  EXPECT_EQ(lines[2], "Read answer success, len=0 content=\r\n");
  EXPECT_TRUE(lines[3] == "Read data success, len=0 content=\r\n" || lines[3].starts_with("Read data fail, err="))
      << lines[3];
}

TEST(DebugNc, RefusalsAndAnUnreachableRemote) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  struct Case {
    uint32_t bench, task;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {4194304, 1, "invalid argument 4194304\r\n"},
      {0xFFFFFFFF, 1, "invalid argument 4294967295\r\n"},
      {0, 65, "invalid argument 65\r\n"},
  };
  for (const auto& c : cases) {
    Console console(t.A(), t.store_a, {});
    auto reply = console.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 30, c.bench, c.task});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(console.conn->text(), "");
  }

  // Nothing listens where the ghost's device says it is.
  auto ghost = stack_test::LocalIdentity::make("dbg-ghost", {"L4udp127.0.0.1:9", "L4tcp127.0.0.1:9"});
  Console console(t.A(), t.store_a, {});
  EXPECT_FALSE(console.run(qd::handle_nc, qd::cmd::Nc{stack_test::signed_device(ghost), 30, 0, 1}, 60000ms));
  const auto pieces = console.conn->pieces();
  ASSERT_EQ(pieces.size(), 2u) << console.conn->text();
  EXPECT_EQ(pieces[0], "[0] connecting stream\r\n");
  EXPECT_TRUE(pieces[1].starts_with("nc_task err=Err: ")) << pieces[1];
  EXPECT_TRUE(pieces[1].ends_with("\r\n\r\n")) << pieces[1];
  EXPECT_GT(pieces[1].size(), std::string("nc_task err=Err: \r\n\r\n").size()) << pieces[1];
}

// A port where nothing listens is refused the same way on every try: the first stream
// builds the tunnel, the later ones reuse it, and each gets the same answer, the
// remote's refusal, at once. A try that found no refusal would wait out the stream
// connect time-out: set far beyond the bound on each try (which only a hang reaches on
// a loaded machine), so that a time-out can never pass for an answer.
TEST(DebugNc, APortWithoutListenerIsRefusedAlikeEveryTime) {
  DebugStacks t;
  t.stream_connect_timeout = 60s;
  ASSERT_TRUE(t.open());
  constexpr auto kPrompt = 20s;
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Console console(t.A(), t.store_a, {});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(console.run(qd::handle_nc, qd::cmd::Nc{t.B()->local_device(), 81, 0, 1}, 120000ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto pieces = console.conn->pieces();
    ASSERT_EQ(pieces.size(), 2u) << console.conn->text();
    EXPECT_TRUE(pieces[1].starts_with("nc_task err=Err: ")) << pieces[1];
    EXPECT_EQ(pieces[1].find("future has timed out"), std::string::npos) << pieces[1];
    answers.push_back(pieces[1]);
  }
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
}

TEST(DebugNc, ClosingTheStackWhileDroppedTunnelsStillConnectLeavesNothingAlive) {
  // A remote that never answers: its build ends (the container goes dead) long before
  // the UDP tunnels' own connect time-out, so the container drops them while they still
  // connect, each waited on by its time-out task. The stack closes meanwhile; once its
  // last handle is gone, nothing of it may stay alive.
  auto me = stack_test::LocalIdentity::make("dbg-close");
  auto store = quil_zav::utils::ndn::MemChunkStore::create();
  auto params = stack_test::StackOpenParams::make();
  params.chunk_store = store;
  params.config.tunnel.container_timer_interval = 300ms;
  params.config.tunnel.udp_connect_timeout = 600000ms;
  std::weak_ptr<quil_zav::stack::ZavStack> stack;
  std::weak_ptr<quil_zav::tunnel::TunnelContainer> container;
  {
    auto guard = stack_test::open_stack(me, std::move(params));
    ASSERT_TRUE(guard) << guard.error().to_string();
    stack = guard->stack();
    auto ghost = stack_test::LocalIdentity::make("dbg-ghost-close", {"L4udp127.0.0.1:9"});
    {
      Console console(guard->stack(), store, {});
      EXPECT_FALSE(console.run(qd::handle_nc, qd::cmd::Nc{stack_test::signed_device(ghost), 30, 0, 1}, 60000ms));
      EXPECT_TRUE(console.conn->text().find("nc_task err=") != std::string::npos) << console.conn->text();
    }
    auto found = guard->stack()->tunnel_manager()->container_of(ghost.id);
    ASSERT_TRUE(found);
    container = found->container();
    EXPECT_TRUE(container.lock()->state().is_dead());
  }
  EXPECT_TRUE(container.expired());
  EXPECT_TRUE(stack.expired());
}

TEST(DebugNc, Utf8LossyReplacesEachIllFormedPart) {
  struct Case {
    Bytes in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {bytes("plain"), "plain"},
      {Bytes{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {Bytes{0xFF}, r},
      {Bytes{0x80, 0x80}, r + r},                       // lone continuations, one each
      {Bytes{0xE2, 0x82}, r},                           // a truncated sequence is one
      {Bytes{0xE2, 0x82, 'a'}, r + "a"},
      {Bytes{0xC0, 0xAF}, r + r},                       // overlong lead byte
      {Bytes{0xED, 0xA0, 0x80}, r + r + r},             // a surrogate
      {Bytes{0xF4, 0x90, 0x80, 0x80}, r + r + r + r},   // above U+10FFFF
      {Bytes{0xF0, 0x9F, 0x98}, r},
      {Bytes{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qd::utf8_lossy(c.in), c.out);
  // Whatever the input, the output is valid UTF-8 (checked by python's strict decode).
  Bytes all;
  for (int i = 0; i < 256; ++i)
    for (int j : {0x80, 0xA0, 0xBF, 0x41}) all.insert(all.end(), {uint8_t(i), uint8_t(j)});
  ConsoleFolder folder("dbg-nc-utf8");
  const auto s = qd::utf8_lossy(all);
  write_file(folder / "s.txt", Bytes(s.begin(), s.end()));
  EXPECT_EQ(quil_testing::trimmed_output(std::string(QUIL_PYTHON) + " -c \"import sys;open(sys.argv[1],'rb').read().decode('utf-8');print('ok')\" " +
                                         (folder / "s.txt").string()),
            "ok");
}

}  // namespace

}  // namespace debug_nc_test
