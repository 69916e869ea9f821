#include "quil_util/device/builtin_devices.h"

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>

#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/area.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/unique_id.h"

namespace quil_util::device {
using quil_base::ErrorCode;
using quil_base::Result;
namespace objects = quil_base::objects;
namespace crypto = quil_base::crypto;

namespace device_builtin_devices {
namespace {

constexpr uint32_t kPublicExponent = 65537;
constexpr size_t kPrimeBytes = 64;  // two 512-bit primes make a 1024-bit modulus
// The search steps over odd candidates; a prime turns up within a few hundred steps,
// so the cap only guards against a broken prime test.
constexpr int kMaxPrimeSteps = 1 << 16;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::unexpected<quil_base::Error> internal(std::string msg) { return quil_base::err(ErrorCode::InternalError, std::move(msg)); }

// The starting point of one prime's search: two SHA-256 blocks of seed and label, with
// the two top bits set (so the product has exactly 1024 bits) and the low bit set.
std::array<uint8_t, kPrimeBytes> prime_start(std::string_view seed, std::string_view label) {
  std::array<uint8_t, kPrimeBytes> out{};
  for (size_t block = 0; block < 2; ++block) {
    auto h = crypto::hash_data(fmt::format("quil builtin rsa prime\n{}\n{}\n{}", seed, label, block));
    std::memcpy(out.data() + block * 32, h.data(), 32);
  }
  out[0] |= 0xC0;
  out[kPrimeBytes - 1] |= 0x01;
  return out;
}

Result<Bn> find_prime(std::string_view seed, std::string_view label, BN_CTX* ctx) {
  auto start = prime_start(seed, label);
  Bn p(BN_bin2bn(start.data(), int(start.size()), nullptr));
  if (!p) return internal("builtin rsa key: bignum allocation failed");
  for (int step = 0; step < kMaxPrimeSteps; ++step) {
    // The public exponent must be invertible mod p-1: p mod e != 1.
    BN_ULONG rem = BN_mod_word(p.get(), kPublicExponent);
    if (rem != 1) {
      int prime = BN_check_prime(p.get(), ctx, nullptr);
      if (prime < 0) return internal("builtin rsa key: prime test failed");
      if (prime == 1) return p;
    }
    if (BN_add_word(p.get(), 2) != 1) return internal("builtin rsa key: bignum add failed");
  }
  return internal(fmt::format("builtin rsa key: no prime found for {}", label));
}

// DER of SEQUENCE { INTEGER n, INTEGER e } for a 128-byte modulus with its top bit set.
std::vector<uint8_t> rsa_public_der(const std::array<uint8_t, 128>& n) {
  std::vector<uint8_t> der;
  const uint8_t e[] = {0x02, 0x03, 0x01, 0x00, 0x01};
  const size_t n_len = 1 + n.size();  // leading zero keeps the integer positive
  const size_t body = 3 + n_len + sizeof(e);
  der.push_back(0x30);
  der.push_back(0x81);
  der.push_back(uint8_t(body));
  der.push_back(0x02);
  der.push_back(0x81);
  der.push_back(uint8_t(n_len));
  der.push_back(0x00);
  der.insert(der.end(), n.begin(), n.end());
  der.insert(der.end(), std::begin(e), std::end(e));
  return der;
}

objects::UniqueId unique_id_of(std::string_view label) {
  return objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
}

Result<std::vector<uint8_t>> encode_message(const objects::proto::DirBodyContentMessage& m) {
  std::vector<uint8_t> out(m.byte_size());
  quil_base::codec::protobuf::Writer w{quil_base::codec::Region(out)};
  m.write_to(w);
  if (w.failed() || w.written() != out.size()) return internal("encode sn dir body message failed");
  return out;
}

// Seeds of the deployment's identities; changing one changes that identity's id.
std::string seed_of(std::string_view channel, std::string_view role) { return fmt::format("quil/{}/{}", channel, role); }
}  // namespace
}  // namespace device_builtin_devices

Result<crypto::PublicKey> seeded_rsa1024_public_key(std::string_view seed) {
  std::unique_ptr<BN_CTX, device_builtin_devices::BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return device_builtin_devices::internal("builtin rsa key: bignum context allocation failed");
  QUIL_TRY(device_builtin_devices::Bn p, device_builtin_devices::find_prime(seed, "p", ctx.get()));
  QUIL_TRY(device_builtin_devices::Bn q, device_builtin_devices::find_prime(seed, "q", ctx.get()));
  if (BN_cmp(p.get(), q.get()) == 0) return device_builtin_devices::internal("builtin rsa key: equal primes");
  device_builtin_devices::Bn n(BN_new());
  if (!n || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) return device_builtin_devices::internal("builtin rsa key: bignum multiply failed");
  if (BN_num_bits(n.get()) != 1024) return device_builtin_devices::internal("builtin rsa key: modulus is not 1024 bits");
  std::array<uint8_t, 128> n_bytes{};
  if (BN_bn2binpad(n.get(), n_bytes.data(), int(n_bytes.size())) != int(n_bytes.size()))
    return device_builtin_devices::internal("builtin rsa key: modulus export failed");
  auto der = device_builtin_devices::rsa_public_der(n_bytes);
  auto key = crypto::PublicKey::rsa_from_der(der);
  if (!key) return device_builtin_devices::internal(fmt::format("builtin rsa key: {}", key.error().to_string()));
  return std::move(*key);
}

Result<objects::Device> builtin_device(std::string_view seed, std::string_view unique_label,
                                       std::vector<quil_base::base::Endpoint> endpoints) {
  QUIL_TRY(auto key, seeded_rsa1024_public_key(seed));
  auto builder = objects::object_impl::device_new(std::nullopt, device_builtin_devices::unique_id_of(unique_label), std::move(endpoints), {},
                                                  {}, std::move(key), objects::Area{}, 0);
  builder.create_time(kBuiltinObjectTime).update_time(kBuiltinObjectTime);
  return std::move(builder).build();
}

Result<objects::People> builtin_people(std::string_view seed, std::optional<std::string> name) {
  QUIL_TRY(auto key, seeded_rsa1024_public_key(seed));
  objects::PeopleBodyContent body;
  body.name = std::move(name);
  objects::PeopleBuilder builder(objects::PeopleDescContent{}, std::move(body));
  builder.area(objects::Area{}).public_key(std::move(key)).create_time(kBuiltinObjectTime).update_time(kBuiltinObjectTime);
  return std::move(builder).build();
}

Result<std::vector<uint8_t>> encode_sn_dir(const objects::ObjectId& owner, std::span<const objects::Device> sns,
                                           uint64_t time) {
  objects::NDNObjectList list;
  objects::proto::DirBodyContentMessage body_msg;
  body_msg.type = objects::proto::DirBodyContentType::ObjList;
  for (const auto& sn : sns) {
    QUIL_TRY(auto id, sn.calculate_id());
    list.object_map.emplace(objects::UncheckedInnerPath("list/" + id.to_string()),
                            objects::InnerNodeInfo{objects::Attributes{0}, objects::InnerNode(id)});
    QUIL_TRY(auto bytes, sn.encode_to_vec());
    objects::proto::DirObjListItemMessage item;
    item.obj_id.assign(id.as_bytes().begin(), id.as_bytes().end());
    item.value = std::move(bytes);
    body_msg.obj_list.push_back(std::move(item));
  }
  objects::DirDescContent desc;
  desc.obj_list = objects::NDNObjectInfo(std::move(list));
  objects::DirBuilder builder(std::move(desc), objects::DirBodyContent{});
  builder.owner(owner).create_time(std::nullopt);
  return encode_dir(std::move(builder).build(), body_msg, time);
}

Result<std::vector<uint8_t>> encode_dir(const objects::Dir& dir, const objects::proto::DirBodyContentMessage& body,
                                        uint64_t update_time) {
  objects::Dir bare_dir = dir;
  bare_dir.body.reset();
  QUIL_TRY(auto bare, bare_dir.encode_to_vec());
  auto typeless = objects::TypelessObject::raw_decode(quil_base::codec::Input(bare));
  if (!typeless) return std::unexpected(std::move(typeless.error()));
  objects::TypelessObject obj = std::move(typeless->first);
  QUIL_TRY(auto body_bytes, device_builtin_devices::encode_message(body));
  obj.body = objects::TypelessBody(std::nullopt, update_time,
                                   objects::TypelessBodyContent{objects::DirBodyContent::kContentVersion,
                                                                objects::DirBodyContent::kContentFormat,
                                                                std::move(body_bytes)});
  return obj.encode_to_vec();
}

Result<std::vector<objects::Device>> builtin_sn_devices(std::string_view channel) {
  size_t count = channel == "nightly" ? 2 : channel == "beta" ? 3 : 0;
  std::vector<objects::Device> out;
  for (size_t i = 0; i < count; ++i) {
    QUIL_TRY(auto d, builtin_device(device_builtin_devices::seed_of(channel, fmt::format("sn/{}", i)), fmt::format("sn-{}-{}", channel, i)));
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<uint8_t>> builtin_sn_dir(std::string_view channel) {
  if (channel != "nightly" && channel != "beta")
    return quil_base::err(ErrorCode::NotFound, fmt::format("no builtin sn list for channel {}", channel));
  QUIL_TRY(auto owner, builtin_repo_device(channel));
  QUIL_TRY(auto owner_id, owner.calculate_id());
  QUIL_TRY(auto sns, builtin_sn_devices(channel));
  return encode_sn_dir(owner_id, sns);
}

Result<objects::Device> builtin_repo_device(std::string_view channel) {
  return builtin_device(device_builtin_devices::seed_of(channel, "quil_repo"), fmt::format("quil_repo-{}", channel));
}

Result<objects::Device> builtin_pn_device(std::string_view channel) {
  return builtin_device(device_builtin_devices::seed_of(channel, "pn"), fmt::format("pn-{}", channel));
}

Result<objects::People> builtin_app_repo_owner() { return builtin_people(device_builtin_devices::seed_of("all", "app_repo"), "app_repo"); }

}  // namespace quil_util::device
