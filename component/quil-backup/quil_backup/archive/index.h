#pragma once
// The backup archive's `index` file: what the archive is, which pack files hold its
// objects and its chunks (with their sizes and hashes), and a strategy-specific meta
// value (for `Uni` archives an `ObjectArchiveMeta`). Read only; never composed here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quil_base/base/error.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/object_id.h"

namespace quil_backup::archive {

using quil_base::Result;
using quil_base::crypto::HashValue;
using quil_base::objects::ChunkId;
using quil_base::objects::ObjectId;

enum class ObjectPackFormat : uint8_t { Zip = 0 };
enum class ObjectBackupStrategy : uint8_t { State = 0, Uni = 1 };
enum class ObjectArchiveCryptoMode : uint8_t { None = 0, AES = 1 };
enum class KeyDataType : uint8_t { File = 0, Dir = 1 };

std::string_view name_of(ObjectPackFormat v);
std::string_view name_of(ObjectBackupStrategy v);
std::string_view name_of(ObjectArchiveCryptoMode v);
std::string_view name_of(KeyDataType v);

struct ObjectPackFileInfo {
  std::string name;
  HashValue hash;
  uint64_t file_len = 0;
  uint64_t data_len = 0;
  friend bool operator==(const ObjectPackFileInfo&, const ObjectPackFileInfo&) = default;
};

struct ObjectArchiveIndex {
  std::string id;
  std::string time;
  ObjectPackFormat format = ObjectPackFormat::Zip;
  ObjectBackupStrategy strategy = ObjectBackupStrategy::Uni;
  ObjectId device_id;  // of the Device kind
  std::optional<ObjectId> owner;
  ObjectArchiveCryptoMode crypto = ObjectArchiveCryptoMode::None;
  std::optional<std::string> en_device_id;
  std::optional<std::string> data_folder;
  std::vector<ObjectPackFileInfo> object_files;
  std::vector<ObjectPackFileInfo> chunk_files;
  std::optional<nlohmann::json> meta;  // objects ordered by key; a repeated key keeps its last value

  // Reads `<root>/index`: IoError "load index info from file failed! file=..." when it
  // cannot be read (or is not UTF-8, or is larger than kMaxIndexFile), InvalidData
  // "invalid index info format! file=..., content=..., <reader error>" when it is not an
  // index. Logged under quil_backup::archive::index.
  static Result<ObjectArchiveIndex> load(const std::filesystem::path& root);
  // The reader alone: the reader's error text on failure.
  static std::expected<ObjectArchiveIndex, std::string> from_json_text(std::string_view text);

  // Compact JSON, every field present in declaration order, absent values null.
  nlohmann::ordered_json to_json() const;
  // ObjectArchiveIndex { id: "..", ..., meta: Some(..) }
  std::string debug_string() const;

  friend bool operator==(const ObjectArchiveIndex&, const ObjectArchiveIndex&) = default;
};

// The largest index file read (and downloaded): room for some hundred thousand packs.
inline constexpr uint64_t kMaxIndexFile = 16ull << 20;
// The trees kept of an index's fields other than its pack lists (which are read entry
// by entry) may take this many times its size, plus the slack.
inline constexpr uint64_t kIndexTreeFactor = 1;
inline constexpr uint64_t kIndexTreeSlack = 1ull << 20;
// How much of an unreadable index its error message quotes.
inline constexpr size_t kQuotedIndexContent = 4096;

struct ObjectArchiveDataMeta {
  uint64_t count = 0;
  uint64_t bytes = 0;
  friend bool operator==(const ObjectArchiveDataMeta&, const ObjectArchiveDataMeta&) = default;
};
struct ObjectArchiveDataMetas {
  ObjectArchiveDataMeta objects;
  ObjectArchiveDataMeta chunks;
  friend bool operator==(const ObjectArchiveDataMetas&, const ObjectArchiveDataMetas&) = default;
};
struct ObjectArchiveDataSeriesMeta {
  ObjectArchiveDataMetas data;
  ObjectArchiveDataMetas missing;
  ObjectArchiveDataMetas error;
  friend bool operator==(const ObjectArchiveDataSeriesMeta&, const ObjectArchiveDataSeriesMeta&) = default;
};
struct ObjectArchiveUniMeta {
  ObjectArchiveDataSeriesMeta meta;
  friend bool operator==(const ObjectArchiveUniMeta&, const ObjectArchiveUniMeta&) = default;
};
struct KeyDataMeta {
  std::string local_path;
  KeyDataType data_type = KeyDataType::File;
  ChunkId chunk_id;
  friend bool operator==(const KeyDataMeta&, const KeyDataMeta&) = default;
};
struct ObjectArchiveMeta {
  ObjectArchiveUniMeta object;
  std::vector<KeyDataMeta> key_data;

  // The meta value of a Uni archive; the reader's error text on failure.
  static std::expected<ObjectArchiveMeta, std::string> from_json(const nlohmann::json& v);
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ObjectArchiveMeta&, const ObjectArchiveMeta&) = default;
};

}  // namespace quil_backup::archive
