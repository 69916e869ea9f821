/*
 * Builds chunk ids from data and converts them to and from text, object ids and raw bytes.
 * calculate hashes the data and passes digest and length to the constructor, which lays out the 32
 * bytes; len reads the length back from them. The decoding paths copy 32 bytes as they stand, and
 * only try_from_object_id tests the kind.
 */
#include "quil_base/objects/chunk_id.h"

#include <fmt/format.h>

#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_id.h"

namespace quil_base::objects {
namespace {
constexpr std::string_view kLogTarget = "quil_base::objects::chunk_id";
}

ChunkId::ChunkId(const crypto::HashValue& digest, uint32_t len) {
  // A length of 0x00012345 is stored as 45 23 01 00, whatever the byte order of the machine.
  bytes_[0] = kTypeByte;
  bytes_[1] = uint8_t(len);
  bytes_[2] = uint8_t(len >> 8);
  bytes_[3] = uint8_t(len >> 16);
  bytes_[4] = uint8_t(len >> 24);
  std::memcpy(bytes_.data() + 5, digest.data(), kSize - 5);
}

Result<ChunkId> ChunkId::calculate(std::span<const uint8_t> data) {
  // Must precede the cast to uint32_t below, which would otherwise record a length of 4294967301
  // as 5.
  if (data.size() > kMaxLen) {
    std::string msg = fmt::format("chunk data too long for a chunk id: len={}, max={}", data.size(), kMaxLen);
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  return ChunkId(crypto::hash_data(data), uint32_t(data.size()));
}

uint32_t ChunkId::len() const {
  // Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(bytes_[1]) | uint32_t(bytes_[2]) << 8 | uint32_t(bytes_[3]) << 16 | uint32_t(bytes_[4]) << 24;
}

std::string ChunkId::to_string() const { return base::base58_encode(bytes_); }
std::string ChunkId::to_base36() const { return base::base36_encode(bytes_); }
std::string ChunkId::debug_string() const { return "ChunkId: \"" + to_string() + "\""; }

Result<ChunkId> ChunkId::from_str(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::string_view form;
  // The length alone can pick the alphabet, because 32 bytes take at most 44 characters in base58.
  if (text.size() == 49 || text.size() == 50) {
    form = "base36";
    auto r = base::base36_decode(text);
    if (!r) {
      const Error reason(ErrorCode::InvalidFormat, fmt::format("convert string to base36 error! {}, {}", text, r.error()));
      std::string msg = fmt::format("convert base36 str to chunk id failed, str:{}, {}", text, reason.to_string());
      QLOG_ERROR("{}", msg);
      return err(ErrorCode::ParseError, std::move(msg));
    }
    bytes = std::move(*r);
  } else {
    form = "base58";
    auto r = base::base58_decode(text, ObjectId::kBase58MaxLen);
    if (!r) {
      std::string msg = fmt::format("convert base58 str to chunk id failed, str:{}, {}", text, r.error().to_string());
      QLOG_ERROR("{}", msg);
      return err(ErrorCode::ParseError, std::move(msg));
    }
    bytes = std::move(*r);
  }
  // Text length does not fix the decoded size, so this check has to come before the memcpy that
  // reads 32 bytes.
  if (bytes.size() != kSize)
    return err(ErrorCode::ParseError, fmt::format("convert {} str to chunk id failed, str's len not matched:{}, len:{}",
                                                  form, text, bytes.size()));
  Bytes b;
  std::memcpy(b.data(), bytes.data(), kSize);
  return ChunkId(b);
}

Result<ChunkId> ChunkId::try_from_object_id(const ObjectId& id) {
  const ObjectTypeCode code = id.obj_type_code();
  if (code != ObjectTypeCode::Chunk)
    return std::unexpected(obj_type_code_mismatch(ObjectTypeCode::Chunk, code));
  return ChunkId(id.as_bytes());
}

Result<codec::Region> ChunkId::raw_encode(codec::Region buf, const codec::Purpose&) const {
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for encode ChunkId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  std::memcpy(buf.data(), bytes_.data(), kSize);
  return buf.subspan(kSize);
}

Result<codec::Decoded<ChunkId>> ChunkId::raw_decode(codec::Input buf) {
  if (buf.size() < kSize) {
    std::string msg = fmt::format("not enough buffer for decode ChunkId, except={}, got={}", kSize, buf.size());
    QLOG_ERROR("{}", msg);
    return err(ErrorCode::OutOfLimit, std::move(msg));
  }
  Bytes b;
  std::memcpy(b.data(), buf.data(), kSize);
  return codec::Decoded<ChunkId>{ChunkId(b), buf.subspan(kSize)};
}

}  // namespace quil_base::objects
