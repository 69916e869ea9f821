/*
 * Instantiates the named-object codec for the simple group kind in one translation unit.
 */
#include "quil_base/objects/object_impl/party.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::SimpleGroupType, ::quil_base::objects::SimpleGroupDescContent,
                              ::quil_base::objects::SimpleGroupBodyContent);
