#include "quil_ecies/curve.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

#include "quil_ecies/zeroize.h"

namespace quil_ecies {
namespace ecies_curve {
namespace {
secp256k1_context* make_context() {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (ctx == nullptr) {
    std::fputs("secp256k1 context creation failed\n", stderr);
    std::abort();
  }
  // Blinding of the generator multiplications against side channels. A context that
  // could not be randomised still computes correct results, so a missing random
  // source only costs the blinding.
  unsigned char seed[32];
  if (RAND_priv_bytes(seed, sizeof seed) == 1) {
    const int randomized = secp256k1_context_randomize(ctx, seed);
    (void)randomized;
  }
  secure_zero(seed, sizeof seed);
  return ctx;
}
}  // namespace
}  // namespace ecies_curve

const secp256k1_context* curve_context() {
  static secp256k1_context* const ctx = ecies_curve::make_context();
  return ctx;
}

}  // namespace quil_ecies
