/*
 * Checks how chunk ids are computed from data, converted, printed, parsed and stored. A computed
 * id is 32 bytes: the byte 0x5C, the data length as four little-endian bytes, then the first 27
 * bytes of the data's SHA-256. The digest is compared with the system's sha256sum, so the hash is
 * checked against independent code. The remaining tests build on ids computed from repeatable data
 * and look at round trips, rejected input and which failures write a log record.
 */
#include "quil_base/objects/chunk_id.h"
#include "quil_testing/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_platform/platform.h"

namespace objects_chunk_id_test {

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {

// A reference to the shared helper function, which gives it a short local name.
constexpr auto& run = quil_testing::command_output;

// The cast keeps the low eight bits, so the sequence starts 7, 138, 13 (269 - 256). As 131 is odd,
// all 256 byte values occur before the pattern repeats.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 131 + 7);
  return v;
}

}  // namespace

// The sizes cover empty data and lengths that need two and three bytes: 70000 is 0x011170, stored
// as 70 11 01 00.
TEST(ChunkId, CalculateMatchesSha256sumOfAFile) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("chunk_id_test_" + std::to_string(quil_platform::current_pid()));
  std::filesystem::create_directories(dir);
  for (size_t size : {size_t(0), size_t(1000), size_t(70000)}) {
    const auto data = pattern(size);
    const auto path = dir / ("chunk" + std::to_string(size));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // sha256sum reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(size));
    auto out = run("sha256sum '" + path.string() + "'");
    ASSERT_TRUE(out) << "sha256sum failed";
    // sha256sum prints the 64 hex digits first and the file name after them.
    auto digest = base::hex_decode(out->substr(0, 64));
    ASSERT_TRUE(digest);

    auto id = ChunkId::calculate(data);
    ASSERT_TRUE(id);
    const auto& b = id->as_bytes();
    EXPECT_EQ(b[0], 0x5C);
    EXPECT_EQ(b[1], uint8_t(size));
    EXPECT_EQ(b[2], uint8_t(size >> 8));
    EXPECT_EQ(b[3], uint8_t(size >> 16));
    EXPECT_EQ(b[4], 0);
    // Only 27 of the 32 digest bytes fit behind the five leading ones; the rest are dropped.
    EXPECT_TRUE(std::equal(b.begin() + 5, b.end(), digest->begin())) << size;
    EXPECT_EQ(id->len(), size);
  }
  std::filesystem::remove_all(dir);
}

TEST(ChunkId, LengthIsLittleEndian) {
  auto id = ChunkId::calculate(pattern(1000));
  ASSERT_TRUE(id);
  EXPECT_EQ(base::hex_encode(std::span<const uint8_t>(id->as_bytes()).subspan(1, 4)), "e8030000");
  // Built from a hash and a length directly, so no data of that size is needed. The four length
  // bytes all differ, which makes their order visible.
  const ChunkId big(crypto::hash_data("x"), 0x01020304);
  EXPECT_EQ(base::hex_encode(std::span<const uint8_t>(big.as_bytes()).first(5)), "5c04030201");
  EXPECT_EQ(big.len(), 0x01020304u);
}

TEST(ChunkId, ObjectIdConversions) {
  const ChunkId chunk = *ChunkId::calculate(pattern(10));
  const ObjectId as_obj = chunk.object_id();
  EXPECT_EQ(as_obj.obj_type_code(), ObjectTypeCode::Chunk);
  EXPECT_EQ(*ChunkId::try_from_object_id(as_obj), chunk);

  const ObjectId device = ObjectIdBuilder(1).build(crypto::hash_data("d").as_slice());
  ScopedCapture cap;
  auto e = ChunkId::try_from_object_id(device);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(e.error().msg(),
            "try convert from object id to named object id failed, mismatch obj_type_code, expect obj_type_code is: "
            "7, current obj_type_code is:1");
  // This mismatch is reported through the returned error alone; no record is logged at any level.
  EXPECT_EQ(cap.capture().entries().size(), 0u);
}

// The length of the text picks the alphabet: 50 characters are read as base36, and the shorter
// forms here as base58.
TEST(ChunkId, TextFormsAndParsing) {
  const ChunkId chunk = *ChunkId::calculate(pattern(100));
  EXPECT_EQ(chunk.to_string().size(), 44u);
  EXPECT_EQ(chunk.to_base36().size(), 50u);
  EXPECT_EQ(chunk.debug_string(), "ChunkId: \"" + chunk.to_string() + "\"");
  EXPECT_EQ(*ChunkId::from_str(chunk.to_string()), chunk);
  EXPECT_EQ(*ChunkId::from_str(chunk.to_base36()), chunk);
  EXPECT_EQ(chunk.to_string(), chunk.object_id().to_string());

  // Any 32-byte value is accepted; byte 0 is not checked.
  const ObjectId device = ObjectIdBuilder(1).build(crypto::hash_data("d").as_slice());
  auto any = ChunkId::from_str(device.to_string());
  ASSERT_TRUE(any);
  EXPECT_EQ(any->as_bytes(), device.as_bytes());

  struct Case { std::string text; std::string msg; bool logged; };
  const std::string bad36(50, '#');
  // "abc" is valid base58 but decodes to too few bytes, and '0' isn't in the base58 alphabet.
  // Fifty 'z' are valid base36, yet 36^50 - 1 is about 2^258 and needs more than 32 bytes. '#' is
  // no base36 digit. Wrong lengths aren't logged, undecodable text is.
  const Case cases[] = {
      {"abc", "convert base58 str to chunk id failed, str's len not matched:abc, len:", false},
      {"0abc", "convert base58 str to chunk id failed, str:0abc, invalid base58 character '0'", true},
      {std::string(50, 'z'), "convert base36 str to chunk id failed, str's len not matched:" + std::string(50, 'z'), false},
      {bad36,
       "convert base36 str to chunk id failed, str:" + bad36 + ", err: (InvalidFormat, convert string to base36 error! " +
           bad36 + ", Failed to decode the given data, None)",
       true},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto e = ChunkId::from_str(c.text);
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().code(), ErrorCode::ParseError) << c.text;
    // Only the start is compared, because the expected texts may leave out the end of the message.
    EXPECT_EQ(e.error().msg().substr(0, c.msg.size()), c.msg) << c.text;
    EXPECT_EQ(cap.capture().count("chunk id failed", Level::Error), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(ChunkId, RawForm) {
  const ChunkId chunk = *ChunkId::calculate(pattern(5));
  // One byte more than an id needs, so both directions must hand back a rest of one byte.
  std::vector<uint8_t> buf(33);
  auto rest = chunk.raw_encode(buf);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
  auto d = ChunkId::raw_decode(buf);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, chunk);
  EXPECT_EQ(d->second.size(), 1u);

  ScopedCapture cap;
  EXPECT_EQ(chunk.raw_encode(std::span<uint8_t>(buf).first(31)).error().msg(),
            "not enough buffer for encode ChunkId, except=32, got=31");
  EXPECT_EQ(ChunkId::raw_decode(std::span<const uint8_t>(buf).first(3)).error().msg(),
            "not enough buffer for decode ChunkId, except=32, got=3");
  EXPECT_EQ(cap.capture().count("not enough buffer for", Level::Error), 2u);
}

}  // namespace objects_chunk_id_test
