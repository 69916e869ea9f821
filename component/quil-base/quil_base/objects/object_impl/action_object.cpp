/*
 * Emits the one compiled copy of the Action kind's codec templates.
 */
#include "quil_base/objects/object_impl/tx.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::ActionType, ::quil_base::objects::ActionDescContent,
                              ::quil_base::objects::ActionBodyContent);
