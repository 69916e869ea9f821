#pragma once
// The process's one secp256k1 context, shared by every key, signature and key
// exchange operation on the curve.
#include <secp256k1.h>

namespace quil_ecies {

// Created and randomised (side-channel blinding) on first use; immutable afterwards,
// so it may be used from any thread at the same time.
const secp256k1_context* curve_context();

}  // namespace quil_ecies
