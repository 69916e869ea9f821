#pragma once
// Pack readers: every pack file of an archive is a zip archive whose entries hold one
// object (or chunk) each, named from the id's base36 text as "<last 3>/<rest>" (a
// reserved device word among the last 3 gets a "_"), optionally with a meta record in
// the central-directory extra field (header id 0x6D65). Encrypted archives hold every
// entry and meta record as AES-256-CBC ciphertext under the archive key.
//
// Readers do blocking file work and are used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/objects/object_id.h"

namespace quil_backup::object_pack {

using quil_base::Result;
using quil_base::crypto::AesKey;
using quil_base::objects::ObjectId;

// The largest entry (object or chunk) a pack reader reads into memory.
inline constexpr uint64_t kMaxEntrySize = 256ull << 20;
// The extra-field header id of the meta record.
inline constexpr uint16_t kMetaExtraId = 0x6D65;

// A byte source read to its end.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // 0 at the end.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

struct ObjectPackInnerFileData {
  std::variant<std::vector<uint8_t>, std::unique_ptr<ByteStream>> value;

  // The bytes of a buffer as they are; a stream read to its end, refused past
  // kMaxEntrySize ("read stream to buffer failed! ..." IoError).
  Result<std::vector<uint8_t>> into_buffer() &&;
};

struct ObjectPackInnerFile {
  ObjectPackInnerFileData data;
  std::optional<std::vector<uint8_t>> meta;
};

class ObjectPackReader {
 public:
  virtual ~ObjectPackReader() = default;
  virtual Result<void> open() = 0;
  virtual void close() = 0;
  virtual Result<std::optional<ObjectPackInnerFile>> get_data(const ObjectId& id) = 0;
  virtual void reset() = 0;
  virtual Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> next_data() = 0;
};

// "<A>/<B>" for the id's base36 text B+A, A its last 3 characters.
std::string entry_name_of(const ObjectId& id);
// The id text back from an entry name: exactly one "/", trailing "_" dropped from the
// part before it; none when the name has not exactly two parts.
std::optional<std::string> id_text_of_entry_name(std::string_view name);

// A pack or folder name from an index: one or more plain components joined by "/",
// never absolute, never ".." or ".", no backslash, drive or NUL.
bool is_relative_name(std::string_view name);

struct ObjectPackFactory {
  // A zip reader for the path, wrapped in the AES reader when a key is given; not open.
  static std::unique_ptr<ObjectPackReader> create_reader(const std::filesystem::path& path,
                                                         const std::optional<AesKey>& key);
};

}  // namespace quil_backup::object_pack
