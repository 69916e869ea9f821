#pragma once
// The named-object blob store: whole named objects on disk, one file per object, named
// from the object id's base36 text under `<base>/objects` (see path_rule.h).
//
// Operations do blocking file work: coroutines run them on the blocking pool. The
// store holds no lock and no open file; any thread may call any operation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "quil_base/base/error.h"
#include "quil_noc/non_object_info.h"

namespace quil_noc::blob {

using quil_base::Result;
using quil_base::objects::ObjectId;

struct BlobDeleteResult {
  uint32_t delete_count = 0;
  std::optional<NONObjectInfo> object;
};

struct BlobStorageStat {
  uint64_t count = 0;
  uint64_t storage_size = 0;
};

// Ask delete_object to read the object before removing it.
inline constexpr uint32_t kDeleteFlagReturnObject = 2;

class NamedObjectBlobStorage {
 public:
  virtual ~NamedObjectBlobStorage() = default;
  // Stores the object's bytes under its id, replacing an earlier file; the bytes must
  // decode to an object of that id (InvalidData otherwise, nothing written).
  virtual Result<void> put_object(NONObjectInfo object) = 0;
  // The stored object, or none; a file whose content is not the object of that id is
  // an error.
  virtual Result<std::optional<NONObjectInfo>> get_object(const ObjectId& id) = 0;
  virtual Result<BlobDeleteResult> delete_object(const ObjectId& id, uint32_t flags) = 0;
  virtual Result<bool> exists_object(const ObjectId& id) = 0;
  virtual Result<BlobStorageStat> stat() = 0;
};

// The store over `<base>/objects`, created with its parents when missing.
Result<std::unique_ptr<NamedObjectBlobStorage>> create_blob_storage(const std::filesystem::path& base);

}  // namespace quil_noc::blob
