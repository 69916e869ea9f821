// The console's command language: words split at every single space, the zav-debug
// definition (CLI11's own refusals, `-h` as the host, `--help`), the refusal texts of
// the loaders, numbers and hex file ids refused with "invalid argument", desc files
// loaded only from inside the console folder and cached only when their body
// signature verifies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <variant>

#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_platform/platform.h"
#include "quil_zav/debug/command.h"
#include "quil_zav/finder/device_cache.h"
#include "debug_support.h"
#include "stack_support.h"
#include "zav_test_util.h"

namespace debug_command_test {

namespace {

namespace fs = std::filesystem;
namespace qd = quil_zav::debug;
using quil_base::objects::ChunkId;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;

// A device cache of its own, a console folder, and the parse run to its end.
class DebugCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{}, nullptr);
    known = stack_test::signed_device(me);
    cache->add(me.id, known);
    other = stack_test::signed_device(you);
  }
  qd::ParseResult parse(std::string text, fs::path files = {}) {
    if (files.empty()) files = folder.dir;
    asio::io_context io;
    auto f = asio::co_spawn(io, qd::parse_command(std::move(text), cache, files), asio::use_future);
    io.run();
    return f.get();
  }
  // The refusal text, or "<parsed>" when the text parsed.
  std::string refusal(std::string text) {
    auto r = parse(std::move(text));
    if (auto* refused = std::get_if<qd::Refusal>(&r)) return refused->text;
    return "<parsed>";
  }
  template <class T>
  T command(std::string text) {
    auto r = parse(text);
    if (auto* refused = std::get_if<qd::Refusal>(&r)) {
      ADD_FAILURE() << text << " refused: " << refused->text;
      return T{};
    }
    auto* c = std::get_if<T>(&std::get<qd::DebugCommand>(r));
    if (!c) {
      ADD_FAILURE() << text << " parsed as another command";
      return T{};
    }
    return *c;
  }
  void write_desc(const fs::path& p, const Device& d) {
    auto bytes = quil_base::codec::encode_to_vec(d).value();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }

  debug_test::ConsoleFolder folder{"dbg-command"};
  std::shared_ptr<quil_zav::finder::DeviceCache> cache;
  stack_test::LocalIdentity me = stack_test::LocalIdentity::make("cmd-me"), you = stack_test::LocalIdentity::make("cmd-you");
  Device known, other;
};

TEST(DebugCommandWords, SplitAtEverySingleSpaceNothingTrimmed) {
  using V = std::vector<std::string>;
  EXPECT_EQ(qd::split_command(""), V{""});
  EXPECT_EQ(qd::split_command("zav-debug test"), (V{"zav-debug", "test"}));
  EXPECT_EQ(qd::split_command("a  b"), (V{"a", "", "b"}));
  EXPECT_EQ(qd::split_command(" a "), (V{"", "a", ""}));
  EXPECT_EQ(qd::split_command("a\tb c\r\n"), (V{"a\tb", "c\r\n"}));
}

TEST_F(DebugCommand, RefusalsAndEdgeCases) {
  const std::string id = me.id.to_string();
  const std::string missing = you.id.to_string();
  const std::string not_found = "err: (NotFound, not found, None)";
  const auto bad_chunk = ChunkId::from_str("zz").error().to_string();
  struct Case {
    std::string text;
    std::string reply;  // exact
  };
  const std::vector<Case> cases = {
      {"", "no subcommand\r\n"},
      {"zav-debug", "no subcommand\r\n"},
      {"anything", "no subcommand\r\n"},
      {"zav-debug -h 10.1.2.3 -p 1", "no subcommand\r\n"},
      // CLI11's own renderings.
      {"zav-debug test\n", "The following argument was not expected: test\n\nRun with --help for more information.\n"},
      {"zav-debug ping " + id + " 1", "timeout is required\nRun with --help for more information.\n"},
      {"zav-debug get_file " + id + " 5 00", "local_path is required\nRun with --help for more information.\n"},
      {"zav-debug test extra", "The following argument was not expected: extra\nRun with --help for more information.\n"},
      // The loaders.
      {"zav-debug ping " + missing + " 1 1", "load remote desc " + missing + " failed for " + not_found + "\r\n"},
      {"zav-debug get_chunk " + id + ",," + id + " 5 x",
       "load remote desc  failed for " + not_found + "\r\n"},
      {"zav-debug get_chunk " + id + " 5 zz", "load chunk_id zz fail: " + bad_chunk + "\r\n"},
      {"zav-debug ping nofile 1 1", "load remote desc nofile failed for " + not_found + "\r\n"},
      {"zav-debug ping ../x 1 1",
       "load remote desc ../x failed for err: (InvalidParam, path outside console folder, None)\r\n"},
      {"zav-debug ping /etc/passwd 1 1",
       "load remote desc /etc/passwd failed for err: (InvalidParam, path outside console folder, None)\r\n"},
      // Numbers and hex.
      {"zav-debug ping " + id + " 1x 1", "invalid argument 1x\r\n"},
      {"zav-debug ping " + id + " 4294967296 1", "invalid argument 4294967296\r\n"},
      {"zav-debug ping " + id + " 1 ", "invalid argument \r\n"},
      {"zav-debug nc " + id + " 65536", "invalid argument 65536\r\n"},
      {"zav-debug nc " + id + " 80 1 +", "invalid argument +\r\n"},
      {"zav-debug sn_conn_status 3\r\n", "invalid argument 3\r\n\r\n"},
      {"zav-debug get_file " + id + " 5 abc out", "invalid argument abc\r\n"},
      {"zav-debug get_file " + id + " 5 zz out", "invalid argument zz\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.reply);
  }
  // A hex text that is no File object: the error with no line end after it.
  const auto bad_file = refusal("zav-debug get_file " + id + " 5 00 out");
  EXPECT_TRUE(bad_file.starts_with("load file_id 00 fail: err: (")) << bad_file;
  EXPECT_FALSE(bad_file.ends_with("\r\n")) << bad_file;
  // The help request is --help only.
  const auto help = refusal("zav-debug --help");
  EXPECT_NE(help.find("zav stack debug"), std::string::npos) << help;
  EXPECT_NE(help.find("-h,--host"), std::string::npos) << help;
  EXPECT_NE(help.find("connect remote host"), std::string::npos) << help;
  EXPECT_EQ(refusal("zav-debug -h"), "--host: 1 required host missing\nRun with --help for more information.\n");
}

TEST_F(DebugCommand, ParsedRecords) {
  const std::string id = me.id.to_string();
  EXPECT_EQ(command<qd::cmd::SnConnStatus>("zav-debug -h 1.2.3.4 -p 99 sn_conn_status 3").timeout, 3u);
  EXPECT_EQ(command<qd::cmd::SnConnStatus>("x --host 1.2.3.4 sn_conn_status +7").timeout, 7u);
  auto nc = command<qd::cmd::Nc>("zav-debug nc " + id + " 80");
  EXPECT_EQ(nc.port, 80);
  EXPECT_EQ(nc.bench, 0u);
  EXPECT_EQ(nc.task, 1u);
  EXPECT_EQ(quil_base::objects::object_impl::device_id(nc.remote.desc).value(), me.id);
  auto nc2 = command<qd::cmd::Nc>("zav-debug nc " + id + " 7 3 4");
  EXPECT_EQ(nc2.bench, 3u);
  EXPECT_EQ(nc2.task, 4u);
  auto ping = command<qd::cmd::Ping>("zav-debug ping " + id + " 2 18446744073709551615");
  EXPECT_EQ(ping.count, 2u);
  EXPECT_EQ(ping.timeout, UINT64_MAX);
  EXPECT_TRUE(command<qd::cmd::BenchDatagram>("zav-debug bench_datagram " + id + " 2 5").plaintext);
  EXPECT_FALSE(command<qd::cmd::BenchDatagram>("zav-debug bench_datagram " + id + " 0 5").plaintext);
  const auto chunk = ChunkId::calculate(debug_test::Bytes{1, 2, 3}).value();
  auto gc = command<qd::cmd::GetChunk>("zav-debug get_chunk " + id + "," + id + " 9 " + chunk.to_string());
  EXPECT_EQ(gc.remotes.size(), 2u);
  EXPECT_EQ(gc.chunk_id, chunk);
  EXPECT_EQ(gc.local_path, "default");
  EXPECT_EQ(gc.timeout, 9u);
  EXPECT_EQ(command<qd::cmd::PutChunk>("zav-debug put_chunk a/b.bin").local_path, "a/b.bin");
  EXPECT_EQ(command<qd::cmd::PutFile>("zav-debug put_file f").local_path, "f");
  command<qd::cmd::Test>("zav-debug test");
  // A File as the hex of its encoding; bytes after the object are ignored.
  const auto file = debug_test::file_of_parts({debug_test::Bytes(100, 7)});
  const auto hex = quil_base::codec::raw_encode_to_hex(file).value();
  auto gf = command<qd::cmd::GetFile>("zav-debug get_file " + id + " 5 " + hex + "00ff out.bin");
  EXPECT_EQ(gf.remotes, std::vector<DeviceId>{me.id});
  EXPECT_EQ(quil_base::codec::raw_encode_to_hex(gf.file).value(), hex);
  EXPECT_EQ(gf.local_path, "out.bin");
}

TEST_F(DebugCommand, DescFilesLoadFromTheFolderAndVerifiedOnesAreCached) {
  const DeviceId you_id = you.id;
  write_desc(folder / "you.desc", other);
  ASSERT_FALSE(cache->get_inner(you_id));
  auto ping = command<qd::cmd::Ping>("zav-debug ping you.desc 1 1");
  EXPECT_EQ(quil_base::objects::object_impl::device_id(ping.remote.desc).value(), you_id);
  EXPECT_TRUE(cache->get_inner(you_id)) << "a verified desc enters the cache";

  // Already cached under its id: the cache keeps its entry, the file's device is used.
  Device changed = known;
  changed.body->content.set_name("renamed");
  auto h = changed.body->body_hash().value();
  changed.signs.set_body_sign(me.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  write_desc(folder / "me.desc", changed);
  auto from_file = command<qd::cmd::Ping>("zav-debug ping me.desc 1 1");
  EXPECT_EQ(from_file.remote.body->content.name(), std::optional<std::string>("renamed"));
  EXPECT_NE(cache->get_inner(me.id)->body->content.name(), std::optional<std::string>("renamed"));

  // A body changed after signing is not believed: refused and not cached.
  auto third = stack_test::LocalIdentity::make("cmd-third");
  Device forged = stack_test::signed_device(third);
  forged.body->content.mut_endpoints().push_back(zav_test::endpoint("L4udp10.9.9.9:9"));
  write_desc(folder / "forged.desc", forged);
  EXPECT_EQ(refusal("zav-debug ping forged.desc 1 1"),
            "load remote desc forged.desc failed for err: (InvalidSignature, device body signature not verified, "
            "None)\r\n");
  EXPECT_FALSE(cache->get_inner(third.id));

  // Not a desc: the decode error.
  debug_test::write_file(folder / "junk.desc", debug_test::Bytes{1, 2, 3});
  EXPECT_TRUE(refusal("zav-debug ping junk.desc 1 1").starts_with("load remote desc junk.desc failed for err: ("));

  // A link out of the folder is refused, even to a valid desc.
  write_desc(folder.parent / "outside.desc", other);
  fs::create_symlink(folder.parent / "outside.desc", folder / "link.desc");
  EXPECT_EQ(refusal("zav-debug ping link.desc 1 1"),
            "load remote desc link.desc failed for err: (InvalidParam, path outside console folder, None)\r\n");
}

TEST(DebugConsolePath, ResolvedOnlyInsideTheFolder) {
  debug_test::ConsoleFolder folder("dbg-path");
  fs::create_directories(folder / "sub");
  fs::create_symlink(folder.parent, folder / "up");
  fs::create_symlink(folder / "sub", folder / "down");
  const auto root = fs::canonical(folder.dir);
  struct Case {
    const char* text;
    std::optional<fs::path> expect;  // nullopt: refused
  };
  const Case cases[] = {
      {"a.bin", root / "a.bin"},
      {"sub/a.bin", root / "sub" / "a.bin"},
      {"./a.bin", root / "a.bin"},
      {"down/a.bin", root / "sub" / "a.bin"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/tmp/a.bin", std::nullopt},
      {"../a.bin", std::nullopt},
      {"sub/../a.bin", std::nullopt},
      {"up/a.bin", std::nullopt},
      {"up", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = qd::resolve_console_path(folder.dir, c.text);
    if (c.expect) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.expect);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "err: (InvalidParam, path outside console folder, None)");
    }
  }
  EXPECT_FALSE(qd::resolve_console_path({}, "a.bin")) << "no folder, no file";
}

}  // namespace

}  // namespace debug_command_test
