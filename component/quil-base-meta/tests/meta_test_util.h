#pragma once
// Fixtures of the meta record tests: byte helpers, ids and hashes from seeds, small
// whole objects of the kinds the records carry, and the encode-and-check helper.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/objects/object_id.h"
#include "quil_platform/temp_dir.h"
#include "quil_base_meta/block.h"
#include "quil_base_meta/view.h"
#include "quil_testing/command.h"

namespace meta_test {

using Bytes = std::vector<uint8_t>;
namespace codec = quil_base::codec;
namespace crypto = quil_base::crypto;
namespace objects = quil_base::objects;
using quil_base::ErrorCode;
using quil_base_meta::CreateDescTx;
using quil_base_meta::DeviceGroup;
using quil_base_meta::DeviceGroupBodyContent;
using quil_base_meta::DeviceGroupBuilder;
using quil_base_meta::DeviceGroupDescContent;
using quil_base_meta::meta_tx_new;
using quil_base_meta::MetaTx;
using quil_base_meta::MetaTxBody;
using quil_base_meta::TxCaller;

// Hex with blanks allowed between bytes.
inline Bytes hx(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ' ' && c != '\n') s.push_back(c);
  auto r = quil_base::base::hex_decode(s);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : Bytes{};
}
inline std::string to_hex(std::span<const uint8_t> b) { return quil_base::base::hex_encode(b); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes rep(uint8_t v, size_t n) { return Bytes(n, v); }

inline crypto::HashValue hash_of(std::string_view seed) { return crypto::hash_data(seed); }
inline objects::ObjectId oid(std::string_view seed, uint16_t obj_type = 1) {
  return objects::ObjectIdBuilder(obj_type).build(hash_of(seed).as_slice());
}
inline Bytes bytes_of(const objects::ObjectId& id) { return id.to_vec(); }
inline Bytes bytes_of(const crypto::HashValue& h) { return Bytes(h.as_slice().begin(), h.as_slice().end()); }

// Measures and encodes; the measure must match the bytes written.
template <class T>
Bytes enc(const T& v) {
  auto m = codec::raw_measure(v);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_string());
  if (!m) return {};
  Bytes out(*m);
  auto r = codec::raw_encode(v, codec::Region(out));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  if (r) {
    EXPECT_TRUE(r->empty()) << "measure " << *m << " but " << r->size() << " left";
  }
  return out;
}

// Decodes; the whole input must be used.
template <class T>
T dec_all(const Bytes& b) {
  auto r = codec::raw_decode<T>(codec::Input(b));
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    throw std::runtime_error("decode failed");
  }
  EXPECT_TRUE(r->second.empty()) << r->second.size() << " bytes left";
  return std::move(r->first);
}

template <class T>
quil_base::Error dec_err(const Bytes& b) {
  auto r = codec::raw_decode<T>(codec::Input(b));
  EXPECT_FALSE(r.has_value());
  return r ? quil_base::Error(ErrorCode::Failed, "decoded") : r.error();
}

inline std::string not_support_text(std::string_view module, int line) {
  return "file:component\\quil-base-meta\\src\\" + std::string(module) + " line:" + std::to_string(line) +
         " NotSupport";
}

// Keys are made once per test binary (RSA generation is slow under the sanitizers).
inline const crypto::PublicKey& secp_key() {
  static const crypto::PublicKey key = crypto::PrivateKey::generate_secp256k1().public_key();
  return key;
}
inline const crypto::PublicKey& rsa_key() {
  static const crypto::PublicKey key = crypto::PrivateKey::generate_rsa(1024).value().public_key();
  return key;
}

inline objects::Device device(const crypto::PublicKey& key, std::string_view seed = "dev") {
  Bytes u = bytes_of(hash_of(seed));
  u.resize(16);
  auto b = objects::object_impl::device_new(std::nullopt, objects::UniqueId::from_bytes_padded(u), {}, {}, {}, key,
                                            objects::Area{}, 0);
  b.create_time(1000).update_time(2000);
  return std::move(b).build();
}

inline objects::FileDesc file_desc(uint64_t len = 5, std::string_view seed = "file") {
  objects::FileDesc d(objects::FileDescContent{len, hash_of(seed)});
  d.create_time = 77;
  return d;
}

inline objects::UnionAccount union_account() {
  objects::UnionAccountDesc d(objects::UnionAccountDescContent{oid("left"), oid("right"), 3});
  return objects::UnionAccount(std::move(d));
}

inline DeviceGroup device_group(int members = 2) {
  DeviceGroupBodyContent body;
  for (int i = 0; i < members; ++i) body.members.push_back(device(secp_key(), "m" + std::to_string(i)).desc);
  DeviceGroupBuilder b(DeviceGroupDescContent{}, std::move(body));
  b.create_time(5).update_time(6);
  return std::move(b).build();
}

inline crypto::Signature sig(uint8_t fill) {
  return crypto::Signature(crypto::SignatureSource::RefIndex(fill), 0, 7,
                           crypto::SignatureBytes::make(crypto::SignatureBytes::Kind::Ecc, Bytes(64, fill)).value());
}

inline MetaTx meta_tx(int64_t nonce = 1, MetaTxBody body = MetaTxBody::create_desc(CreateDescTx{}),
                      Bytes data = {1, 2, 3}) {
  auto b = meta_tx_new(nonce, TxCaller::id_of(oid("caller")), 0, 10, 10, std::move(body), std::move(data));
  b.create_time(111).update_time(222);
  return std::move(b).build();
}

// A scratch folder for the outside checkers, removed at the end.
class Scratch {
 public:
  Scratch() {
    // Unique across processes: test processes of one binary run side by side.
    dir_ = quil_platform::temp_dir::make_unique_dir(std::filesystem::temp_directory_path(), "quil_meta").value();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::span<const uint8_t> data) const {
    const auto p = (dir_ / name).string();
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return p;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace meta_test
