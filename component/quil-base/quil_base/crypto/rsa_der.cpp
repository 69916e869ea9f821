#include "quil_base/crypto/rsa_der.h"

#include <fmt/format.h>

namespace quil_base::crypto::detail {
namespace crypto_rsa_der {
namespace {

constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagInteger = 0x02;

struct Reader {
  std::span<const uint8_t> in;
  size_t pos = 0;

  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("malformed RSAPublicKey DER: {} at offset {}", what, pos));
  }

  // Tag and length of the next element; on success `pos` is at its contents, which lie
  // inside `end`.
  std::expected<size_t, std::string> header(uint8_t tag, size_t end, std::string_view name) {
    if (pos >= end) return fail(fmt::format("missing {}", name));
    if (in[pos] != tag) return fail(fmt::format("{} expected, tag {:#04x} found", name, in[pos]));
    ++pos;
    if (pos >= end) return fail(fmt::format("{} length missing", name));
    const uint8_t first = in[pos++];
    size_t len = 0;
    if (first < 0x80) {
      len = first;
    } else if (first == 0x80) {
      --pos;
      return fail(fmt::format("{} with indefinite length", name));
    } else {
      const size_t n = first & 0x7F;
      // The largest key form is a few hundred bytes: two length bytes always suffice.
      if (n > 2 || end - pos < n) {
        --pos;
        return fail(fmt::format("{} length out of range", name));
      }
      for (size_t i = 0; i < n; ++i) len = (len << 8) | in[pos + i];
      // The shortest form only: no leading zero byte, no long form under 128.
      if (in[pos] == 0 || len < 0x80) {
        --pos;
        return fail(fmt::format("{} length not in its shortest form", name));
      }
      pos += n;
    }
    if (end - pos < len) return fail(fmt::format("{} longer than its input", name));
    return len;
  }

  // A positive INTEGER in its shortest form; returns its magnitude in bytes.
  std::expected<size_t, std::string> positive_integer(size_t end, std::string_view name) {
    auto len = header(kTagInteger, end, name);
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len == 0) return fail(fmt::format("{} with no content", name));
    const uint8_t* c = in.data() + pos;
    if (c[0] & 0x80) return fail(fmt::format("{} is negative", name));
    size_t magnitude = *len;
    if (c[0] == 0) {
      if (*len == 1) return fail(fmt::format("{} is zero", name));
      if ((c[1] & 0x80) == 0) return fail(fmt::format("{} not in its shortest form", name));
      --magnitude;
    }
    pos += *len;
    return magnitude;
  }
};

}  // namespace
}  // namespace crypto_rsa_der

std::expected<RsaPublicDerShape, std::string> check_rsa_public_der(std::span<const uint8_t> in) {
  crypto_rsa_der::Reader r{in};
  auto seq = r.header(crypto_rsa_der::kTagSequence, in.size(), "SEQUENCE");
  if (!seq) return std::unexpected(std::move(seq.error()));
  const size_t end = r.pos + *seq;
  auto modulus = r.positive_integer(end, "modulus");
  if (!modulus) return std::unexpected(std::move(modulus.error()));
  auto exponent = r.positive_integer(end, "public exponent");
  if (!exponent) return std::unexpected(std::move(exponent.error()));
  if (r.pos != end) return r.fail("bytes after the public exponent inside the SEQUENCE");
  return RsaPublicDerShape{end, *modulus};
}

}  // namespace quil_base::crypto::detail
