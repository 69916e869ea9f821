#pragma once
// Readers over a list of pack files. `ObjectPackRollReader` enumerates the entries of
// all packs, one pack after another with at most one open; `ObjectPackRandomReader`
// keeps every pack open and looks entries up by id. Pack names must have passed
// is_relative_name before they reach these readers.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "quil_backup/archive/index.h"
#include "quil_backup/object_pack/pack.h"

namespace quil_backup::object_pack {

using archive::ObjectPackFileInfo;

class ObjectPackRollReader {
 public:
  ObjectPackRollReader(std::filesystem::path root, std::vector<ObjectPackFileInfo> files, std::optional<AesKey> key)
      : root_(std::move(root)), file_list_(std::move(files)), crypto_(std::move(key)) {}

  // The next entry of the current pack, opening the next pack when one is exhausted;
  // none at the end of the list. A pack that fails to open is tried again next call.
  Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> next_data();
  void reset();

 private:
  std::filesystem::path root_;
  std::unique_ptr<ObjectPackReader> current_;
  uint64_t next_file_index_ = 0;
  std::vector<ObjectPackFileInfo> file_list_;
  std::optional<AesKey> crypto_;
};

class ObjectPackRandomReader {
 public:
  ObjectPackRandomReader(std::filesystem::path root, const std::vector<ObjectPackFileInfo>& files,
                         std::optional<AesKey> key);

  // Opens every pack of the list; the first failure is returned.
  Result<void> open();
  // The entry from the first pack that holds the id; none when no pack does.
  Result<std::optional<ObjectPackInnerFile>> get_data(const ObjectId& id);

 private:
  struct Item {
    std::unique_ptr<ObjectPackReader> reader;
    ObjectPackFileInfo info;
  };
  std::filesystem::path root_;
  std::vector<Item> items_;
  std::optional<AesKey> crypto_;
};

}  // namespace quil_backup::object_pack
