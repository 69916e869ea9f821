#include "quil_base/crypto/hash.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "codec_test_util.h"
#include "quil_base/base/encoding.h"
#include "quil_base/log/log.h"

namespace hash_test {

using namespace quil_base;
using quil_base::crypto::HashValue;
using codec_test::Bytes;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

namespace {
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}
HashValue sample() {
  HashValue::Bytes b;
  for (size_t i = 0; i < 32; ++i) b[i] = uint8_t(i * 7 + 1);
  return HashValue(b);
}
}  // namespace

TEST(HashData, KnownDigestsAndStreaming) {
  EXPECT_EQ(crypto::hash_data(std::string_view()).to_string(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::hash_data(std::string_view("abc")).to_string(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const Bytes data = random_bytes(100000, 1);
  const HashValue whole = crypto::hash_data(std::span<const uint8_t>(data));
  crypto::Sha256Hasher h;
  for (size_t off = 0, step = 1; off < data.size(); off += step, step = step * 3 + 1)
    h.update(std::span<const uint8_t>(data).subspan(off, std::min(step, data.size() - off)));
  EXPECT_EQ(h.finish(), whole);
  // After finish the hasher starts over.
  h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(h.finish(), crypto::hash_data(std::string_view("abc")));
  crypto::Sha256Hasher moved = std::move(h);
  EXPECT_EQ(moved.finish(), crypto::hash_data(std::string_view()));
}

// The file digests and counts agree with sha256sum at the read-buffer boundaries.
TEST(HashFile, MatchesSha256sum) {
  codec_test::TempDir dir;
  for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(200000)}) {
    const auto path = dir / ("f" + std::to_string(size));
    codec_test::write_file(path, random_bytes(size, uint32_t(size)));
    auto r = crypto::hash_file(path);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->second, size);
    int st = 0;
    const std::string out = codec_test::run_capture("sha256sum " + path.string(), &st);
    if (st != 0) GTEST_SKIP() << "sha256sum not available";
    EXPECT_EQ(r->first.to_string(), out.substr(0, 64)) << size;
  }
}

TEST(HashFile, OpenAndReadFailures) {
  codec_test::TempDir dir;
  auto missing = crypto::hash_file(dir / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg().rfind("io_error: ", 0), 0u);
  // A folder opens but cannot be read.
  auto folder = crypto::hash_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code(), ErrorCode::UnknownIOError);
}

TEST(HashValue, TextForms) {
  const HashValue h = sample();
  const std::string hex = h.to_string();
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "01080f16");
  EXPECT_EQ(h.debug_string(), "HashValue: " + hex);
  EXPECT_EQ(fmt::format("{}", h), hex);
  EXPECT_EQ(*HashValue::from_str(hex), h);
  std::string upper = hex;
  for (auto& c : upper) c = char(std::toupper(uint8_t(c)));
  EXPECT_EQ(*HashValue::from_str(upper), h);
  // base58 is accepted when parsing.
  EXPECT_EQ(*HashValue::from_str(base::base58_encode(h.as_slice())), h);
  HashValue zero;
  EXPECT_EQ(*HashValue::from_str(std::string(32, '1')), zero);
}

TEST(HashValue, ParseFailures) {
  struct Case {
    std::string text;
    std::string msg_prefix;
    bool logged;
  };
  const Bytes b31(31, 9), b33(33, 9);
  const std::vector<Case> cases = {
      // 64 characters always take the hex path, even when they are valid base58.
      {std::string(64, 'z'), "invalid hash value hex string: " + std::string(64, 'z') + ", ", true},
      {"0OIl", "convert base58 str to hashvalue failed, str=0OIl, ", true},
      {base::base58_encode(b31), "convert base58 str to hashvalue failed, len unmatch: str=", false},
      {base::base58_encode(b33), "convert base58 str to hashvalue failed, len unmatch: str=", false},
      {std::string(500, 'z'), "convert base58 str to hashvalue failed, len unmatch: str=", false},
      {"", "convert base58 str to hashvalue failed, len unmatch: str=", false},
  };
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto r = HashValue::from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat) << c.text;
    EXPECT_EQ(r.error().msg().rfind(c.msg_prefix, 0), 0u) << r.error().msg();
    EXPECT_EQ(cap.capture().count(c.msg_prefix, Level::Error), c.logged ? 1u : 0u) << c.text;
  }
}

TEST(HashValue, SliceAndCodec) {
  for (size_t n : {0, 31, 33}) {
    ScopedCapture cap;
    auto r = HashValue::from_slice(Bytes(n));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    const std::string msg = "HashValue expected bytes of length 32 but it was " + std::to_string(n);
    EXPECT_EQ(r.error().msg(), msg);
    EXPECT_EQ(cap.capture().count(msg, Level::Error), 1u);
  }
  const HashValue h = sample();
  EXPECT_EQ(*HashValue::from_vec(*h.to_vec()), h);

  Bytes forty(40);
  std::copy(h.as_array().begin(), h.as_array().end(), forty.begin());
  auto d = codec::raw_decode<HashValue>(codec::Input(forty));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->first, h);
  EXPECT_EQ(d->second.size(), 8u);
  EXPECT_EQ(d->second.data(), forty.data() + 32);

  auto s = codec::raw_decode<HashValue>(codec::Input(forty).first(31));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(s.error().msg(), "not enough buffer for decode HashValue, except=32, got=31");
  Bytes out(31);
  auto e = codec::raw_encode(h, codec::Region(out));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for encode HashValue, except=32, got=31");
  EXPECT_EQ(*codec::raw_measure(h, codec::EncodePurpose::Hash), 32u);
}

TEST(HashValue, OrdersByteWise) {
  HashValue::Bytes a{}, b{};
  a[0] = 0x01;
  b[31] = 0xFF;
  EXPECT_LT(HashValue(b), HashValue(a));
  a[0] = 0x80;
  b[0] = 0x7F;
  EXPECT_LT(HashValue(b), HashValue(a));
}

}  // namespace hash_test
