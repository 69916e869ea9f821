/*
 * Passes PeopleType and its two content types to the instantiation macro.
 */
#include "quil_base/objects/object_impl/party.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::PeopleType, ::quil_base::objects::PeopleDescContent,
                              ::quil_base::objects::PeopleBodyContent);
