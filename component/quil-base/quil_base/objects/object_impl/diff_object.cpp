/*
 * Emits the one compiled copy of the Diff kind's codec templates.
 */
#include "quil_base/objects/object_impl/file_dir.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::DiffType, ::quil_base::objects::DiffDescContent,
                              ::quil_base::objects::DiffBodyContent);
