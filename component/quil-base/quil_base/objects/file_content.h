#pragma once
// The contents of a file object (obj_type 8): the descriptor holds the data's length
// and hash; the body holds the list of chunks with the data and travels as
// FileBodyContentMessage through the protobuf bridge.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects {

struct FileDescContent {
  static constexpr size_t kRawSize = 40;

  // The length of the file's data in bytes.
  uint64_t len = 0;
  // The hash of the file's data.
  crypto::HashValue hash;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return kRawSize; }
  // len as u64 big-endian, then the 32 hash bytes. A region under 40 bytes fails with
  // OutOfLimit "[raw_encode] not enough buffer for FileDescContent".
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<FileDescContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const FileDescContent&, const FileDescContent&) = default;
};

enum class ChunkBundleHashMethod : uint8_t { Serial = 0 };

struct ChunkBundle {
  std::vector<ChunkId> list;
  ChunkBundleHashMethod hash_method = ChunkBundleHashMethod::Serial;

  std::string debug_string() const;
  friend bool operator==(const ChunkBundle&, const ChunkBundle&) = default;
};

// The file's chunks, in order.
struct ChunkInList {
  std::vector<ChunkId> ids;
  friend bool operator==(const ChunkInList&, const ChunkInList&) = default;
};
// The chunk list is that of another file object.
struct ChunkInFile {
  FileId file_id;
  friend bool operator==(const ChunkInFile&, const ChunkInFile&) = default;
};
// The file's chunks as a bundle.
struct ChunkInBundle {
  ChunkBundle bundle;
  friend bool operator==(const ChunkInBundle&, const ChunkInBundle&) = default;
};

class ChunkList {
 public:
  using Variant = std::variant<ChunkInList, ChunkInFile, ChunkInBundle>;

  // An empty ChunkInList.
  ChunkList() = default;
  ChunkList(ChunkInList v) : v_(std::move(v)) {}      // NOLINT: a variant converts to its sum
  ChunkList(ChunkInFile v) : v_(std::move(v)) {}      // NOLINT
  ChunkList(ChunkInBundle v) : v_(std::move(v)) {}    // NOLINT

  const Variant& value() const { return v_; }
  Variant& mut_value() { return v_; }

  // The chunk ids of ChunkInList, or the bundle's list of ChunkInBundle; nullptr for
  // ChunkInFile, whose chunks are not listed here.
  const std::vector<ChunkId>* listed_chunks() const;

  // "ChunkInList([..])", "ChunkInFile(<id>)", "ChunkInBundle(ChunkBundle { .. })"
  std::string debug_string() const;
  friend bool operator==(const ChunkList&, const ChunkList&) = default;

 private:
  Variant v_;
};

struct FileBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  ChunkList chunk_list;

  // Through the protobuf bridge; the purpose is ignored.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<FileBodyContent>> raw_decode(codec::Input buf);

  // Always sets the chunk list field.
  Result<proto::FileBodyContentMessage> try_to_proto() const;
  // A message without a chunk list converts as an empty ChunkInList; a bundle takes
  // the hash method Serial whatever the message names.
  static Result<FileBodyContent> try_from_proto(proto::FileBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const FileBodyContent&, const FileBodyContent&) = default;
};

}  // namespace quil_base::objects

template <>
struct quil_base::codec::RawFixedSize<quil_base::objects::FileDescContent> {
  static constexpr std::optional<size_t> value = 40;
};
