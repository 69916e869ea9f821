/*
 * Emits the one compiled copy of the Dir kind's codec templates.
 */
#include "quil_base/objects/object_impl/file_dir.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::DirType, ::quil_base::objects::DirDescContent,
                              ::quil_base::objects::DirBodyContent);
