#pragma once
// `AesObjectPackReader`: decrypts what the pack reader it wraps returns (entry data and
// meta record, each on its own from the key's initial vector).
#include <memory>

#include "quil_backup/object_pack/pack.h"

namespace quil_backup::object_pack {

class AesObjectPackReader final : public ObjectPackReader {
 public:
  AesObjectPackReader(const AesKey& key, std::unique_ptr<ObjectPackReader> inner)
      : key_(key), inner_(std::move(inner)) {}

  Result<void> open() override { return inner_->open(); }
  void close() override { inner_->close(); }
  Result<std::optional<ObjectPackInnerFile>> get_data(const ObjectId& id) override;
  void reset() override { inner_->reset(); }
  Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> next_data() override;

 private:
  Result<ObjectPackInnerFile> decrypt(ObjectPackInnerFile file) const;
  AesKey key_;
  std::unique_ptr<ObjectPackReader> inner_;
};

}  // namespace quil_backup::object_pack
