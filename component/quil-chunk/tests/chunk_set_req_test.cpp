#include <gtest/gtest.h>

#include "quil_base/codec/helpers.h"
#include "quil_chunk/chunk_set_req.h"

namespace chunk_set_req_test {

using namespace quil_chunk;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_base::objects::ObjectId;

namespace {
ChunkSetSeq record(std::vector<uint8_t> data) {
  ChunkSetSeq s;
  ObjectId::Bytes dev{};
  for (size_t i = 0; i < dev.size(); ++i) dev[i] = uint8_t(0xA0 + i);
  s.device_id = ObjectId(dev);
  s.chunk_id = *ChunkId::calculate(data);
  s.data = std::move(data);
  return s;
}
}  // namespace

TEST(ChunkSetSeq, LayoutIsDeviceChunkLengthData) {
  for (size_t n : {size_t(0), size_t(5)}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t('a' + i);
    auto s = record(data);
    auto v = quil_base::codec::encode_to_vec(s);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 68 + n);
    EXPECT_TRUE(std::equal(v->begin(), v->begin() + 32, s.device_id.as_bytes().begin()));
    EXPECT_TRUE(std::equal(v->begin() + 32, v->begin() + 64, s.chunk_id.as_bytes().begin()));
    EXPECT_EQ((std::vector<uint8_t>(v->begin() + 64, v->begin() + 68)), (std::vector<uint8_t>{0, 0, 0, uint8_t(n)}));
    EXPECT_EQ(std::vector<uint8_t>(v->begin() + 68, v->end()), data);
  }
}

TEST(ChunkSetSeq, ShortBufferFailsAndLongBufferKeepsItsTail) {
  auto s = record({});
  std::vector<uint8_t> small(67, 0xEE);
  auto r = s.raw_encode(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(r.error().msg(), "not enough buffer for encode ChunkSetSeq, except=68, got=67");
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0xEE; }));

  std::vector<uint8_t> big(80, 0xEE);
  auto tail = s.raw_encode(big);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 12u);
  EXPECT_EQ(tail->data(), big.data() + 68);
  EXPECT_TRUE(std::all_of(big.begin() + 68, big.end(), [](uint8_t b) { return b == 0xEE; }));
}

}  // namespace chunk_set_req_test
