#pragma once
// Helpers of the named-object codec tests: a small kind of the tests' own (obj_type
// 300, with blob contents that can be told to write short), key and signature
// fixtures, byte helpers, and the independent SHA-256 (python's hashlib).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/encoding.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_platform/temp_dir.h"

namespace nobj_test {

using Bytes = std::vector<uint8_t>;
namespace codec = quil_base::codec;
namespace objects = quil_base::objects;
namespace crypto = quil_base::crypto;
namespace impl = quil_base::objects::object_impl;
using quil_base::ErrorCode;
using quil_base::log::Level;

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
inline Bytes repeat(uint8_t v, size_t n) { return Bytes(n, v); }

// A real id of the kind, made from a seed's digest.
inline objects::ObjectId oid(uint16_t obj_type, std::string_view seed) {
  return objects::ObjectIdBuilder(obj_type).build(crypto::hash_data(seed).as_slice());
}
inline Bytes bytes_of(const objects::ObjectId& id) { return id.to_vec(); }
inline objects::ChunkId chunk(std::string_view data) {
  return objects::ChunkId::calculate(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
      .value();
}

// Keys are made once per test binary (RSA generation is slow under the sanitizers).
inline const crypto::PublicKey& secp_key(int n = 0) {
  static const std::vector<crypto::PublicKey> keys = [] {
    std::vector<crypto::PublicKey> v;
    for (int i = 0; i < 3; ++i) v.push_back(crypto::PrivateKey::generate_secp256k1().public_key());
    return v;
  }();
  return keys.at(size_t(n));
}
inline const crypto::PublicKey& rsa1024_key() {
  static const crypto::PublicKey key = crypto::PrivateKey::generate_rsa(1024).value().public_key();
  return key;
}
inline Bytes key_bytes(const crypto::PublicKey& k) {
  Bytes b(k.raw_measure().value());
  EXPECT_TRUE(k.raw_encode(b).has_value());
  return b;
}

// A signature record with recognisable bytes (not a real signature: the codec never
// verifies).
inline crypto::Signature sig(uint8_t fill, uint64_t time = 7) {
  return crypto::Signature(crypto::SignatureSource::RefIndex(fill), 0, time,
                           crypto::SignatureBytes::make(crypto::SignatureBytes::Kind::Ecc, Bytes(64, fill)).value());
}

// SHA-256 of the bytes, computed by python's hashlib from their hex text (not by our
// code). Empty when the interpreter is missing.
inline std::optional<std::string> python_sha256(const Bytes& bytes) {
  if (!std::filesystem::exists(QUIL_PYTHON)) return std::nullopt;
  // A folder of its own: test processes of one binary run side by side.
  const auto dir = quil_platform::temp_dir::make_unique_dir(std::filesystem::temp_directory_path(), "nobj_sha");
  if (!dir) return std::nullopt;
  const auto in = *dir / "input.hex";
  {
    std::ofstream f(in);
    f << to_hex(bytes);
  }
  const std::string cmd = std::string(QUIL_PYTHON) +
                          " -c 'import hashlib,sys; print(hashlib.sha256(bytes.fromhex(open(sys.argv[1]).read().strip()"
                          ")).hexdigest())' " + in.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  std::filesystem::remove_all(*dir);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() != 64) return std::nullopt;
  return out;
}

// ---- the tests' own kind: obj_type 300, every holder but a key ----

// Arbitrary bytes, written as they are; decode takes the whole window. `short_write`
// makes the encoder write that many bytes fewer than it measured, as a faulty content
// type would.
struct BlobContent {
  Bytes bytes;
  size_t short_write = 0;

  quil_base::Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return bytes.size(); }
  quil_base::Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const {
    const size_t n = bytes.size() - short_write;
    if (buf.size() < n) return quil_base::err(ErrorCode::OutOfLimit, "blob short buffer");
    std::copy(bytes.begin(), bytes.begin() + ptrdiff_t(n), buf.begin());
    return buf.subspan(n);
  }
  static quil_base::Result<codec::Decoded<BlobContent>> raw_decode(codec::Input buf) {
    return codec::Decoded<BlobContent>{BlobContent{Bytes(buf.begin(), buf.end())}, buf.subspan(buf.size())};
  }
  std::string debug_string() const { return "Blob(" + std::to_string(bytes.size()) + ")"; }
  friend bool operator==(const BlobContent& a, const BlobContent& b) { return a.bytes == b.bytes; }
};
struct BlobDesc : BlobContent {
  static quil_base::Result<codec::Decoded<BlobDesc>> raw_decode(codec::Input buf) {
    return codec::Decoded<BlobDesc>{BlobDesc{{Bytes(buf.begin(), buf.end())}}, buf.subspan(buf.size())};
  }
};

struct TestKind {
  static constexpr uint16_t obj_type() { return 300; }
};

}  // namespace nobj_test

template <>
struct quil_base::objects::object_impl::ObjectBinding<nobj_test::TestKind> {
  using DescContent = nobj_test::BlobDesc;
  using BodyContent = nobj_test::BlobContent;
  static constexpr uint8_t kDescVersion = 3;
  static constexpr uint8_t kDescFormat = 4;
  static constexpr uint8_t kBodyVersion = 5;
  static constexpr uint8_t kBodyFormat = 6;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = std::optional<Area>;
  using AuthorType = std::optional<ObjectId>;
  using PublicKeyType = SubDescNone;
};
template <>
struct quil_base::objects::object_impl::DescContentKind<nobj_test::BlobDesc> {
  using type = nobj_test::TestKind;
};

namespace nobj_test {
using Kind300Desc = impl::NamedObjectDesc<BlobDesc>;
using Kind300Body = impl::ObjectMutBody<BlobContent, TestKind>;
using Kind300Object = impl::NamedObjectBase<TestKind>;

inline BlobDesc blob_desc(Bytes b) { return BlobDesc{{std::move(b)}}; }
inline BlobContent blob(Bytes b, size_t short_write = 0) { return BlobContent{std::move(b), short_write}; }

// The messages of the captured records at a level, in order.
inline std::vector<std::string> messages(const quil_base::log::CaptureSink& sink, Level level) {
  std::vector<std::string> out;
  for (const auto& e : sink.entries())
    if (e.level == level) out.push_back(e.message);
  return out;
}

// The display form of an error without origin.
inline std::string err_text(std::string_view code, std::string_view msg) {
  return "err: (" + std::string(code) + ", " + std::string(msg) + ", None)";
}

}  // namespace nobj_test
