/*
 * Passes ObjectMapType and its two content types to the instantiation macro.
 */
#include "quil_base/objects/object_impl/object_map.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::ObjectMapType, ::quil_base::objects::ObjectMapDescContent,
                              ::quil_base::objects::ObjectMapBodyContent);
