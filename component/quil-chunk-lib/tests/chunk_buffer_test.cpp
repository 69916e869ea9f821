#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quil_base/crypto/hash.h"
#include "quil_chunk_lib/mem_chunk.h"
#include "quil_chunk_lib/mmap_chunk.h"
#include "quil_chunk_lib/shared_mem_chunk.h"
#include "quil_platform/platform.h"

namespace chunk_buffer_test {

using namespace quil_chunk_lib;
using quil_base::ErrorCode;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("chunk_lib_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, std::string_view content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir_;
};

std::string read_all(ChunkBuffer& c) {
  std::string out;
  uint8_t buf[3];
  for (;;) {
    auto n = c.read(buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

}  // namespace

TEST(MemChunk, ReadSeekAndEndOfData) {
  MemChunk c(bytes("hello world"));
  EXPECT_EQ(read_all(c), "hello world");
  uint8_t one[1];
  EXPECT_EQ(*c.read(one), 0u);
  EXPECT_EQ(*c.seek(SeekFrom::Start(100)), 100u);
  EXPECT_EQ(*c.read(one), 0u);
  EXPECT_EQ(*c.seek(SeekFrom::End(-5)), 6u);
  EXPECT_EQ(read_all(c), "world");
  EXPECT_EQ(*c.seek(SeekFrom::Current(-3)), 8u);
  EXPECT_EQ(*c.read(std::span<uint8_t>()), 0u);

  MemChunk empty({});
  auto bad = empty.seek(SeekFrom::End(-1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::Failed);
  EXPECT_EQ(bad.error().msg(), "seek failed");
  EXPECT_EQ(empty.cursor(), 0u);
  EXPECT_EQ(*empty.seek(SeekFrom::End(0)), 0u);
}

TEST(MemChunk, DescriptorRoundTripKeepsBytesAndId) {
  MemChunk c(bytes("abcdef"));
  const auto id = c.calculate_id();
  EXPECT_EQ(id, *quil_base::objects::ChunkId::calculate(bytes("abcdef")));
  auto again = c.descriptor().to_chunk();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->calculate_id(), id);
  EXPECT_EQ(std::move(**again).into_vec(), bytes("abcdef"));
}

TEST_F(TempDir, MMapChunkReadsStopAtGivenLengthButLenIsTheFile) {
  auto p = write("ten", "0123456789");
  auto c = MMapChunk::open(p, 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->len(), 10u);
  EXPECT_EQ(read_all(*c), "012");
  EXPECT_EQ(c->calculate_id(), *quil_base::objects::ChunkId::calculate(bytes("0123456789")));
  EXPECT_EQ(std::get<ChunkDescriptor::MMap>(c->descriptor().value).len, 3u);

  auto longer = MMapChunk::open(p, 50);
  ASSERT_TRUE(longer);
  EXPECT_EQ(read_all(*longer), "0123456789");

  auto empty = MMapChunk::open(write("empty", ""), std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(read_all(*empty), "");
}

TEST_F(TempDir, MMapChunkOpenFailuresAreLocatedFailedErrors) {
  auto missing = MMapChunk::open(dir_ / "nope", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::Failed);
  EXPECT_TRUE(missing.error().msg().starts_with("[component/quil-chunk-lib/quil_chunk_lib/mmap_chunk.cpp:"))
      << missing.error().msg();
  EXPECT_NE(missing.error().msg().find("] open " + (dir_ / "nope").string() + " failed.err "), std::string::npos);
  auto folder = MMapChunk::open(dir_, std::nullopt);
  EXPECT_FALSE(folder);
}

TEST_F(TempDir, MMapChunkMutWritesUpToCapacity) {
  auto p = dir_ / "mut";
  auto c = MMapChunkMut::open(p, std::nullopt, 10);
  ASSERT_TRUE(c);
  EXPECT_EQ(fs::file_size(p), 10u);
  EXPECT_EQ(c->len(), 0u);
  EXPECT_EQ(c->write(bytes("abcd")), 4u);
  EXPECT_EQ(*c->seek(SeekFrom::Start(2)), 2u);
  EXPECT_EQ(c->write(bytes("WXYZ")), 4u);
  EXPECT_EQ(c->len(), 6u);
  EXPECT_EQ(c->write(bytes("0123456789")), 4u);
  EXPECT_EQ(c->write(bytes("x")), 0u);
  // A cursor sought beyond the capacity writes nothing and leaves the length.
  EXPECT_EQ(*c->seek(SeekFrom::Start(1000)), 1000u);
  EXPECT_EQ(c->write(bytes("x")), 0u);
  EXPECT_EQ(c->len(), 10u);
  ASSERT_TRUE(c->flush());
  std::ifstream in(p, std::ios::binary);
  std::string on_disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(on_disk, "abWXYZ0123");

  // The descriptor reopens read-only with the written length.
  c->reset();
  EXPECT_EQ(c->write(bytes("hi")), 2u);
  auto ro = c->descriptor().to_chunk();
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->len(), 10u);
  EXPECT_EQ(read_all(**ro), "hi");

  c->reset();
  EXPECT_EQ(c->calculate_id(), *quil_base::objects::ChunkId::calculate({}));
  EXPECT_TRUE(std::move(*c).into_vec().empty());
}

TEST_F(TempDir, MMapChunkMutOpenCutsOrCreatesTheFile) {
  auto p = write("twenty", "01234567890123456789");
  auto c = MMapChunkMut::open(p, std::nullopt, 8);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->len(), 8u);
  EXPECT_EQ(fs::file_size(p), 8u);
  EXPECT_EQ(read_all(*c), "01234567");

  auto fresh = MMapChunkMut::open(dir_ / "fresh", std::nullopt, 8);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->len(), 0u);
  EXPECT_EQ(fs::file_size(dir_ / "fresh"), 8u);

  auto given = MMapChunkMut::open(dir_ / "given", 100, 8);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->len(), 8u);
}

TEST(SharedMemChunk, SecondChunkOfTheSameNameSharesTheBytes) {
  const std::string name = "quil_test_shm_" + std::to_string(quil_platform::current_pid());
  auto a = SharedMemChunk::new_chunk(16, 5, name);
  ASSERT_TRUE(a) << a.error().msg();
  std::memcpy(a->as_mut_slice().data(), "hello", 5);
  auto b = SharedMemChunk::new_chunk(16, 5, name);
  ASSERT_TRUE(b);
  EXPECT_EQ(read_all(*b), "hello");
  auto d = b->descriptor();
  EXPECT_EQ(d, (ChunkDescriptor{ChunkDescriptor::SharedMem{name, 16, 5}}));
  auto c = std::move(d).to_chunk();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->calculate_id(), *quil_base::objects::ChunkId::calculate(bytes("hello")));
  EXPECT_EQ(std::move(**c).into_vec().size(), 16u);
}

TEST(SharedMemChunk, RefusesBadSizesAndNames) {
  const std::string name = "quil_test_shm_bad_" + std::to_string(quil_platform::current_pid());
  struct Case {
    uint64_t capacity, data_len;
    std::string name;
    std::string prefix;
  } cases[] = {
      {0, 0, name + "a", "create shared mem "},
      {8, 9, name + "b", "create shared mem "},
      {8, 0, "../etc/x", "create shared mem "},
      {8, 0, "a/b", "create shared mem "},
  };
  for (const auto& c : cases) {
    auto r = SharedMemChunk::new_chunk(c.capacity, c.data_len, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), ErrorCode::Failed);
    EXPECT_TRUE(r.error().msg().starts_with(c.prefix + c.name)) << r.error().msg();
  }
  // An existing memory smaller than the asked capacity is not mapped beyond its end.
  auto small = SharedMemChunk::new_chunk(8, 0, name);
  ASSERT_TRUE(small);
  auto big = SharedMemChunk::new_chunk(4096 * 4, 0, name);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().msg().starts_with("open shared mem " + name + " failed. ")) << big.error().msg();
}

}  // namespace chunk_buffer_test
