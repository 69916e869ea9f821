// The chunk client's records and contexts: the 105-byte get request, the set reply
// decoder, the set request decoder the peers use, the context URLs and the request
// URLs built from them.
#include <gtest/gtest.h>

#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_chunk_client/chunk_request.h"
#include "quil_testing/named_data/holder_node.h"

namespace chunk_records_test {

namespace {

using namespace quil_chunk_client;
using quil_base::ErrorCode;
using Bytes = std::vector<uint8_t>;

ObjectId filled_id(uint8_t first, uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  b[0] = first;
  return ObjectId::from_bytes(b);
}

struct Ids {
  quil_testing::named_data::PeerIdentity a = quil_testing::named_data::PeerIdentity::make("rec-a", {});
  quil_testing::named_data::PeerIdentity b = quil_testing::named_data::PeerIdentity::make("rec-b", {});
  Bytes data = Bytes(300, 0x33);
  ChunkId chunk = ChunkId::calculate(data).value();
};

TEST(ChunkGetRequest, EncodesTheFiveFieldsIn105Bytes) {
  Ids ids;
  auto req = chunk_get_request_new(ids.a.id.object_id(), ids.b.id.object_id(), ids.chunk);
  EXPECT_EQ(req.value, 0);
  EXPECT_EQ(req.kind, 2);
  auto bytes = quil_base::codec::encode_to_vec(req).value();
  ASSERT_EQ(bytes.size(), 105u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, ids.a.id.object_id().as_slice().begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + 32, bytes.begin() + 64, ids.b.id.object_id().as_slice().begin()));
  EXPECT_TRUE(std::equal(bytes.begin() + 64, bytes.begin() + 96, ids.chunk.as_bytes().begin()));
  EXPECT_EQ(Bytes(bytes.begin() + 96, bytes.begin() + 104), Bytes(8, 0));
  EXPECT_EQ(bytes[104], 2);

  auto back = ChunkGetRequest::raw_decode(bytes).value();
  EXPECT_EQ(back.first.remote_device_id, ids.a.id.object_id());
  EXPECT_EQ(back.first.local_device_id, ids.b.id.object_id());
  EXPECT_EQ(back.first.chunk_id, ids.chunk);
  EXPECT_TRUE(back.second.empty());

  // The value is a big-endian signed 64-bit number.
  auto neg = quil_base::codec::encode_to_vec(chunk_get_request_new(ids.a.id.object_id(), ids.b.id.object_id(),
                                                                    ids.chunk, -2, 7))
                 .value();
  EXPECT_EQ(Bytes(neg.begin() + 96, neg.end()), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 7}));
}

TEST(ChunkGetRequest, ShortBufferStopsAtTheFieldThatDoesNotFit) {
  Ids ids;
  auto req = chunk_get_request_new(ids.a.id.object_id(), ids.b.id.object_id(), ids.chunk);
  // Buffer size -> the bytes written before the failing field.
  for (size_t size : {0u, 31u, 32u, 63u, 64u, 95u, 96u, 103u, 104u}) {
    Bytes buf(size, 0xEE);
    auto r = req.raw_encode(buf);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit) << size << " " << r.error().to_string();
  }
  Bytes exact(105);
  auto r = req.raw_encode(exact);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(req.raw_measure().value(), 105u);
  EXPECT_FALSE(ChunkGetRequest::raw_decode(Bytes(104)).has_value());
}

TEST(ChunkSetResponse, DecodesSixtyFiveBytesWithADeviceIdFirst) {
  Ids ids;
  ChunkSetResponse resp{ids.a.id, ids.chunk, 9};
  auto bytes = quil_base::codec::encode_to_vec(resp).value();
  ASSERT_EQ(bytes.size(), 65u);
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
  };
  Bytes longer = bytes;
  longer.insert(longer.end(), {1, 2, 3});
  Bytes not_device = bytes;
  std::copy(ids.chunk.as_bytes().begin(), ids.chunk.as_bytes().end(), not_device.begin());
  const std::vector<Case> cases = {
      {"exact", bytes, true},
      {"64 bytes", Bytes(bytes.begin(), bytes.end() - 1), false},
      {"32 bytes", Bytes(bytes.begin(), bytes.begin() + 32), false},
      {"empty", {}, false},
      {"trailing bytes ignored", longer, true},
      {"first id a chunk id", not_device, false},
  };
  for (const auto& c : cases) {
    auto r = ChunkSetResponse::raw_decode(c.input);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ(r->first.device_id, ids.a.id) << c.name;
      EXPECT_EQ(r->first.chunk_id, ids.chunk) << c.name;
      EXPECT_EQ(r->first.result, 9) << c.name;
    }
  }
  auto mismatch = ChunkSetResponse::raw_decode(not_device);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code(), ErrorCode::InvalidParam) << mismatch.error().to_string();
}

TEST(ChunkSetSeq, PeerDecoderReadsWhatTheEncoderWrites) {
  Ids ids;
  auto seq = chunk_set_seq_new(ids.a.id.object_id(), ids.chunk, ids.data);
  auto bytes = quil_base::codec::encode_to_vec(seq).value();
  ASSERT_EQ(bytes.size(), 68u + ids.data.size());
  auto back = chunk_set_seq_decode(bytes).value();
  EXPECT_EQ(back.first.device_id, ids.a.id.object_id());
  EXPECT_EQ(back.first.chunk_id, ids.chunk);
  EXPECT_EQ(back.first.data, ids.data);
  // A length field above what follows is the short-input error, not a short read.
  Bytes cut(bytes.begin(), bytes.end() - 1);
  EXPECT_FALSE(chunk_set_seq_decode(cut).has_value());
}

TEST(ChunkClientContext, UrlsPortsAndRequestTargets) {
  const ObjectId me = filled_id(0x40, 1);
  struct Case {
    const char* name;
    ChunkClientContext ctx;
    std::string url;
    uint16_t port;
    std::string host;
    uint16_t url_port;
    std::string get_path;
  };
  const std::vector<Case> cases = {
      {"local", ChunkClientContext::new_local(me), "http:127.0.0.1:1310", 1310, "127.0.0.1", 1310, "/get_chunk"},
      {"direct", ChunkClientContext::new_(me, "192.168.1.5", 1312), "http:192.168.1.5:1312", 1312, "192.168.1.5",
       1312, "/get_chunk"},
      {"direct port 80", ChunkClientContext::make(me, "10.0.0.1", 80), "http:10.0.0.1:80", 80, "10.0.0.1", 80,
       "/get_chunk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ctx.url(), c.url) << c.name;
    EXPECT_EQ(c.ctx.port(), c.port) << c.name;
    EXPECT_EQ(c.ctx.device_id(), me) << c.name;
    EXPECT_FALSE(c.ctx.has_stream()) << c.name;
    auto req = chunk_request::build(c.ctx.url(), "get_chunk", ChunkGetRequest{}).value();
    EXPECT_EQ(req.method(), quil_async_h1::Method::Post) << c.name;
    EXPECT_EQ(req.url().host_str(), c.host) << c.name;
    EXPECT_EQ(req.url().port_or_known_default().value_or(0), c.url_port) << c.name;
    EXPECT_EQ(req.url().path(), c.get_path) << c.name;
    EXPECT_EQ(req.body().len().value_or(0), 105u) << c.name;
    EXPECT_EQ(req.body().mime(), "application/octet-stream") << c.name;
  }

  // The stream service URL: fixed ".invalid" host, default port, /chunk_manager/<op>.
  auto stream_req = chunk_request::build(kStreamServiceUrl, "set_chunk", chunk_set_seq_new(me, ChunkId{}, {})).value();
  EXPECT_TRUE(stream_req.url().host_str().ends_with(".invalid")) << stream_req.url().host_str();
  EXPECT_EQ(stream_req.url().path(), "/chunk_manager/set_chunk");
  EXPECT_EQ(ChunkClientContext::url_port(kStreamServiceUrl), 80);

  struct PortCase {
    const char* url;
    uint16_t port;
  };
  for (const auto& c : std::vector<PortCase>{{"http://a.example/x", 80},
                                             {"https://a.example/x", 443},
                                             {"http:127.0.0.1:1310", 1310},
                                             {"ws://h:9/", 9},
                                             {"unknown://h/", 80},
                                             {"not a url", 80}})
    EXPECT_EQ(ChunkClientContext::url_port(c.url), c.port) << c.url;
}

TEST(ChunkRequest, StatusOutside2xxIsRefusedWithItsNumber) {
  quil_base::log::ScopedCapture log(quil_base::log::Level::Debug);
  struct Case {
    uint16_t status;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{199, false}, {200, true}, {204, true}, {299, true}, {300, false},
                                         {404, false}, {500, false}}) {
    auto r = chunk_request::accept_status(quil_async_h1::Response(c.status));
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    const std::string line = fmt::format("resp status: {}", c.status);
    EXPECT_EQ(log.capture().count(line, quil_base::log::Level::Warn), c.ok ? 0u : 1u) << c.status;
    if (!r) {
      EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
      EXPECT_EQ(r.error().msg(), fmt::format("http status code: {}", c.status));
      ASSERT_TRUE(r.error().origin().has_value());
      EXPECT_EQ(r.error().origin()->kind, quil_base::ErrorOriginKind::HttpStatusCodeError);
    }
  }
}

}  // namespace

}  // namespace chunk_records_test
