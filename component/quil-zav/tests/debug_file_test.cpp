// The console's file commands: get_file on B of a File whose chunks A holds (cmp equal,
// mode 0600, nothing else written), its refusals (uncached remote, no body, a chunk
// list that does not give the desc's content, paths that leave the folder) as a
// table checked with `find`, a tampered chunk at the source, an empty file, and
// put_file's fixed reply.
#include <gtest/gtest.h>

#include <regex>

#include "debug_support.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_testing/command.h"
#include "quil_zav/debug/file.h"
#include "quil_zav/debug/stub.h"
#include "zav_test_util.h"

namespace debug_file_test {

namespace {

using namespace debug_test;
using namespace std::chrono_literals;
using quil_base::objects::ChunkId;
using zav_test::pattern_bytes;

std::vector<ChunkId> hold(quil_zav::utils::ndn::MemChunkStore& store, const std::vector<Bytes>& parts) {
  std::vector<ChunkId> ids;
  for (const auto& p : parts) {
    ids.push_back(ChunkId::calculate(p).value());
    store.add_now(ids.back(), std::make_shared<const Bytes>(p));
  }
  return ids;
}

TEST(DebugFile, GetFileOnBOfAFileHeldByA) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-get-file");
  const std::vector<Bytes> parts = {pattern_bytes(300'000, 1), pattern_bytes(1, 2), pattern_bytes(123'456, 3)};
  hold(*t.store_a, parts);
  const auto file = file_of_parts(parts);
  Bytes whole;
  for (const auto& p : parts) whole.insert(whole.end(), p.begin(), p.end());
  write_file(folder.parent / "expected.bin", whole);
  // An older, longer file at the target is replaced whole.
  write_file(folder / "got.bin", pattern_bytes(900'000, 4));

  Console console(t.B(), t.store_b, folder.dir);
  auto reply = console.run(qd::handle_get_file,
                           qd::cmd::GetFile{{t.A()->local_device_id()}, file, "got.bin", 5}, 60000ms);
  EXPECT_FALSE(reply) << *reply;
  EXPECT_EQ(console.conn->pieces(),
            (std::vector<std::string>{"start downloading file..\r\n", "waitting..\r\n", "download file finish.\r\n"}));
  EXPECT_EQ(quil_testing::run("cmp " + (folder / "got.bin").string() + " " + (folder.parent / "expected.bin").string()),
            0);
  EXPECT_EQ(mode_of(folder / "got.bin"), "600");
  EXPECT_EQ(folder.find_files(), "./console/got.bin\n./expected.bin");
}

TEST(DebugFile, GetFileRefusalsLeaveNothingBehind) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-get-file-no");
  fs::create_directories(folder.parent / "outside");
  fs::create_symlink(folder.parent / "outside", folder / "linkdir");
  const Bytes real = pattern_bytes(40'000, 5);
  Bytes tampered = real;
  tampered[20'000] ^= 0x01;
  hold(*t.store_a, {real, tampered});
  const auto genuine = file_of_parts({real});
  // The genuine desc over a chunk list naming other content: every chunk verifies, the
  // whole does not.
  const auto forged = make_file({ChunkId::calculate(tampered).value()}, real.size(), genuine.desc.desc_content.hash);
  auto bodiless = genuine;
  bodiless.body.reset();
  const auto ghost = zav_test::device_id("dbg-file-ghost");
  const auto a = t.A()->local_device_id();

  struct Case {
    const char* name;
    std::vector<quil_base::objects::DeviceId> remotes;
    quil_base::objects::File file;
    std::string path;
    std::vector<std::string> pieces;  // written before the reply
    std::string reply_has;            // the reply starts with it ...
    std::string reply_also = "";      // ... and contains this
  };
  const std::vector<std::string> started = {"start downloading file..\r\n"};
  const std::vector<std::string> waited = {"start downloading file..\r\n", "waitting..\r\n"};
  const std::vector<Case> cases = {
      {"uncached remote", {a, ghost}, genuine, "x.bin", started, "download err: ", "device desc not found"},
      {"no body", {a}, bodiless, "x.bin", started, "download err: ", "file object should has body: "},
      {"forged chunk list", {a}, forged, "x.bin", waited, "download err: ", "InvalidData"},
      {"parent folder", {a}, genuine, "../x.bin", {}, "path outside console folder\r\n"},
      {"absolute", {a}, genuine, (folder.parent / "x.bin").string(), {}, "path outside console folder\r\n"},
      {"through a link out", {a}, genuine, "linkdir/x.bin", {}, "path outside console folder\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Console console(t.B(), t.store_b, folder.dir);
    auto reply = console.run(qd::handle_get_file, qd::cmd::GetFile{c.remotes, c.file, c.path, 5}, 60000ms);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(c.reply_has) && reply->ends_with("\r\n")) << *reply;
    EXPECT_NE(reply->find(c.reply_also), std::string::npos) << *reply;
    EXPECT_EQ(console.conn->pieces(), c.pieces);
  }
  // Only the link itself is there.
  EXPECT_EQ(folder.find_files(), "./console/linkdir");
}

// A holds the File's chunks, one of them tampered under its true id: B's download finds
// the hash wrong, has no other source, and the command ends with "download err: "
// instead of waiting for ever; neither the target nor its ".part" is left.
TEST(DebugFile, GetFileOfATamperedChunkOnAFailsAndLeavesNoFile) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-get-file-bad");
  const std::vector<Bytes> parts = {pattern_bytes(100'000, 6), pattern_bytes(250'000, 7)};
  const auto ids = hold(*t.store_a, parts);
  Bytes tampered = parts[1];
  tampered[123'456] ^= 0x20;
  t.store_a->add_now(ids[1], std::make_shared<const Bytes>(tampered));
  const auto file = file_of_parts(parts);

  Console console(t.B(), t.store_b, folder.dir);
  auto reply = console.run(qd::handle_get_file,
                           qd::cmd::GetFile{{t.A()->local_device_id()}, file, "bad.bin", 5}, 60000ms);
  ASSERT_TRUE(reply) << "a download that cannot succeed ended as a success";
  EXPECT_TRUE(reply->starts_with("download err: ") && reply->ends_with("\r\n")) << *reply;
  EXPECT_NE(reply->find("InvalidData"), std::string::npos) << *reply;
  EXPECT_EQ(console.conn->pieces(), (std::vector<std::string>{"start downloading file..\r\n", "waitting..\r\n"}));
  EXPECT_FALSE(fs::exists(folder / "bad.bin"));
  EXPECT_FALSE(fs::exists(folder / "bad.bin.part"));
  EXPECT_EQ(folder.find_files(), "");
}

TEST(DebugFile, EmptyFileWaitingWithTimeoutZeroAndPutFile) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder folder("dbg-get-file-0");
  const auto empty = make_file({}, 0, quil_base::crypto::hash_data(""));
  Console console(t.B(), t.store_b, folder.dir);
  EXPECT_FALSE(console.run(qd::handle_get_file, qd::cmd::GetFile{{t.A()->local_device_id()}, empty, "e.bin", 0}));
  EXPECT_EQ(console.conn->pieces(),
            (std::vector<std::string>{"start downloading file..\r\n", "waitting..\r\n", "download file finish.\r\n"}));
  EXPECT_EQ(folder.find_files(), "");

  for (const char* path : {"", "anything", "../../etc/passwd"}) {
    Console put(t.B(), t.store_b, folder.dir);
    auto reply = put.run(qd::handle_put_file, qd::cmd::PutFile{path});
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "not supported now");
    EXPECT_EQ(reply->size(), 17u);
    EXPECT_EQ(put.conn->text(), "");
  }
}

// The same road over the real console, as an operator drives it with `nc -N`: put_chunk
// on A, get_chunk and get_file (the File as hex of our encoding) on B.
TEST(DebugFile, OverTheConsoleWithNc) {
  DebugStacks t;
  ASSERT_TRUE(t.open());
  ConsoleFolder fa("dbg-e2e-a"), fb("dbg-e2e-b");
  auto open_stub = [](const std::shared_ptr<quil_zav::stack::ZavStack>& s,
                      std::shared_ptr<quil_zav::utils::ndn::MemChunkStore> store, fs::path files) {
    quil_zav::stack::StackDebugConfig config;
    config.host = "127.0.0.1";
    config.chunk_store = std::move(store);
    config.port = 0;
    config.files = std::move(files);
    auto stub = qd::DebugStub::open(s, config);
    EXPECT_TRUE(stub) << stub.error().to_string();
    if (stub) {
      (*stub)->start();
    }
    return stub ? *stub : nullptr;
  };
  auto sa = open_stub(t.A(), t.store_a, fa.dir), sb = open_stub(t.B(), t.store_b, fb.dir);
  ASSERT_TRUE(sa && sb);
  auto send = [](const std::shared_ptr<qd::DebugStub>& stub, const std::string& command) {
    const auto cmd = fs::temp_directory_path() / ("dbg-e2e-cmd-" + std::to_string(quil_platform::current_pid()));
    write_file(cmd, Bytes(command.begin(), command.end()));
    std::string out;
    quil_testing::run("timeout 60 nc -N 127.0.0.1 " + std::to_string(stub->port()) + " < " + cmd.string(), &out);
    fs::remove(cmd);
    return out;
  };

  const Bytes one = pattern_bytes(1 << 20, 41);
  write_file(fa / "one.bin", one);
  const auto put = send(sa, "zav-debug put_chunk one.bin");
  const ChunkId id = ChunkId::calculate(one).value();
  EXPECT_EQ(put, "put chunk success, chunk_id=" + id.to_string() + "\r\n");
  const auto a = t.A()->local_device_id().to_string();
  const auto got = send(sb, "zav-debug get_chunk " + a + " 5 " + id.to_string());
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(get success\r\ncost=\d+\.\d{3}s len=1024\.0KB speed=\d+\.\dKB/s\r\n)")))
      << got;

  const std::vector<Bytes> parts = {pattern_bytes(200'000, 42), one};
  hold(*t.store_a, parts);
  const auto file = file_of_parts(parts);
  const auto hex = quil_base::base::hex_encode(quil_base::codec::encode_to_vec(file).value());
  const auto reply = send(sb, "zav-debug get_file " + a + " 5 " + hex + " whole.bin");
  EXPECT_EQ(reply, "start downloading file..\r\nwaitting..\r\ndownload file finish.\r\n");
  Bytes whole = parts[0];
  whole.insert(whole.end(), one.begin(), one.end());
  write_file(fb.parent / "expected.bin", whole);
  EXPECT_EQ(quil_testing::run("cmp " + (fb / "whole.bin").string() + " " + (fb.parent / "expected.bin").string()), 0);
  // Out of the folder: refused, nothing written anywhere else.
  EXPECT_EQ(send(sb, "zav-debug get_file " + a + " 5 " + hex + " ../x.bin"), "path outside console folder\r\n");
  EXPECT_EQ(fb.find_files(), "./console/whole.bin\n./expected.bin");
  sa->stop();
  sb->stop();
}

}  // namespace

}  // namespace debug_file_test
