// The console's chunk commands: put_chunk's refusals as a table and a 1 MiB file whose
// printed id python's base58 decodes to the marker, `stat`'s length and `sha256sum`'s
// prefix; get_chunk on B of the chunk A holds, its fixed 600 s wait on the manual
// clock, and copies that fail (no store, a tampered sole source).
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "clock_support.h"
#include "debug_support.h"
#include "quil_base/base/clock.h"
#include "quil_testing/command.h"
#include "quil_zav/debug/chunk.h"
#include "zav_test_util.h"

namespace debug_chunk_test {

namespace {

using namespace debug_test;
using namespace std::chrono_literals;
using quil_base::objects::ChunkId;
using zav_test::pattern_bytes;

TEST(DebugChunk, PutChunkRefusesWhatItCannotTurnIntoAChunk) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-put-chunk");
  write_file(folder / "empty.bin", {});
  fs::create_directories(folder / "sub");
  fs::create_directories(folder.parent / "outside");
  write_file(folder.parent / "outside" / "x", pattern_bytes(10, 1));
  fs::create_symlink(folder.parent / "outside" / "x", folder / "link");
  fs::create_symlink(folder.parent / "outside", folder / "linkdir");
  struct Case {
    std::string path;
    std::string reply;
    bool no_folder = false;
  };
  const std::string outside = "path outside console folder\r\n";
  const std::vector<Case> cases = {
      {"nope.bin", "file not exists: nope.bin\r\n"},
      {"empty.bin", "file size is zero\r\n"},
      {"sub", "read file err: Is a directory (os error 21)\r\n"},
      {"../outside/x", outside},
      {(folder.parent / "outside" / "x").string(), outside},
      {"link", outside},
      {"linkdir/x", outside},
      {"", outside},
      {"empty.bin", outside, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Console console(t.A(), t.store_a, c.no_folder ? fs::path() : folder.dir);
    auto reply = console.run(qd::handle_put_chunk, qd::cmd::PutChunk{c.path});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.reply);
    EXPECT_EQ(console.conn->text(), "");
  }
  EXPECT_EQ(t.store_a->size(), 0u);
}

TEST(DebugChunk, PutChunkOnAThenGetChunkOnB) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-chunk-1m");
  const Bytes data = pattern_bytes(1 << 20, 77);
  write_file(folder / "one.bin", data);

  Console put(t.A(), t.store_a, folder.dir);
  EXPECT_FALSE(put.run(qd::handle_put_chunk, qd::cmd::PutChunk{"one.bin"}));
  const auto pieces = put.conn->pieces();
  ASSERT_EQ(pieces.size(), 1u);
  const std::string prefix = "put chunk success, chunk_id=";
  ASSERT_TRUE(pieces[0].starts_with(prefix) && pieces[0].ends_with("\r\n")) << pieces[0];
  const std::string text = pieces[0].substr(prefix.size(), pieces[0].size() - prefix.size() - 2);

  // The printed id, decoded by python's base58: marker, LE length, SHA-256 prefix.
  const auto decoded = quil_testing::trimmed_output(std::string(QUIL_PYTHON) +
                                                    " -c \"import base58,sys;b=base58.b58decode(sys.argv[1]);"
                                                    "print(len(b),b[0],int.from_bytes(b[1:5],'little'),b[5:].hex())\" " +
                                                    text);
  const std::string size = quil_testing::trimmed_output("stat -c %s " + (folder / "one.bin").string());
  EXPECT_EQ(decoded, "32 92 " + size + " " + sha256sum(folder / "one.bin").substr(0, 54));
  const ChunkId id = ChunkId::calculate(data).value();
  EXPECT_EQ(text, id.to_string());
  EXPECT_EQ(t.store_a->size(), 1u);

  // The same file again: the same id, still one entry.
  Console again(t.A(), t.store_a, folder.dir);
  EXPECT_FALSE(again.run(qd::handle_put_chunk, qd::cmd::PutChunk{"one.bin"}));
  EXPECT_EQ(again.conn->pieces(), pieces);
  EXPECT_EQ(t.store_a->size(), 1u);

  // B fetches it from A into its console store, which is B's named-data store.
  Console get(t.B(), t.store_b, folder.dir);
  auto parsed = ChunkId::from_str(text);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(get.run(qd::handle_get_chunk, qd::cmd::GetChunk{{t.A()->local_device().desc}, *parsed, "default", 1},
                       60000ms));
  const auto got = get.conn->pieces();
  ASSERT_EQ(got.size(), 2u) << get.conn->text();
  EXPECT_EQ(got[0], "get success\r\n");
  EXPECT_TRUE(std::regex_match(got[1], std::regex(R"(cost=\d+\.\d{3}s len=1024\.0KB speed=\d+\.\dKB/s\r\n)")))
      << got[1];
  EXPECT_TRUE(stack_test::run_on(*t.B(), t.store_b->exists(id)).value_or(false));
}

// With a console store apart from the stack's store, the stack never reads the chunk
// back: the wait ends at 600 s on the project clock, whatever the command's timeout.
// The manual clock is in before the command starts, so the wait cannot be taken on the
// real clock; the download's own waits are followed in short settled moves until the
// copy is in.
TEST(DebugChunk, GetChunkWaitsSixHundredSecondsOnTheClock) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  const Bytes data = pattern_bytes(3000, 9);
  const ChunkId id = ChunkId::calculate(data).value();
  t.store_a->add_now(id, std::make_shared<const Bytes>(data));
  auto apart = quil_zav::utils::ndn::MemChunkStore::create();
  Console console(t.B(), apart, {});
  quil_base::base::ScopedManualClock clock;
  auto running = asio::co_spawn(
      t.B()->executor(), qd::handle_get_chunk(console.cx, qd::cmd::GetChunk{{t.A()->local_device().desc}, id, "default", 3}),
      asio::use_future);
  // Whatever fails below, the command ends before its console goes.
  struct Finish {
    quil_base::base::ScopedManualClock& clock;
    std::future<qd::Reply>& running;
    ~Finish() {
      if (running.valid() && running.wait_for(0s) != std::future_status::ready) {
        clock->advance(std::chrono::hours(1));
        running.wait_for(30s);
      }
    }
  } finish{clock, running};
  ASSERT_TRUE((clock_test::SettledClock{*clock, 10ms}.until([&] { return apart->size() == 1; })))
      << console.conn->text();
  // The copy is in; the command takes its 600 s deadline on its next steps, at most one
  // move of 10 ms before the copy was seen.
  ASSERT_TRUE(clock->wait_deadline_within(590s, 600s));
  ASSERT_TRUE(clock->advance_and_wake(std::chrono::seconds(589)));
  EXPECT_EQ(running.wait_for(0ms), std::future_status::timeout) << console.conn->text();
  ASSERT_TRUE(clock->advance_and_wake(std::chrono::seconds(11)));
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_EQ(console.conn->text(), "get_chunk_wait_finish err=future has timed out\r\n");
  EXPECT_EQ(stack_test::run_on(*t.B(), apart->exists(id)).value_or(false), true);
}

// A copy that fails: no store to copy into, or A, the only source, holding a tampered
// copy under the chunk's id (the download fails on the hash instead of asking again
// without end, and nothing is stored).
TEST(DebugChunk, GetChunkReportsAFailedCopy) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  struct Case {
    const char* name;
    bool tamper;
    bool store;
    const char* has;
  };
  const Case cases[] = {{"no store", false, false, "no chunk store"}, {"tampered at A", true, true, "InvalidData"}};
  uint32_t seed = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = pattern_bytes(5000, seed++);
    const ChunkId id = ChunkId::calculate(data).value();
    Bytes served = data;
    if (c.tamper) served[4321] ^= 0x80;
    t.store_a->add_now(id, std::make_shared<const Bytes>(served));
    Console console(t.B(), c.store ? t.store_b : nullptr, {});
    EXPECT_FALSE(console.run(qd::handle_get_chunk, qd::cmd::GetChunk{{t.A()->local_device().desc}, id, "default", 1},
                             60000ms));
    const auto text = console.conn->text();
    EXPECT_TRUE(text.starts_with("copy chunk err=") && text.ends_with("\r\n")) << text;
    EXPECT_NE(text.find(c.has), std::string::npos) << text;
    EXPECT_FALSE(stack_test::run_on(*t.B(), t.store_b->exists(id)).value_or(true));
  }
}

}  // namespace

}  // namespace debug_chunk_test
