#include "quil_chunk/chunk_set_req.h"

#include <cstring>

#include "quil_base/log/log.h"

namespace quil_chunk {
namespace {

constexpr std::string_view kLogTarget = "quil_chunk::chunk_set_req";

}  // namespace

namespace chunk_set_req {
namespace {
constexpr size_t kHeader = 32 + 32 + 4;
}  // namespace
}  // namespace chunk_set_req

using quil_base::Error;
using quil_base::ErrorCode;

quil_base::Result<size_t> ChunkSetSeq::raw_measure(const quil_base::codec::Purpose&) const {
  if (data.size() > 0xFFFFFFFFull)
    return quil_base::err(ErrorCode::OutOfLimit, "ChunkSetSeq data exceeds the u32 length field");
  return chunk_set_req::kHeader + data.size();
}

quil_base::Result<quil_base::codec::Region> ChunkSetSeq::raw_encode(quil_base::codec::Region buf,
                                                                    const quil_base::codec::Purpose& p) const {
  auto need = raw_measure(p);
  if (!need) return std::unexpected(std::move(need.error()));
  if (buf.size() < *need) {
    std::string msg = fmt::format("not enough buffer for encode ChunkSetSeq, except={}, got={}", *need, buf.size());
    QLOG_ERROR("{}", msg);
    return std::unexpected(Error(ErrorCode::OutOfLimit, std::move(msg)));
  }
  auto r = device_id.raw_encode(buf);
  if (!r) return r;
  r = chunk_id.raw_encode(*r);
  if (!r) return r;
  auto rest = *r;
  const uint32_t n = uint32_t(data.size());
  rest[0] = uint8_t(n >> 24);
  rest[1] = uint8_t(n >> 16);
  rest[2] = uint8_t(n >> 8);
  rest[3] = uint8_t(n);
  if (n) std::memcpy(rest.data() + 4, data.data(), n);
  return rest.subspan(4 + n);
}

}  // namespace quil_chunk
