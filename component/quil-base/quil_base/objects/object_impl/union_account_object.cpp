/*
 * Instantiates the named-object codec for the union account kind in one translation unit.
 */
#include "quil_base/objects/object_impl/party.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::UnionAccountType, ::quil_base::objects::UnionAccountDescContent,
                              ::quil_base::objects::UnionAccountBodyContent);
