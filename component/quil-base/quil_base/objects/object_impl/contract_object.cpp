/*
 * Emits the one compiled copy of the Contract kind's codec templates.
 */
#include "quil_base/objects/object_impl/contract.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_base::objects::ContractType, ::quil_base::objects::ContractDescContent,
                              ::quil_base::objects::ContractBodyContent);
