// The local chunk-list writer: chunks laid back to back into "<path>.part", checked
// against the File's length and hash, then renamed; every failure leaves neither the
// part file nor a partial target. Checked with sha256sum, cmp, stat and find.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "debug_support.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_zav/utils/ndn/local_store.h"
#include "zav_test_util.h"

namespace debug_local_store_test {

namespace {

using namespace debug_test;
using namespace std::chrono_literals;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::utils::ndn::LocalChunkListWriter;
using zav_test::pattern_bytes;
namespace objects = quil_base::objects;

template <class T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Hands out `data` in reads of at most `step` bytes; ends early after `end_at` bytes or
// fails with `fail` once `fail_at` bytes went out.
struct Script {
  Bytes data;
  size_t step = 4096;
  std::optional<size_t> end_at{};
  std::optional<size_t> fail_at{};
  Error fail{ErrorCode::Timeout, "slow source"};
  size_t pos = 0;
  size_t largest_read = 0;

  LocalChunkListWriter::ReadSome reader() {
    return [this](std::span<uint8_t> buf) -> asio::awaitable<quil_base::Result<size_t>> {
      largest_read = std::max(largest_read, buf.size());
      if (fail_at && pos >= *fail_at) co_return std::unexpected(fail);
      size_t limit = end_at ? std::min(*end_at, data.size()) : data.size();
      if (fail_at) limit = std::min(limit, *fail_at);
      const size_t n = std::min({buf.size(), step, limit - pos});
      std::copy_n(data.begin() + long(pos), n, buf.begin());
      pos += n;
      co_return n;
    };
  }
};

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DebugLocalStore, WritesChunksBackToBackAndOnlyWholeVerifiedContentAppears) {
  ConsoleFolder folder("dbg-local-store");
  const std::vector<Bytes> parts = {pattern_bytes(70'000, 1), {}, pattern_bytes(1, 2), {}, pattern_bytes(9'000, 3)};
  const Bytes whole = concat(parts);
  const auto good = file_of_parts(parts);
  auto bad_hash = make_file({objects::ChunkId::calculate(parts[0]).value(), objects::ChunkId::calculate(parts[2]).value(),
                             objects::ChunkId::calculate(parts[4]).value()},
                            whole.size(), quil_base::crypto::hash_data("another file"));
  write_file(folder / "expected.bin", whole);

  struct Case {
    const char* name;
    objects::File file;
    Script script;
    std::optional<Bytes> before{};  // what the target held before
    ErrorCode want = ErrorCode::Ok;
  };
  std::vector<Case> cases;
  cases.push_back({"small reads", good, Script{whole, 7}});
  cases.push_back({"one big read per chunk", good, Script{whole, 1 << 20}});
  cases.push_back({"onto a longer file", good, Script{whole, 4096}, pattern_bytes(200'000, 9)});
  cases.push_back({"hash differs from the desc", bad_hash, Script{whole}, pattern_bytes(10, 4), ErrorCode::InvalidData});
  cases.push_back({"content ends early", good, Script{whole, 4096, 50'000}, std::nullopt, ErrorCode::UnexpectedEof});
  cases.push_back({"read fails midway", good, Script{whole, 1000, std::nullopt, 75'000}, pattern_bytes(5, 5),
                   ErrorCode::Timeout});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = folder / "out.bin";
    fs::remove(target);
    if (c.before) write_file(target, *c.before);
    auto writer = LocalChunkListWriter::create(target, c.file);
    ASSERT_TRUE(writer) << writer.error().to_string();
    auto r = run_sync((*writer)->write(c.script.reader()));
    EXPECT_FALSE(fs::exists(folder / "out.bin.part"));
    // One chunk at most is asked for at a time.
    EXPECT_LE(c.script.largest_read, 70'000u);
    if (c.want == ErrorCode::Ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(quil_testing::run("cmp " + target.string() + " " + (folder / "expected.bin").string()), 0);
      EXPECT_EQ(sha256sum(target), quil_base::crypto::hash_data(whole).to_string());
      EXPECT_EQ(mode_of(target), "600");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.want) << r.error().to_string();
      // The target is as it was: absent, or its old content.
      if (c.before) {
        EXPECT_EQ(sha256sum(target), quil_base::crypto::hash_data(*c.before).to_string());
      } else {
        EXPECT_FALSE(fs::exists(target));
      }
    }
  }
}

TEST(DebugLocalStore, EmptyFileTouchesNothingAndRefusals) {
  ConsoleFolder folder("dbg-local-empty");
  // Length 0: no read, no file; the desc must still name empty content.
  const auto empty = make_file({}, 0, quil_base::crypto::hash_data(""));
  auto w = LocalChunkListWriter::create(folder / "empty.bin", empty);
  ASSERT_TRUE(w);
  Script none{{}};
  EXPECT_TRUE(run_sync((*w)->write(none.reader())));
  EXPECT_EQ(none.largest_read, 0u);
  EXPECT_EQ(folder.find_files(), "");
  auto lying = LocalChunkListWriter::create(folder / "empty.bin", make_file({}, 0, quil_base::crypto::hash_data("x")));
  ASSERT_TRUE(lying);
  auto r = run_sync((*lying)->write(none.reader()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);

  // Chunks that do not add up to the desc's length.
  const Bytes x = pattern_bytes(100, 7);
  auto mismatch = LocalChunkListWriter::create(folder / "m.bin", make_file({objects::ChunkId::calculate(x).value()}, 101,
                                                                           quil_base::crypto::hash_data(x)));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code(), ErrorCode::InvalidData);
  // No body.
  auto bodiless = file_of_parts({x});
  bodiless.body.reset();
  auto nobody = LocalChunkListWriter::create(folder / "m.bin", bodiless);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().code(), ErrorCode::InvalidFormat);
}

TEST(DebugLocalStore, DisplayFormAndOpenFailureThroughASymlinkedPartFile) {
  ConsoleFolder folder("dbg-local-link");
  auto w = LocalChunkListWriter::create(folder.dir / "a \"b\"\\c\n", file_of_parts({pattern_bytes(10, 1)}));
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->to_string(),
            "LocalChunkListWriter{path:\"" + folder.dir.string() + "/a \\\"b\\\"\\\\c\\n\"}");

  // A part file planted as a link to a file outside the folder is not followed.
  const Bytes data = pattern_bytes(3000, 2);
  const auto outside = folder.parent / "outside.bin";
  write_file(outside, pattern_bytes(50, 3));
  fs::create_symlink(outside, folder / "t.bin.part");
  auto writer = LocalChunkListWriter::create(folder / "t.bin", file_of_parts({data}));
  ASSERT_TRUE(writer);
  quil_base::log::ScopedCapture log(quil_base::log::Level::Error);
  Script s{data};
  auto r = run_sync((*writer)->write(s.reader()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::IoError);
  const std::string text = (*writer)->to_string() + " open file failed for Too many levels of symbolic links (os error 40)";
  EXPECT_EQ(r.error().msg(), text);
  EXPECT_FALSE(r.error().origin());
  const auto entries = log.capture().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, text);
  EXPECT_EQ(entries[0].target, "quil_zav::utils::ndn::local_store");
  EXPECT_EQ(sha256sum(outside), quil_base::crypto::hash_data(pattern_bytes(50, 3)).to_string());
  EXPECT_FALSE(fs::exists(folder / "t.bin"));

  // A FIFO planted as the part file neither blocks the open nor gets written.
  ASSERT_EQ(quil_testing::run("mkfifo " + (folder / "f.bin.part").string()), 0);
  auto fifo = LocalChunkListWriter::create(folder / "f.bin", file_of_parts({data}));
  ASSERT_TRUE(fifo);
  Script s2{data};
  auto f = run_sync((*fifo)->write(s2.reader()));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), ErrorCode::IoError);
  EXPECT_FALSE(fs::exists(folder / "f.bin"));
}

}  // namespace

}  // namespace debug_local_store_test
