/*
 * Decrypts entries on their way out of the wrapped pack reader. Both lookups, by id and in
 * sequence, fetch from inner_ first and then pass through decrypt, while a missing entry or the
 * end of the pack is returned without touching the key.
 */
#include "quil_backup/object_pack/aes.h"

namespace quil_backup::object_pack {

Result<ObjectPackInnerFile> AesObjectPackReader::decrypt(ObjectPackInnerFile file) const {
  QUIL_TRY(auto data, std::move(file.data).into_buffer());
  // The plaintext replaces the ciphertext in data and n is its length, so the resize drops what is
  // left behind it.
  QUIL_TRY(size_t n, key_.inplace_decrypt(data, data.size()));
  data.resize(n);
  if (file.meta) {
    QUIL_TRY(size_t m, key_.inplace_decrypt(*file.meta, file.meta->size()));
    file.meta->resize(m);
  }
  return ObjectPackInnerFile{ObjectPackInnerFileData{std::move(data)}, std::move(file.meta)};
}

Result<std::optional<ObjectPackInnerFile>> AesObjectPackReader::get_data(const ObjectId& id) {
  QUIL_TRY(auto f, inner_->get_data(id));
  if (!f) return std::optional<ObjectPackInnerFile>();
  QUIL_TRY(auto plain, decrypt(std::move(*f)));
  return std::optional<ObjectPackInnerFile>(std::move(plain));
}

Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> AesObjectPackReader::next_data() {
  using Out = std::optional<std::pair<ObjectId, ObjectPackInnerFile>>;
  QUIL_TRY(auto e, inner_->next_data());
  if (!e) return Out();
  // inner_ has already handed out this entry, so a failed decryption loses it for the sequence and
  // returns the error without the id.
  QUIL_TRY(auto plain, decrypt(std::move(e->second)));
  return Out(std::in_place, e->first, std::move(plain));
}

}  // namespace quil_backup::object_pack
