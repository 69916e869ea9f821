/*
 * Emits the one compiled copy of the AppGroup kind's codec templates.
 */
#include "quil_base/objects/object_impl/party.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::AppGroupType, ::quil_base::objects::AppGroupDescContent,
                              ::quil_base::objects::AppGroupBodyContent);
