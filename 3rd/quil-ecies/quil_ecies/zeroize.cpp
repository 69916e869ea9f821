/*
 * Wipes memory through OPENSSL_cleanse; a zero length touches nothing.
 */
#include "quil_ecies/zeroize.h"

#include <openssl/crypto.h>

namespace quil_ecies {

void secure_zero(void* p, size_t len) noexcept {
  if (len != 0) OPENSSL_cleanse(p, len);
}

}  // namespace quil_ecies
