// A file's chunk list: offsets, the positions of repeated chunks, the mapping of file
// ranges to parts of chunks (zero-length chunks get none), and the refusals of file
// objects whose chunks are not listed in their own body.
#include <gtest/gtest.h>

#include "quil_base/crypto/hash.h"
#include "quil_zav/ndn/chunk/chunk_list.h"

namespace ndn_chunk_list_test {

namespace {

using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_zav::ndn::chunk::ChunkListDesc;
using quil_zav::ndn::chunk::ChunkPart;
namespace objects = quil_base::objects;
namespace impl = quil_base::objects::object_impl;

// A chunk id of `len` bytes, told apart by `tag`.
ChunkId chunk(uint32_t len, std::string_view tag) { return ChunkId(quil_base::crypto::hash_data(tag), len); }

TEST(NdnChunkList, OffsetsPositionsAndRanges) {
  const ChunkId a = chunk(1000, "a"), empty = chunk(0, "e"), b = chunk(500, "b");
  auto list = ChunkListDesc::from_chunks({a, empty, b, a});
  EXPECT_EQ(list->offsets(), (std::vector<uint64_t>{0, 1000, 1000, 1500}));
  EXPECT_EQ(list->total_len(), 2500u);
  EXPECT_EQ(std::vector<size_t>(list->positions_of(a).begin(), list->positions_of(a).end()),
            (std::vector<size_t>{0, 3}));
  EXPECT_TRUE(list->positions_of(chunk(7, "absent")).empty());

  struct Case {
    uint64_t start, end;
    std::vector<ChunkPart> parts;
  };
  const Case cases[] = {
      {900, 1200, {{0, 900, 1000}, {2, 0, 200}}},
      {0, 1500, {{0, 0, 1000}, {2, 0, 500}}},
      {1000, 1001, {{2, 0, 1}}},            // the zero-length chunk at the same offset gets nothing
      {999, 1000, {{0, 999, 1000}}},        // a range ending on a chunk's end stops there
      {1400, 9999, {{2, 400, 500}, {3, 0, 1000}}},  // past the end: up to the last chunk's end
      {2500, 2600, {}},
      {3000, 4000, {}},
      {700, 700, {}},  // empty
      {800, 100, {}},  // inverted
  };
  for (const auto& c : cases) EXPECT_EQ(list->range_of(c.start, c.end), c.parts) << c.start << ".." << c.end;

  auto none = ChunkListDesc::from_chunks({});
  EXPECT_EQ(none->total_len(), 0u);
  EXPECT_TRUE(none->range_of(0, 10).empty());
}

TEST(NdnChunkList, FromFileObjects) {
  const ChunkId a = chunk(10, "a"), b = chunk(20, "b");
  auto file_with = [](std::optional<objects::ChunkList> list) {
    objects::FileBodyContent body;
    if (list) body.chunk_list = *list;
    impl::FileBuilder builder(objects::FileDescContent{30, quil_base::crypto::hash_data("file")}, std::move(body));
    auto file = std::move(builder).build();
    if (!list) file.body.reset();
    return file;
  };

  for (const auto& list : {objects::ChunkList(objects::ChunkInList{{a, b}}),
                           objects::ChunkList(objects::ChunkInBundle{objects::ChunkBundle{{a, b}}})}) {
    auto desc = ChunkListDesc::from_file(file_with(list));
    ASSERT_TRUE(desc) << desc.error().to_string();
    EXPECT_EQ((*desc)->chunks(), (std::vector<ChunkId>{a, b}));
    EXPECT_EQ((*desc)->total_len(), 30u);
  }

  const auto other = file_with(objects::ChunkList(objects::ChunkInList{{a}}));
  const auto other_id = objects::FileId::try_from(other.calculate_id().value()).value();
  const auto in_file = file_with(objects::ChunkList(objects::ChunkInFile{other_id}));
  auto refused = ChunkListDesc::from_file(in_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(refused.error().msg(), "file object should has chunk list: " + in_file.calculate_id().value().to_string());

  const auto bodiless = file_with(std::nullopt);
  auto no_body = ChunkListDesc::from_file(bodiless);
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(no_body.error().msg(), "file object should has body: " + bodiless.calculate_id().value().to_string());
}

}  // namespace

}  // namespace ndn_chunk_list_test
