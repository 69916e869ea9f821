/*
 * Emits the File kind's codec templates and derives file ids.
 */
#include "quil_base/objects/object_impl/file_dir.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::FileType, ::quil_base::objects::FileDescContent,
                              ::quil_base::objects::FileBodyContent);

namespace quil_base::objects::object_impl {

Result<FileId> file_id(const FileDesc& desc) {
  QUIL_TRY(auto id, desc.calculate_id());
  // Narrows the general object id; one of another kind becomes the error.
  return FileId::try_from(id);
}

}  // namespace quil_base::objects::object_impl
