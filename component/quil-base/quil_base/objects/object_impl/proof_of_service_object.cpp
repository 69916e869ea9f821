/*
 * Instantiates the named-object codec for the proof-of-service kind in one translation unit.
 */
#include "quil_base/objects/object_impl/contract.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::ProofOfServiceType, ::quil_base::objects::ProofOfServiceDescContent,
                              ::quil_base::objects::ProofOfServiceBodyContent);
