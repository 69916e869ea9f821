// Memory raw caches: clamped copies, reader and writer positions, the derived exact
// operations, and the manager's accounting and cap.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <numeric>
#include <random>
#include <thread>
#include <unistd.h>

#include "quil_zav/ndn/chunk/cache/raw_cache/file.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/manager.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"

namespace ndn_raw_cache_test {

namespace {

using namespace quil_zav::ndn::chunk::cache::raw_cache;
using quil_base::ErrorCode;

// Runs one coroutine to its end on the calling thread and hands back its result; get() rethrows an
// exception that left the coroutine. io.run() returns once no work is left, so the future is ready
// by then as long as the coroutine waits on nothing outside `io`.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  // A context that ran out of work stays stopped, and a later run() would return at once without
  // this restart.
  io.restart();
  return f.get();
}

// An empty folder gives memory caches and a non-empty one gives file-backed caches, which is how
// the tests below choose the kind.
std::shared_ptr<RawCacheManager> manager(uint64_t cap = kDefaultRawCacheCapacity, std::string folder = {}) {
  return RawCacheManager::create(quil_base::objects::ObjectId(), cap, std::move(folder));
}

// A fresh folder for file-backed caches.
std::string cache_folder(const char* name) {
  // The process id keeps test processes that run side by side apart, and `name` does the same for
  // the tests within one process.
  auto d = std::filesystem::temp_directory_path() /
           ("ndn_raw_cache_" + std::to_string(::getpid()) + "_" + name);
  // Process ids come round again, so files left by an earlier run under the same name are cleared
  // first.
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

// Open descriptors of this process on files inside `folder`.
size_t open_files_in(const std::string& folder) {
  // Counts through /proc/self/fd, where each entry is a link to the open file. A file without a
  // name still shows a target that begins with its folder's path, so the prefix test finds it.
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // The added slash keeps out the folder itself and siblings whose names merely begin the same
    // way. A link that cannot be read is skipped.
    if (!ec && target.string().starts_with(folder + "/")) ++n;
  }
  return n;
}

// Byte i is (first + i) mod 256, so with the default start index 254 holds 255 and index 255 holds
// 0.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 1) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Each case expects min(len, capacity - offset) bytes, or 0 once the offset reaches the capacity,
// from the write and the read alike.
TEST(NdnRawCache, ClampedCopies) {
  struct Case {
    const char* name;
    uint64_t capacity;
    uint64_t offset;
    size_t len;
    size_t want;
  };
  // The u64 case catches a clamp that adds first: UINT64_MAX + 5 wraps to 4, which looks as if it
  // lay inside 100. In the odd-end case the cache ends at 3 MiB + 7 and the copy starts at 3 MiB -
  // 3, so 10 of 20 bytes fit.
  const Case cases[] = {
      {"empty cache", 0, 0, 10, 0},
      {"inside", 100, 10, 20, 20},
      {"runs past the end", 100, 90, 20, 10},
      {"at the end", 100, 100, 5, 0},
      {"far past the end", 100, uint64_t(1) << 62, 5, 0},
      {"offset near u64 max", 100, UINT64_MAX, 5, 0},
      {"empty buffer", 100, 0, 0, 0},
      // 2 MiB and up: the mapped, huge-page kind.
      {"large: runs past an odd end", (uint64_t(3) << 20) + 7, (uint64_t(3) << 20) - 3, 20, 10},
      {"large: across a 2 MiB boundary", uint64_t(4) << 20, (uint64_t(2) << 20) - 5, 10, 10},
      {"large: exactly 2 MiB, last byte", uint64_t(2) << 20, (uint64_t(2) << 20) - 1, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager();
    auto cache = MemRawCache::create(c.capacity, m);
    // The longest case is 20 bytes, so the values run from 1 to 20 and no written byte can pass
    // for the zero fill.
    auto bytes = iota_bytes(c.len);
    EXPECT_EQ(cache->write_at(c.offset, bytes), c.want);
    std::vector<uint8_t> back(c.len, 0xEE);
    ASSERT_EQ(cache->read_at(c.offset, back), c.want);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.want, bytes.begin()));
    EXPECT_EQ(cache->capacity(), c.capacity) << "a write never grows the buffer";
    // Everything else still reads as zero.
    std::vector<uint8_t> all(static_cast<size_t>(c.capacity) + 1, 0xEE);
    // The buffer is one byte longer than the cache, so this equality also shows that the read
    // stops at the capacity.
    ASSERT_EQ(cache->read_at(0, all), c.capacity);
    for (uint64_t i = 0; i < c.capacity; ++i) {
      if (i < c.offset || i >= c.offset + c.want) {
        ASSERT_EQ(all[i], 0) << i;
      }
    }
  }
}

// The reader is opened before the write and must still see it, so handles share one buffer and
// take no snapshot. Both kinds go through the same steps.
TEST(NdnRawCache, StartsZeroFilledAndWritesShowToOlderReaders) {
  for (const std::string& folder : {std::string(), cache_folder("zero")}) {
  SCOPED_TRACE(folder.empty() ? "memory" : "file");
  auto m = manager(kDefaultRawCacheCapacity, folder);
  auto raw = m->alloc(64).value();
  auto reader = raw->sync_reader().value();
  // Filled with 0xFF so that the zeros checked below can only have come from the read.
  std::vector<uint8_t> buf(64, 0xFF);
  ASSERT_EQ(reader->read(buf).value(), 64u);
  EXPECT_EQ(buf, std::vector<uint8_t>(64, 0));

  auto writer = raw->sync_writer().value();
  ASSERT_EQ(writer->seek(SeekFrom::start(8)).value(), 8u);
  ASSERT_TRUE(writer->write_all(iota_bytes(4)).has_value());
  // The first read left this reader at 64, and the writer's seek did not move it, since each
  // handle has its own position.
  ASSERT_EQ(reader->seek(SeekFrom::start(8)).value(), 8u);
  std::vector<uint8_t> four(4);
  ASSERT_TRUE(reader->read_exact(four).has_value());
  EXPECT_EQ(four, iota_bytes(4));
  if (!folder.empty()) std::filesystem::remove_all(folder);
  }
}

// The file kind behaves as the memory kind under the same random sequence of seeks,
// writes and reads through the shared reader and writer handles, clamping included;
// its file has no name in the folder and is closed with the last handle.
TEST(NdnRawCache, FileKindMatchesTheMemoryKind) {
  const std::string folder = cache_folder("match");
  constexpr uint64_t kCap = 70'000;
  auto mm = manager(), fm = manager(kDefaultRawCacheCapacity, folder);
  auto mem = mm->alloc(kCap).value();
  auto file = fm->alloc(kCap).value();
  ASSERT_TRUE(std::dynamic_pointer_cast<FileRawCache>(file));
  ASSERT_TRUE(std::dynamic_pointer_cast<MemRawCache>(mem));
  EXPECT_EQ(fm->used_mem(), kCap) << "file bytes count against the cap too";
  EXPECT_EQ(open_files_in(folder), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the file has no name";
  auto mw = mem->sync_writer().value(), fw = file->sync_writer().value();
  auto mr = mem->sync_reader().value(), fr = file->sync_reader().value();
  // A fixed seed gives the same sequence on every run, so the step number in the trace is enough
  // to find a failure again.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    // Offsets go up to 1,999 past the end, so some seeks are clamped, and lengths up to 4,999 make
    // some copies run over the end.
    const uint64_t at = rng() % (kCap + 2000);
    const size_t len = size_t(rng() % 5000);
    SCOPED_TRACE(std::to_string(i) + ": at " + std::to_string(at) + " len " + std::to_string(len));
    if (rng() % 2) {
      // The first byte changes with the step, so overlapping writes leave different bytes and a
      // misplaced one shows.
      const auto bytes = iota_bytes(len, uint8_t(i));
      ASSERT_EQ(mw->seek(SeekFrom::start(at)).value(), fw->seek(SeekFrom::start(at)).value());
      ASSERT_EQ(mw->write(bytes).value(), fw->write(bytes).value());
      ASSERT_EQ(mw->stream_position(), fw->stream_position());
    } else {
      std::vector<uint8_t> a(len, 0xEE), b(len, 0xEE);
      // Counts back from the end: at = 100 gives position 69,900 with 100 bytes left to read, and
      // at = 71,000 is clamped to position 0.
      ASSERT_EQ(mr->seek(SeekFrom::end(-int64_t(at))).value(), fr->seek(SeekFrom::end(-int64_t(at))).value());
      ASSERT_EQ(mr->read(a).value(), fr->read(b).value());
      // The whole buffers are compared, so the 0xEE tail after a short read must be untouched in
      // both kinds.
      ASSERT_EQ(a, b);
    }
  }
  std::vector<uint8_t> all_m(kCap), all_f(kCap);
  ASSERT_TRUE(mr->rewind() && fr->rewind());
  ASSERT_TRUE(mr->read_exact(all_m).has_value());
  ASSERT_TRUE(fr->read_exact(all_f).has_value());
  EXPECT_EQ(all_m, all_f);
  // Handles go one at a time: after the cache and its writer are dropped, the reader alone must
  // hold both the descriptor and the accounted bytes.
  file.reset();
  fw.reset();
  EXPECT_EQ(open_files_in(folder), 1u) << "the reader keeps the file";
  fr.reset();
  EXPECT_EQ(open_files_in(folder), 0u);
  EXPECT_EQ(fm->used_mem(), 0u);
  std::filesystem::remove_all(folder);
}

// Only the parent folder is created, so making the file fails inside alloc. The used bytes must
// then be back at 0, or each failed attempt would eat into the cap.
TEST(NdnRawCache, FileKindInAFolderThatCannotHoldFilesFailsAndGivesTheBytesBack) {
  const std::string gone = cache_folder("gone") + "/missing";
  auto m = manager(1000, gone);
  auto r = m->alloc(100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::IoError);
  EXPECT_NE(r.error().msg().find(gone), std::string::npos) << r.error().msg();
  EXPECT_EQ(m->used_mem(), 0u);
  // The cap is still checked first.
  EXPECT_EQ(m->alloc(2000).error().code(), ErrorCode::OutOfLimit);
  // `gone` itself was never made, so the clean-up removes its parent.
  std::filesystem::remove_all(std::filesystem::path(gone).parent_path());
}

// A seek target is clamped to 0..length and is no error when it lies outside, unlike seeks that
// fail below zero. Reader and writer follow the same table.
TEST(NdnRawCache, SeekRules) {
  struct Case {
    const char* name;
    uint64_t before;
    SeekFrom to;
    uint64_t want;
  };
  // With a length of 100, end -30 gives 70 and current +7 from 3 gives 10. The i64 limits probe
  // the arithmetic: INT64_MIN has no positive counterpart in i64, and 50 + INT64_MAX does not fit
  // in i64 either.
  const Case cases[] = {
      {"start", 3, SeekFrom::start(40), 40},
      {"start past the end", 3, SeekFrom::start(1000), 100},
      {"end +5 stays at the length", 3, SeekFrom::end(5), 100},
      {"end -30", 3, SeekFrom::end(-30), 70},
      {"end below zero", 3, SeekFrom::end(-1000), 0},
      {"current +7", 3, SeekFrom::current(7), 10},
      {"current below zero", 3, SeekFrom::current(-4), 0},
      {"current i64 min", 50, SeekFrom::current(INT64_MIN), 0},
      {"current i64 max", 50, SeekFrom::current(INT64_MAX), 100},
  };
  // A cache can be made without a manager; these tests pass null where no accounting is checked.
  auto raw = MemRawCache::create(100, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New handles for each case, so that no position is carried over from the case before.
    auto r = raw->sync_reader().value();
    auto w = raw->sync_writer().value();
    ASSERT_EQ(r->seek(SeekFrom::start(c.before)).value(), c.before);
    ASSERT_EQ(w->seek(SeekFrom::start(c.before)).value(), c.before);
    EXPECT_EQ(r->seek(c.to).value(), c.want);
    EXPECT_EQ(w->seek(c.to).value(), c.want);
    EXPECT_EQ(r->stream_position(), c.want);
    EXPECT_EQ(r->stream_len(), 100u);
    EXPECT_EQ(r->stream_position(), c.want) << "stream_len leaves the position";
  }
}

// Plain write and read report a short count at the end of the cache, while write_all and
// read_exact turn the same shortage into an error.
TEST(NdnRawCache, ExactOperationsFailAtTheEnd) {
  auto raw = MemRawCache::create(100, nullptr);
  auto w = raw->sync_writer().value();
  ASSERT_EQ(w->seek(SeekFrom::start(90)).value(), 90u);
  const auto hundred = iota_bytes(100);
  EXPECT_EQ(w->write(hundred).value(), 10u);
  // The short write moved the position to 100, so the writer has to go back to 90 before the next
  // attempt.
  ASSERT_EQ(w->seek(SeekFrom::start(90)).value(), 90u);
  auto all = w->write_all(hundred);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().code(), ErrorCode::WriteZero);
  EXPECT_EQ(all.error().msg(), "failed to write whole buffer");

  auto r = raw->sync_reader().value();
  // Five bytes are left for a buffer of ten.
  ASSERT_EQ(r->seek(SeekFrom::end(-5)).value(), 95u);
  std::vector<uint8_t> ten(10);
  auto exact = r->read_exact(ten);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(exact.error().code(), ErrorCode::UnexpectedEof);
  EXPECT_EQ(exact.error().msg(), "failed to fill whole buffer");

  // Vectored forms act on the first non-empty buffer only.
  ASSERT_TRUE(r->rewind().has_value());
  std::vector<uint8_t> a(0), b(3), c(3);
  // `a` is empty and is passed over, `b` takes 3 bytes and `c` gets none, so the position ends at
  // 3 and not at 6.
  std::span<uint8_t> bufs[] = {a, b, c};
  EXPECT_EQ(r->read_vectored(bufs).value(), 3u);
  EXPECT_EQ(r->stream_position(), 3u);
}

TEST(NdnRawCache, AsyncReaderAndWriterCompleteAtOnce) {
  asio::io_context io;
  auto raw = MemRawCache::create(10, nullptr);
  // The cache goes in as a parameter and not as a capture, so the coroutine's own frame holds a
  // reference while it runs.
  auto got = run_on(io, [](std::shared_ptr<MemRawCache> raw) -> asio::awaitable<std::vector<uint8_t>> {
    auto w = (co_await raw->async_writer()).value();
    // From position 2 in a cache of 10, only 8 of the 10 bytes below fit.
    auto pos = co_await w->seek(SeekFrom::start(2));
    EXPECT_EQ(pos.value(), 2u);
    const std::vector<uint8_t> bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    auto n = co_await w->write(bytes);
    EXPECT_EQ(n.value(), 8u);
    auto fl = co_await w->flush();
    EXPECT_TRUE(fl.has_value());
    auto cl = co_await w->close();
    EXPECT_TRUE(cl.has_value());
    // The new reader starts at 0 whatever the writer's position, so the 12-byte buffer gets 10
    // bytes: two zeros, then the eight written.
    auto r = (co_await raw->async_reader()).value();
    std::vector<uint8_t> out(12, 0xEE);
    auto m = co_await r->read(out);
    out.resize(m.value());
    co_return out;
  }(raw));
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 9, 8, 7, 6, 5, 4, 3, 2}));
}

// Bytes are charged by size at alloc (1000 + 24 + 0 = 1024) and given back when the last handle on
// that buffer goes, whichever kind of handle it is.
TEST(NdnRawCache, ManagerAccountsAndReleasesOnLastHandle) {
  auto m = manager();
  EXPECT_EQ(m->to_string(), "RawCache{local:" + quil_base::objects::ObjectId().to_string() + "}");
  auto a = m->alloc(1000).value();
  auto b = m->alloc(24).value();
  auto zero = m->alloc(0).value();
  EXPECT_EQ(m->used_mem(), 1024u);
  auto reader = a->sync_reader().value();
  auto clone = b->clone_as_raw_cache();
  auto writer = b->sync_writer().value();
  a.reset();
  b.reset();
  zero.reset();
  EXPECT_EQ(m->used_mem(), 1024u) << "readers, writers and clones keep the buffers";
  // This was the last handle on the 1000 bytes; the 24 are still held by the clone and the writer.
  reader.reset();
  EXPECT_EQ(m->used_mem(), 24u);
  clone.reset();
  writer.reset();
  EXPECT_EQ(m->used_mem(), 0u);
}

TEST(NdnRawCache, CapRefusesWithoutAllocating) {
  auto m = manager();  // 1 GiB
  // The largest chunk length (4 GiB - 1) is refused before any buffer is made.
  auto huge = m->alloc(0xFFFFFFFFull);
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(m->used_mem(), 0u);
  auto wrap = m->alloc(UINT64_MAX);
  ASSERT_FALSE(wrap.has_value());

  auto small = manager(100);
  auto x = small->alloc(60).value();
  // 60 + 41 is over 100 and is refused, while 60 + 40 fills the cap exactly and is allowed. The
  // second also shows that the refusal charged nothing.
  EXPECT_FALSE(small->alloc(41).has_value());
  auto y = small->alloc(40).value();
  EXPECT_EQ(small->used_mem(), 100u);
  x.reset();
  EXPECT_TRUE(small->alloc(60).has_value());
}

// A cache over bytes that are never changed reads them in place (it holds them, not a
// copy), is accounted like an allocation of their size, and copies them before its first
// write, so the owner's bytes stay as they were.
TEST(NdnRawCache, SharedBytesAreReadInPlaceAndCopiedOnFirstWrite) {
  auto m = manager();
  const auto original = iota_bytes(5000, 3);
  // The count of this pointer tells who holds the bytes: 2 while the cache reads them in place, 1
  // once it has its own copy.
  auto shared = std::make_shared<const std::vector<uint8_t>>(original);
  auto raw = m->adopt(shared).value();
  EXPECT_EQ(m->used_mem(), 5000u);
  EXPECT_EQ(raw->capacity(), 5000u);
  EXPECT_EQ(shared.use_count(), 2) << "the cache holds the bytes themselves";

  std::vector<uint8_t> got(6000, 0xEE);
  auto reader = raw->sync_reader().value();
  EXPECT_EQ(reader->read(got).value(), 5000u);
  EXPECT_TRUE(std::equal(original.begin(), original.end(), got.begin()));

  auto writer = raw->sync_writer().value();
  ASSERT_EQ(writer->seek(SeekFrom::start(4990)).value(), 4990u);
  const std::vector<uint8_t> patch(20, 0xAA);
  EXPECT_EQ(writer->write(patch).value(), 10u) << "clamped at the end as ever";
  EXPECT_EQ(*shared, original) << "the owner's bytes are never written";
  EXPECT_EQ(shared.use_count(), 1) << "the cache let go of them for its own copy";

  // Opened after the switch to the copy: the first 4,990 bytes must have been carried over and the
  // last 10 are the patch.
  auto after = raw->sync_reader().value();
  EXPECT_EQ(after->read(got).value(), 5000u);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 4990, got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 4990, got.begin() + 5000, [](uint8_t b) { return b == 0xAA; }));

  raw.reset();
  reader.reset();
  writer.reset();
  after.reset();
  EXPECT_EQ(m->used_mem(), 0u);

  // Past the cap: refused like an allocation, and the bytes are not kept.
  auto small = manager(100);
  auto big = std::make_shared<const std::vector<uint8_t>>(200, uint8_t{1});
  auto refused = small->adopt(big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(small->used_mem(), 0u);
  EXPECT_EQ(big.use_count(), 1);
}

// Readying a large buffer ahead of the writes changes no byte, also while pieces are
// written into it from another thread.
TEST(NdnRawCache, PrepareKeepsEveryByteWrittenMeanwhile) {
  auto m = manager();
  constexpr size_t kLen = (size_t(6) << 20) + 1234;  // mapped kind, a partial last page
  auto raw = m->alloc(kLen).value();
  auto model = std::vector<uint8_t>(kLen, 0);
  // 1416 does not divide a page or 2 MiB, so pieces lie across the borders where readying one part
  // meets the next.
  const size_t step = 1416;
  auto writer = raw->sync_writer().value();
  // Every other piece before, the rest while the buffer is readied.
  for (size_t at = 0; at < kLen; at += 2 * step) {
    const size_t n = std::min(step, kLen - at);
    std::vector<uint8_t> piece(n, static_cast<uint8_t>(at / step + 1));
    ASSERT_EQ(writer->seek(SeekFrom::start(at)).value(), at);
    ASSERT_EQ(writer->write(piece).value(), n);
    std::copy(piece.begin(), piece.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  }
  std::thread readying([&] {
    // The fourth call starts at 6 MiB, where only 1,234 bytes remain of the 2 MiB asked for.
    for (uint64_t at = 0; at < kLen; at += uint64_t(2) << 20) raw->prepare(at, uint64_t(2) << 20);
    raw->prepare(kLen, 100);  // past the end: nothing
  });
  auto writer2 = raw->sync_writer().value();
  // Writes the odd-numbered pieces, so no byte is written twice. The high bit keeps each value
  // from being zero, and the last piece is cut to the 1,402 bytes left.
  for (size_t at = step; at < kLen; at += 2 * step) {
    const size_t n = std::min(step, kLen - at);
    std::vector<uint8_t> piece(n, static_cast<uint8_t>(0x80 | (at / step)));
    ASSERT_EQ(writer2->seek(SeekFrom::start(at)).value(), at);
    ASSERT_EQ(writer2->write(piece).value(), n);
    std::copy(piece.begin(), piece.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // Joined before the read, so the check covers everything prepare did. `model` is touched by this
  // thread alone.
  readying.join();
  std::vector<uint8_t> got(kLen);
  auto reader = raw->sync_reader().value();
  ASSERT_TRUE(reader->read_exact(got).has_value());
  EXPECT_TRUE(got == model);
}

}  // namespace

}  // namespace ndn_raw_cache_test
