// Feeds arbitrary bytes to the key, signature and signature-list decoders, to the
// session-key unwrap (secp256k1 and RSA) and to RSA and AES decryption of a peer's
// ciphertext. The first byte picks the decoder. Whatever decodes must measure and encode again (a decoded key
// that could not be measured would later fail id computation), and the encoding must
// decode back to an equal value that encodes to the same bytes. Decoded keys also
// verify a decoded signature over the rest of the input, which must never crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quil_base/codec/collections.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/public_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_signs.h"

namespace {
using namespace quil_base;
using namespace quil_base::codec;
using namespace quil_base::crypto;

template <class T>
std::vector<uint8_t> must_encode(const T& v) {
  auto m = v.raw_measure(std::nullopt);
  if (!m) std::abort();
  std::vector<uint8_t> out(*m);
  auto r = v.raw_encode(out, std::nullopt);
  if (!r || !r->empty()) std::abort();
  return out;
}

// Equal values, except that a Key-source signature's key index is not written (the
// control byte is exactly 2), so it reads back as 0.
template <class T>
bool same_value(const T& a, const T& b) {
  return a == b;
}
bool same_value(const Signature& a, const Signature& b) {
  const bool index_kept = a.sign_source().kind() != SignatureSource::Kind::Key;
  return a.sign_source() == b.sign_source() && a.sign_time() == b.sign_time() && a.sign() == b.sign() &&
         (!index_kept || a.sign_key_index() == b.sign_key_index());
}
bool same_list(const std::optional<objects::ObjectSigns::SignList>& a,
               const std::optional<objects::ObjectSigns::SignList>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i)
    if (!same_value((*a)[i], (*b)[i])) return false;
  return true;
}

void check_tail(Input in, Input tail) {
  if (tail.size() > in.size() || tail.data() + tail.size() != in.data() + in.size()) std::abort();
}

template <class T>
void check(Input in) {
  auto d = T::raw_decode(in);
  if (!d) return;
  check_tail(in, d->second);
  const auto enc = must_encode(d->first);
  auto again = T::raw_decode(Input(enc));
  if (!again || !again->second.empty() || !same_value(again->first, d->first)) std::abort();
  if (must_encode(again->first) != enc) std::abort();
}

void check_verify(Input in) {
  auto key = PublicKey::raw_decode(in);
  if (!key) return;
  auto sig = Signature::raw_decode(key->second);
  if (!sig) return;
  (void)key->first.verify(sig->second, sig->first);
}

void check_object_signs(Input in) {
  if (in.empty()) return;
  const uint16_t flags = uint16_t(in[0] & 0x0C);
  in = in.subspan(1);
  auto d = objects::ObjectSigns::raw_decode_with_context(in, objects::NamedObjectContext(1, flags));
  if (!d) return;
  check_tail(in, d->second);
  objects::NamedObjectContext ctx(1, 0);
  auto m = d->first.raw_measure_with_context(ctx);
  if (!m || ctx.obj_flags() != flags) std::abort();
  std::vector<uint8_t> out(*m);
  auto r = d->first.raw_encode_with_context(out, ctx);
  if (!r || !r->empty()) std::abort();
  auto again = objects::ObjectSigns::raw_decode_with_context(out, ctx);
  if (!again || !again->second.empty() || !same_list(again->first.desc_signs(), d->first.desc_signs()) ||
      !same_list(again->first.body_signs(), d->first.body_signs()))
    std::abort();
  if (again->first.newest_sign_time() != d->first.newest_sign_time()) std::abort();
}

// One RSA receiver for the whole run (making a key is slow).
const PrivateKey& rsa_receiver() {
  static const PrivateKey key = *PrivateKey::generate_rsa(1024);
  return key;
}

void check_unwrap_rsa(Input in) {
  // A peer's encrypted-key block: fails with the one RsaError (or too short), or gives
  // 48 bytes and the rest after exactly one modulus.
  const PrivateKey& receiver = rsa_receiver();
  const size_t m = receiver.public_key().rsa_modulus_len();
  std::vector<uint8_t> out(48);
  auto r = receiver.decrypt_aeskey(in, out);
  if (!r) {
    if (in.size() >= m && r.error().code() != ErrorCode::RsaError) std::abort();
    return;
  }
  if (r->second != 48 || r->first.size() != in.size() - m) std::abort();
}

void check_rsa_round_trip(Input in) {
  // What the public key encrypts, the private key decrypts to the same bytes; an
  // encrypted session key of 48 of them unwraps to those 48.
  const PrivateKey& receiver = rsa_receiver();
  const size_t m = receiver.public_key().rsa_modulus_len();
  const Input plain = in.first(std::min(in.size(), m - 11));
  auto enc = receiver.public_key().encrypt(plain);
  if (!enc || enc->size() != m) std::abort();
  auto dec = receiver.decrypt(*enc);
  if (!dec || !std::equal(dec->begin(), dec->end(), plain.begin(), plain.end())) std::abort();
  auto key = receiver.decrypt_aeskey_inner(*enc);
  if (plain.size() == AesKey::kLen) {
    if (!key || !key->first.empty() || !std::equal(plain.begin(), plain.end(), key->second.as_slice().begin()))
      std::abort();
  } else if (key || key.error().code() != ErrorCode::RsaError) {
    std::abort();
  }
}

void check_rsa_decrypt(Input in) {
  // Arbitrary ciphertext: RsaError or some plaintext that fits in the modulus.
  const PrivateKey& receiver = rsa_receiver();
  auto dec = receiver.decrypt(in);
  if (!dec) {
    if (dec.error().code() != ErrorCode::RsaError) std::abort();
    return;
  }
  if (dec->size() > receiver.public_key().rsa_modulus_len() - 11) std::abort();
}

void check_aes_decrypt(Input in) {
  // The key in the first 48 bytes, a peer's ciphertext after it. PKCS#7 padding is
  // unique, so a plaintext that decrypts encrypts back to the very ciphertext.
  if (in.size() < AesKey::kLen) return;
  auto key = AesKey::try_from_slice(in.first(AesKey::kLen));
  if (!key) std::abort();
  std::vector<uint8_t> buf(in.begin() + AesKey::kLen, in.end());
  const std::vector<uint8_t> cipher = buf;
  auto n = key->inplace_decrypt(buf, buf.size());
  if (!n) {
    if (n.error().code() != ErrorCode::OutOfLimit) std::abort();
    return;
  }
  if (cipher.empty() || cipher.size() % AesKey::kBlock != 0 || *n >= cipher.size() || cipher.size() - *n > 16)
    std::abort();
  std::vector<uint8_t> again(cipher.size());
  auto m = key->encrypt(buf, again, *n);
  if (!m || *m != cipher.size() || again != cipher) std::abort();
}

void check_aes_round_trip(Input in) {
  // Whatever is encrypted decrypts to itself, also with a buffer larger than needed.
  if (in.size() < AesKey::kLen) return;
  auto key = AesKey::try_from_slice(in.first(AesKey::kLen));
  if (!key) std::abort();
  const Input plain = in.subspan(AesKey::kLen);
  std::vector<uint8_t> buf(AesKey::padded_len(plain.size()) + 7, 0xA5);
  std::copy(plain.begin(), plain.end(), buf.begin());
  auto n = key->inplace_encrypt(buf, plain.size());
  if (!n || *n != AesKey::padded_len(plain.size())) std::abort();
  for (size_t i = *n; i < buf.size(); ++i)
    if (buf[i] != 0xA5) std::abort();
  auto m = key->inplace_decrypt(buf, *n);
  if (!m || *m != plain.size() || !std::equal(plain.begin(), plain.end(), buf.begin())) std::abort();
}

void check_unwrap(Input in) {
  // A fixed receiver key; arbitrary encrypted-key blocks must fail cleanly or give 48 bytes.
  static const PrivateKey receiver = PrivateKey::generate_secp256k1();
  std::vector<uint8_t> out(48);
  auto r = receiver.decrypt_aeskey(in, out);
  if (r && r->second != 48) std::abort();
}

using Checker = void (*)(Input);
constexpr Checker kCheckers[] = {
    check<PublicKey>, check<PublicKeyValue>, check<MNPublicKey>, check<Signature>,
    check<PrivateKey>, check_verify,         check_object_signs, check_unwrap,
    check_unwrap_rsa,  check_rsa_round_trip, check_rsa_decrypt,  check_aes_decrypt,
    check_aes_round_trip,
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  kCheckers[data[0] % std::size(kCheckers)](Input(data + 1, size - 1));
  return 0;
}
