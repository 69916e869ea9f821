/*
 * Passes OrgType and its two content types to the instantiation macro.
 */
#include "quil_base/objects/object_impl/party.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::OrgType, ::quil_base::objects::OrgDescContent,
                              ::quil_base::objects::OrgBodyContent);
