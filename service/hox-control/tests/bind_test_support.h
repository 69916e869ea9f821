#pragma once
// Test material for the bind service: an owner (People) and a node (Device) whose
// keys are made and whose signatures are computed by python's cryptography package,
// an independent signer; an io_context run by two threads; temporary folders; curl.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_testing/command.h"
#include "quil_testing/files.h"
#include "quil_testing/io_runtime.h"

namespace bind_test {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
namespace crypto = quil_base::crypto;

struct TempDir : quil_testing::TempDir {
  TempDir() : quil_testing::TempDir("hox_control_test_") {}
};
using quil_testing::sh_quote;
using quil_testing::read_text;
using quil_testing::write_text;

// A raw HTTP/1 reply (as curl -i prints it): status, content type and body.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

inline Reply parse_reply(const std::string& raw) {
  Reply r;
  auto head_end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, head_end);
  r.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  if (head.size() > 12) r.status = std::stoi(head.substr(9, 3));
  auto ct = head.find("content-type: ");
  if (ct != std::string::npos) r.content_type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  return r;
}

inline std::vector<uint8_t> read_bytes(const fs::path& p) {
  std::string s = read_text(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

using quil_testing::Runtime;

// The independent signer: RSA keys and PKCS#1 v1.5 SHA-256 signatures over
// SHA-256(data) || sign_time (u64 big-endian), made by python's cryptography.
inline constexpr const char* kSignerScript = R"PY(
import hashlib, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
cmd = sys.argv[1]
if cmd == "gen":
    k = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    print(k.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                          serialization.NoEncryption()).hex())
elif cmd == "sign":
    k = serialization.load_der_private_key(bytes.fromhex(sys.argv[2]), password=None)
    digest = hashlib.sha256(bytes.fromhex(sys.argv[3])).digest()
    msg = digest + int(sys.argv[4]).to_bytes(8, "big")
    print(k.sign(msg, padding.PKCS1v15(), hashes.SHA256()).hex())
)PY";

inline std::string run_signer(const std::string& args) {
  static TempDir dir;
  static const fs::path script = [] {
    auto p = dir.path() / "signer.py";
    write_text(p, kSignerScript);
    return p;
  }();
  std::string out;
  int st = quil_testing::run(std::string(QUIL_PYTHON) + " " + script.string() + " " + args, &out);
  EXPECT_EQ(st, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct PyKey {
  std::string der_hex;
  crypto::PrivateKey key;
};

inline PyKey python_key() {
  std::string hex = run_signer("gen");
  auto der = quil_base::base::hex_decode(hex).value();
  std::vector<uint8_t> enc = {0, uint8_t(der.size() >> 8), uint8_t(der.size())};
  enc.insert(enc.end(), der.begin(), der.end());
  auto k = crypto::PrivateKey::raw_decode(quil_base::codec::Input(enc));
  EXPECT_TRUE(k.has_value());
  return PyKey{hex, k->first};
}

inline constexpr uint64_t kSignTime = 13350000000000000ull;

inline crypto::Signature python_sign(const PyKey& key, std::span<const uint8_t> data, uint64_t time = kSignTime) {
  std::string sig_hex = run_signer("sign " + key.der_hex + " " + quil_base::base::hex_encode(data) + " " +
                                   std::to_string(time));
  auto bytes = quil_base::base::hex_decode(sig_hex).value();
  auto sb = crypto::SignatureBytes::make(crypto::SignatureBytes::Kind::Rsa1024, bytes).value();
  return crypto::Signature(crypto::SignatureSource::RefIndex(0), 0, time, sb);
}

template <class O>
std::vector<uint8_t> body_hash_bytes(const objects::object_impl::NamedObjectBase<O>& obj) {
  objects::NamedObjectContext ctx(O::obj_type(), 0);
  const quil_base::codec::Purpose p = quil_base::codec::EncodePurpose::Hash;
  size_t n = obj.body->raw_measure_with_context(ctx, p).value();
  std::vector<uint8_t> buf(n);
  EXPECT_TRUE(obj.body->raw_encode_with_context(quil_base::codec::Region(buf), ctx, p).has_value());
  return buf;
}

// Owner and node keys, made once per test program (key generation is the slow part).
struct Keys {
  PyKey owner = python_key();
  PyKey device = python_key();
  PyKey stranger = python_key();
};
inline const Keys& keys() {
  static const Keys k;
  return k;
}

// A consistent bind: the owner lists the node in its hox_list and signed its own body;
// the node names the owner and carries the owner's desc signature.
struct Material {
  objects::People owner;
  objects::Device device;
  crypto::PrivateKey device_key;

  template <class T>
  static std::string hex_of(const T& obj) {
    return quil_base::base::hex_encode(obj.encode_to_vec().value());
  }
  std::string owner_hex() const { return hex_of(owner); }
  std::string device_hex() const { return hex_of(device); }
  std::string sec_hex() const {
    std::vector<uint8_t> buf(device_key.raw_measure().value());
    (void)device_key.raw_encode(quil_base::codec::Region(buf));
    return quil_base::base::hex_encode(buf);
  }
  std::string body_json(int32_t index = 3) const {
    return "{\"owner\":\"" + owner_hex() + "\",\"index\":" + std::to_string(index) + ",\"desc\":\"" + device_hex() +
           "\",\"sec\":\"" + sec_hex() + "\"}";
  }

  // Signs the device desc with `key`, replacing its signatures.
  void sign_device(const PyKey& key) {
    auto bytes = device.desc.raw_hash_encode_bytes().value();
    device.signs = objects::ObjectSigns(std::vector<crypto::Signature>{python_sign(key, bytes)}, std::nullopt);
  }
  void sign_owner_body(const PyKey& key) {
    owner.signs = objects::ObjectSigns(std::nullopt, std::vector<crypto::Signature>{python_sign(key, body_hash_bytes(owner))});
  }
};

inline Material make_material(const std::string& device_name = "node-1") {
  const Keys& k = keys();
  objects::Area area{44, 0, 3, 0};
  objects::PeopleBodyContent pbody;
  objects::People owner = objects::PeopleBuilder(objects::PeopleDescContent{}, pbody)
                              .area(area)
                              .public_key(k.owner.key.public_key())
                              .create_time(13300000000000000ull)
                              .update_time(13300000000000001ull)
                              .build();
  auto owner_id = owner.calculate_id().value();
  objects::UniqueId uid(objects::UniqueId::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  objects::Device device =
      objects::object_impl::device_new(owner_id, uid, {}, {}, {}, k.device.key.public_key(), area, 0)
          .create_time(13300000000000002ull)
          .update_time(13300000000000003ull)
          .build();
  device.body->content.set_name(device_name);
  owner.body->content.hox_list.push_back(objects::object_impl::device_id(device.desc).value());
  Material m{std::move(owner), std::move(device), k.device.key};
  m.sign_owner_body(k.owner);
  m.sign_device(k.owner);
  return m;
}

// One consistent bind, made once per test program; tests copy and spoil it.
inline const Material& base_material() {
  static const Material m = make_material();
  return m;
}

inline int curl(const std::string& args, std::string* out) {
  return quil_testing::run("curl -s -i --max-time 20 " + args, out, true);
}

// One request to `base + path + query` with curl; a body goes through a file in `dir`.
inline Reply curl_request(const fs::path& dir, const std::string& url_base, const std::string& query,
                          const std::string& method, const std::string& path, const std::string& body = {}) {
  std::string args = "--noproxy '*' -X " + method + " ";
  if (!body.empty()) {
    auto file = dir / "body.json";
    write_text(file, body);
    args += "--data-binary @" + sh_quote(file.string()) + " ";
  }
  std::string out;
  curl(args + sh_quote(url_base + path + query), &out);
  return parse_reply(out);
}

}  // namespace bind_test
