/*
 * Drives the chunk cache through its public calls against real files and checks both the returned
 * results and what is left on disk. The fixture gives each test its own temporary folder and a
 * cache made by create_chunk_cache. A second SingleDiskChunkCache over the same folder tells the
 * test where a chunk's file should lie. Chunk bytes come from a seeded pattern, and the id is
 * computed from those bytes, so a wrong length or wrong content can be produced at will.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_chunk_cache/local_chunk_cache.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_chunk_lib/mmap_chunk.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/platform.h"
#include "quil_testing/command.h"

namespace chunk_cache_test {

using namespace quil_chunk_cache;
using quil_base::ErrorCode;
using quil_chunk_lib::MemChunk;
namespace fs = std::filesystem;

namespace {

// Because 131 is odd, the bytes run through all 256 values before repeating, and two seeds differ
// at every position. Seed 3 gives 3, 134, 9 (265 - 256). A shorter call with the same seed yields
// a prefix of the longer one.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + seed);
  return v;
}
// A file that cannot be opened reads as an empty vector, so comparing with non-empty data also
// fails when the file is missing.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::unique_ptr<ChunkBuffer> mem(std::vector<uint8_t> v) { return std::make_unique<MemChunk>(std::move(v)); }

class ChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("chunk_cache_" + std::to_string(quil_platform::current_pid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run that had the same process id and was stopped before
    // TearDown.
    fs::remove_all(base_);
    auto c = create_chunk_cache(base_, "");
    ASSERT_TRUE(c);
    cache_ = std::move(*c);
  }
  void TearDown() override { fs::remove_all(base_); }
  // Must name the folder that the create_chunk_cache call in SetUp uses, or disk() would compute
  // paths the cache never touches.
  fs::path root() const { return base_ / "chunk-cache" / "default"; }
  SingleDiskChunkCache disk() const { return SingleDiskChunkCache(root()); }
  fs::path base_;
  std::unique_ptr<ChunkCache> cache_;
};

}  // namespace

// The script rebuilds the id as 0x5c, the length in four little-endian bytes and the first 27
// bytes of the SHA-256, 32 bytes in all. The last three base36 characters name the outer folder
// and the three before them the inner one. Names reserved on Windows are avoided: an outer "con"
// becomes "con_", and an inner "con" takes one more character, so a text ending in "xconabc" gives
// "abc/xcon/".
TEST_F(ChunkCacheTest, IdAndPathMatchAnIndependentComputation) {
  const auto data = pattern(100000, 3);
  const auto id = *ChunkId::calculate(data);
  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
  const auto file = root() / "data.bin";
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // python opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  // python: the chunk id from hashlib, its base36 text and the chunk path rule.
  const std::string script =
      "import sys,hashlib\n"
      "d=open(sys.argv[1],'rb').read(); b=bytes([0x5c])+len(d).to_bytes(4,'little')+hashlib.sha256(d).digest()[:27]\n"
      "n=int.from_bytes(b,'big'); a='0123456789abcdefghijklmnopqrstuvwxyz'; s=''\n"
      "while n: n,r=divmod(n,36); s=a[r]+s\n"
      "w=('con','aux','nul','prn'); f=s[-3:]+('_' if s[-3:] in w else '')\n"
      "k=7 if s[-6:-3] in w else 6\n"
      "print(b.hex()); print(f+'/'+s[-k:-3]+'/'+s[:-k])\n";
  // The script sits in double quotes for the shell, so it may use single quotes but no double
  // quote, dollar sign or backtick.
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) + " -c \"" + script + "\" '" + file.string() + "'");
  ASSERT_TRUE(out);
  const auto nl = out->find('\n');
  EXPECT_EQ(out->substr(0, nl), quil_base::base::hex_encode(id.as_slice()));
  // The second output line is the relative path; the substring leaves out both newlines.
  const fs::path expected = root() / out->substr(nl + 1, out->find('\n', nl + 1) - nl - 1);
  EXPECT_EQ(disk().get_file_path(id, false), expected);
  EXPECT_EQ(read_file(expected), data);
}

TEST_F(ChunkCacheTest, PutRefusesWrongLengthAndWrongHashAndLeavesNothing) {
  const auto data = pattern(1000, 1);
  const auto id = *ChunkId::calculate(data);
  const fs::path path = disk().get_file_path(id, false);

  // The id carries the length 1000, so 999 bytes can be refused before any folder is made.
  auto short_len = cache_->put_chunk(id, mem(pattern(999, 1)));
  ASSERT_FALSE(short_len);
  EXPECT_EQ(short_len.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(short_len.error().msg().starts_with("mismatched chunk length: chunk=" + id.to_string()));
  EXPECT_FALSE(fs::exists(path.parent_path())) << "no folder for a refused length";

  // The length fits this time, so the refusal comes from the hash. The chunk's folder exists by
  // then, but it must be empty again.
  auto other = cache_->put_chunk(id, mem(pattern(1000, 2)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(other.error().msg().starts_with("mismatched chunk hash value! chunk=" + id.to_string()));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(path.parent_path())) << "no temporary file left";

  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
  EXPECT_EQ(read_file(path), data);
  EXPECT_TRUE(*cache_->exist(id));
}

// An existing file counts as the chunk by its length alone: 500 bytes of 0x11 stay, while the 3
// bytes of "abc" are replaced.
TEST_F(ChunkCacheTest, StoredChunkIsKeptButAFileOfAnotherLengthIsReplaced) {
  const auto data = pattern(500, 9);
  const auto id = *ChunkId::calculate(data);
  const fs::path path = disk().get_file_path(id, true);
  // Same length, other content: taken as stored, without reading the new chunk.
  std::vector<uint8_t> other(500, 0x11);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(other.data()), 500);
  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
  EXPECT_EQ(read_file(path), other);
  // A truncated file is not this chunk.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc";
  EXPECT_FALSE(*cache_->exist(id));
  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
  EXPECT_EQ(read_file(path), data);
}

TEST_F(ChunkCacheTest, GetAsMemoryOrMappedAndDescriptors) {
  const auto data = pattern(4096, 5);
  const auto id = *ChunkId::calculate(data);
  // Asked before anything is stored, so both lookups must report NotFound rather than an empty
  // buffer.
  auto missing = cache_->get_chunk(id, kChunkTypeMem);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(cache_->get_chunk_file(id, kChunkTypeMem).error().code(), ErrorCode::NotFound);
  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));

  auto m = cache_->get_chunk(id, kChunkTypeMem);
  ASSERT_TRUE(m);
  // into_vec is callable only on an rvalue, hence the move; the buffer is spent afterwards.
  EXPECT_EQ(std::move(**m).into_vec(), data);
  auto mm = cache_->get_chunk(id, kChunkTypeMMap);
  ASSERT_TRUE(mm);
  // The cast shows that the requested type decides the kind of buffer, not just its contents.
  EXPECT_NE(dynamic_cast<quil_chunk_lib::MMapChunk*>(mm->get()), nullptr);
  EXPECT_EQ((*mm)->len(), data.size());
  EXPECT_EQ((*mm)->calculate_id(), id);

  auto dm = cache_->get_chunk_file(id, kChunkTypeMem);
  ASSERT_TRUE(dm);
  // A Mem descriptor carries the bytes themselves, an MMap descriptor only the path of the stored
  // file.
  EXPECT_EQ(std::get<ChunkDescriptor::Mem>(dm->value).bytes, data);
  auto df = cache_->get_chunk_file(id, kChunkTypeMMap);
  ASSERT_TRUE(df);
  EXPECT_EQ(std::get<ChunkDescriptor::MMap>(df->value).path, disk().get_file_path(id, false).string());
}

// Every file in the chunk's folder (the chunk's own name and temporary names).
std::vector<fs::path> files_beside(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code a missing folder yields no entries instead of an exception, so an empty
  // result also covers a folder that was never made.
  for (const auto& e : fs::directory_iterator(path.parent_path(), ec)) out.push_back(e.path());
  return out;
}

// Each inner block ends the writer's life before the folder is inspected, since the temporary file
// has to be gone once the writer is destroyed.
TEST_F(ChunkCacheTest, NewChunkIsStoredOnlyOnceWholeAndVerified) {
  const auto data = pattern(64, 7);
  const auto id = *ChunkId::calculate(data);
  const fs::path path = disk().get_file_path(id, false);
  {
    // Never written: the chunk is not stored, and nothing is left behind.
    auto c = cache_->new_chunk(id);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->len(), 0u);
    EXPECT_FALSE(*cache_->exist(id));
    EXPECT_FALSE(cache_->get_chunk(id, kChunkTypeMem));
  }
  EXPECT_TRUE(files_beside(path).empty());
  {
    // Half written and flushed: still not stored.
    auto c = cache_->new_chunk(id);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->write(std::span(data).first(10)), 10u);
    // Flushing 10 of 64 bytes succeeds, yet the chunk must stay invisible to exist.
    ASSERT_TRUE((*c)->flush());
    EXPECT_FALSE(*cache_->exist(id));
  }
  EXPECT_TRUE(files_beside(path).empty());
  {
    // Whole but wrong bytes: refused on flush, not stored.
    auto c = cache_->new_chunk(id);
    ASSERT_TRUE(c);
    // Seed 8 gives the right count of 64 but not the content the id was computed from with seed 7.
    EXPECT_EQ((*c)->write(pattern(64, 8)), 64u);
    auto f = (*c)->flush();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().code(), ErrorCode::InvalidData);
    EXPECT_FALSE(*cache_->exist(id));
  }
  // put_chunk after an abandoned new_chunk stores the real bytes.
  {
    auto c = cache_->new_chunk(id);
    ASSERT_TRUE(c);
    // The unfinished writer is still alive here, so it must not block put_chunk for the same id.
    ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
    EXPECT_EQ(read_file(path), data);
  }
  // new_chunk refuses an id that is already stored, so the chunk has to go before the complete
  // write is tried.
  ASSERT_TRUE(cache_->delete_chunk(id));
  {
    auto c = cache_->new_chunk(id);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->write(data), 64u);
    ASSERT_TRUE((*c)->flush());
    // After the final flush the descriptor must name the chunk's own path, not a temporary one.
    EXPECT_EQ(std::get<ChunkDescriptor::MMap>((*c)->descriptor().value).path, path.string());
  }
  EXPECT_TRUE(*cache_->exist(id));
  EXPECT_EQ(read_file(path), data);
  EXPECT_EQ(files_beside(path), std::vector<fs::path>{path});
  auto again = cache_->new_chunk(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), ErrorCode::AlreadyExists);
  EXPECT_NE(again.error().msg().find("] file " + path.string() + " exist"), std::string::npos);
}

TEST_F(ChunkCacheTest, DeleteSucceedsForMissingAndReportsFailures) {
  const auto data = pattern(10, 1);
  const auto id = *ChunkId::calculate(data);
  // Nothing has been stored yet: deleting a missing chunk counts as success.
  EXPECT_TRUE(cache_->delete_chunk(id));
  ASSERT_TRUE(cache_->put_chunk(id, mem(data)));
  ASSERT_TRUE(cache_->delete_chunk(id));
  EXPECT_FALSE(*cache_->exist(id));
  // A non-empty folder where the file should be cannot be removed: reported.
  const fs::path path = disk().get_file_path(id, true);
  // This makes a folder at the chunk's own path with an entry inside, which a plain remove
  // refuses.
  fs::create_directories(path / "x");
  auto r = cache_->delete_chunk(id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(r.error().msg().starts_with("remove chunk local cache file failed! chunk="));
}

TEST_F(ChunkCacheTest, OldNamedChunkMovesOnGetOnly) {
  std::vector<uint8_t> data;
  ChunkId id;
  // Tries seeds until the id's base36 text holds a "p" or "q", so the conversion to the old text
  // is exercised on those letters.
  for (uint8_t seed = 0;; ++seed) {
    data = pattern(77, seed);
    id = *ChunkId::calculate(data);
    if (id.to_base36().find_first_of("pq") != std::string::npos) break;
  }
  const std::string old_text = quil_noc::blob::old_base36_text(id.to_base36());
  // As with current paths, the last six characters go into the folders and the rest is the file
  // name.
  const fs::path old_path = root() / quil_noc::blob::old_folders(old_text) / old_text.substr(0, old_text.size() - 6);
  fs::create_directories(old_path.parent_path());
  std::ofstream(old_path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), 77);
  // Neither exist nor get_chunk_file may find or move the old file. This would fail if the old and
  // current paths were the same, as the file has the right length.
  EXPECT_FALSE(*cache_->exist(id));
  EXPECT_FALSE(cache_->get_chunk_file(id, kChunkTypeMem));
  auto got = cache_->get_chunk(id, kChunkTypeMem);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::move(**got).into_vec(), data);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(*cache_->exist(id));
}

// Uses no fixture because it calls create_chunk_cache itself, with names that must succeed and
// fail.
TEST(ChunkCacheCreate, IsolateFolderAndFailure) {
  const auto base = fs::temp_directory_path() / ("chunk_cache_create_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(base);
  ASSERT_TRUE(create_chunk_cache(base, "iso1"));
  EXPECT_TRUE(fs::is_directory(base / "chunk-cache" / "iso1"));
  // Names that would leave or nest below the cache folder: a parent step, two levels, and an
  // absolute path, which would replace the base when joined with the / operator.
  for (const char* bad : {"..", "a/b", "/etc"}) {
    auto r = create_chunk_cache(base, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  }
  // A regular file stands where the base folder should be, so no folder can be created under it.
  std::ofstream(base / "file") << "x";
  auto bad = create_chunk_cache(base / "file", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(bad.error().msg().starts_with("create chunk cache local dir error! dir="));
  fs::remove_all(base);
}

}  // namespace chunk_cache_test
