/*
 * Presents one zip pack through the `ObjectPackReader` interface, with lookup by object id and a
 * sequential walk whose position is `next_index_`. Construction just stores the path or the byte
 * source; `reader_` stays empty until an archive has been opened.
 */
#pragma once
// `ZipObjectPackReader`: one pack file.
#include <filesystem>
#include <optional>

#include "quil_backup/object_pack/pack.h"
#include "quil_backup/object_pack/zip/zip_archive.h"

namespace quil_backup::object_pack::zip {

class ZipObjectPackReader final : public ObjectPackReader {
 public:
  explicit ZipObjectPackReader(std::filesystem::path path) : path_(std::move(path)) {}
  // Over bytes already in memory (the fuzz target and tests); `open` then reads them.
  ZipObjectPackReader(std::filesystem::path label, std::unique_ptr<ZipSource> source)
      : path_(std::move(label)), pending_(std::move(source)) {}

  Result<void> open() override;
  void close() override;
  Result<std::optional<ObjectPackInnerFile>> get_data(const ObjectId& id) override;
  // Rewinds the position of the sequential walk and leaves `reader_` as it is, so a new pass needs
  // no second `open`.
  void reset() override { next_index_ = 0; }
  Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> next_data() override;

 private:
  Result<ObjectPackInnerFile> read_entry(size_t index);
  std::filesystem::path path_;
  std::unique_ptr<ZipSource> pending_;
  std::optional<ZipArchive> reader_;
  uint64_t next_index_ = 0;
};

}  // namespace quil_backup::object_pack::zip
