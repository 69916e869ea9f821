#include "zav_test_util.h"

#include <fstream>
#include <map>

#include "quil_base/base/encoding.h"

namespace zav_test {

std::string hex(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }
// Deterministic bytes: a xorshift stream seeded by `seed`.
Bytes pattern_bytes(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

Bytes unhex(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != ' ') t.push_back(c);
  auto r = quil_base::base::hex_decode(t);
  if (!r) ADD_FAILURE() << "bad hex " << text;
  return r ? *r : Bytes{};
}

const quil_base::crypto::PrivateKey& secp_key() {
  static const auto k = quil_base::crypto::PrivateKey::generate_secp256k1();
  return k;
}

Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUIL_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An RSA key pair of the fixtures (PKCS#1 DER made by openssl genrsa).
quil_base::crypto::PrivateKey fixture_rsa(int bits) {
  Bytes der = read_fixture("rsa" + std::to_string(bits) + ".der");
  Bytes form = {0, uint8_t(der.size() >> 8), uint8_t(der.size())};
  form.insert(form.end(), der.begin(), der.end());
  auto k = quil_base::crypto::PrivateKey::raw_decode(form);
  EXPECT_TRUE(k.has_value()) << "fixture key " << bits;
  return std::move(k->first);
}

// A device made as the system makes one, with the given label as its unique id. Its
// create time is now, so two calls give two devices with different ids.
Device make_device(std::string_view label, const quil_base::crypto::PublicKey& key,
                   std::vector<quil_base::base::Endpoint> endpoints) {
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  return quil_base::objects::object_impl::device_new(std::nullopt, uid, std::move(endpoints), {}, {}, key,
                                                     quil_base::objects::Area{}, 0)
      .build();
}
// One device per label for the whole test program.
SharedDevice shared_device(std::string_view label) {
  static std::map<std::string, SharedDevice, std::less<>> devices;
  auto it = devices.find(label);
  if (it == devices.end())
    it = devices.emplace(std::string(label), SharedDevice::make(make_device(label)).value()).first;
  return it->second;
}
DeviceId device_id(std::string_view label) { return shared_device(label).id(); }

quil_base::base::Endpoint endpoint(std::string_view text) { return quil_base::base::Endpoint::from_str(text).value(); }

// Encodes the packages as one box body: the first with the first-package codec and the
// rest merged, or, with a seed, every package merged against a copy of it.
quil_base::Result<Bytes> encode_packages(const std::vector<DynamicPackage>& pkgs, const MergeContext* seed,
                                         const MergeContext* fixed) {
  MergeContext merge = seed ? *seed : MergeContext();
  PackageEncodeContext ctx{merge, fixed};
  Bytes buf(30720);
  Region rest(buf);
  for (size_t i = 0; i < pkgs.size(); ++i) {
    QUIL_TRY(rest, pkgs[i].encode(rest, ctx, seed != nullptr || i > 0));
  }
  buf.resize(buf.size() - rest.size());
  return buf;
}

// Decodes a whole box body the way the box decoders do.
quil_base::Result<std::vector<DynamicPackage>> decode_packages(Input bytes, const MergeContext* seed) {
  MergeContext merge = seed ? *seed : MergeContext();
  uint8_t version = 0;
  std::vector<DynamicPackage> out;
  while (!bytes.empty()) {
    auto rest = DynamicPackage::decode_append(bytes, merge, version, !out.empty() || seed, out);
    if (!rest) return std::unexpected(std::move(rest.error()));
    bytes = *rest;
  }
  return out;
}

}  // namespace zav_test

namespace quil_zav::protocol {
void PrintTo(const DynamicPackage& p, std::ostream* os) { *os << p.to_string(); }
}  // namespace quil_zav::protocol
