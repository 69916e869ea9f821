/*
 * Checks the key agreement against itself and against outside tools. The first test runs both
 * sides in process; the next two pass hex to python3-ecdsa and to the openssl command through
 * run(), and compare the printed answer after strip() has normalised it. They are skipped when the
 * probe for the tool fails. The last two cover rejected input bytes and the wiping of released
 * secrets. Keys are freshly random on each run, so the tests compare relations between values, not
 * fixed vectors.
 */
#include "quil_ecies/ecies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace ecies_test {
using namespace quil_ecies;
namespace {

// The high nibble comes first and leading zeros stay, so byte 0x0A becomes "0a" and N bytes give
// 2N lowercase digits.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) { s += d[c >> 4]; s += d[c & 15]; }
  return s;
}

// Runs a shell command and returns its standard output, or nothing when it exits
// with a failure.
std::optional<std::string> run(const std::string& cmd) {
  // Unique across processes too: test processes of one binary run side by side.
  static int n = 0;
  // The process id separates parallel processes and the counter separates calls within one, as in
  // quil_ecies_tool_<pid>_0 and then _1.
  auto out = std::filesystem::temp_directory_path() /
             ("quil_ecies_tool_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  const int rc = std::system((cmd + " > " + out.string() + " 2>/dev/null").c_str());
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // Removed before the status is looked at, so a failed command leaves no file behind either.
  std::filesystem::remove(out);
  if (rc != 0) return std::nullopt;
  return ss.str();
}

// A probe counts as present when it exits with 0, even if it prints nothing, because run() then
// returns an empty string and not nullopt.
bool have(const std::string& probe) { return run(probe).has_value(); }

// openssl kdf prints uppercase pairs joined by colons, so "0A:FF\n" becomes "0aff", the form hex()
// produces.
std::string strip(std::string s) {
  s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ':' || c == '\n' || c == ' '; }), s.end());
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(std::tolower(c)); });
  return s;
}

TEST(Ecies, BothSidesDeriveTheSameFreshKey) {
  const Keypair receiver = generate_keypair();
  const Keypair e1 = generate_keypair();
  const Keypair e2 = generate_keypair();
  auto sent1 = encapsulate(e1, receiver.public_key);
  auto sent2 = encapsulate(e2, receiver.public_key);
  ASSERT_TRUE(sent1 && sent2);
  // The receiver works from the ephemeral public key and its own secret; the sender's scalar is
  // not passed in.
  auto got1 = decapsulate(e1.public_key, receiver.secret);
  ASSERT_TRUE(got1);
  EXPECT_EQ(sent1->bytes(), got1->bytes());
  EXPECT_NE(sent1->bytes(), sent2->bytes());
  EXPECT_NE(e1.public_key, e2.public_key);
  // Another receiver secret gives another key.
  const Keypair other = generate_keypair();
  auto wrong = decapsulate(e1.public_key, other.secret);
  // A wrong secret is not an error for decapsulate: it succeeds with a different key, so a
  // mismatch shows only when the keys are compared or used.
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->bytes(), sent1->bytes());
}

// python3-ecdsa computes k·Q independently: the shared point is the whole point.
TEST(Ecies, SharedPointMatchesIndependentCurveArithmetic) {
  if (!have(std::string(QUIL_PYTHON) + " -c 'import ecdsa'")) GTEST_SKIP() << "python3-ecdsa missing";
  const Keypair a = generate_keypair();
  const Keypair b = generate_keypair();
  auto s = shared_point(a.secret, b.public_key);
  ASSERT_TRUE(s);
  // argv[1] is the compressed public point and argv[2] the secret scalar in hex. %064x pads each
  // coordinate to 64 digits; without it a coordinate with a leading zero would print short and the
  // comparison would fail now and then. The output is 2 + 64 + 64 = 130 digits.
  const std::string py = std::string(QUIL_PYTHON) +
                         " -c 'import sys,ecdsa; c=ecdsa.SECP256k1; "
                         "q=ecdsa.VerifyingKey.from_string(bytes.fromhex(sys.argv[1]),curve=c).pubkey.point; "
                         "p=q*int(sys.argv[2],16); print(\"04%064x%064x\" % (p.x(), p.y()))' " +
                         hex(b.public_key.compressed()) + " " + hex(a.secret.bytes().bytes());
  auto out = run(py);
  ASSERT_TRUE(out);
  EXPECT_EQ(strip(*out), hex(s->bytes()));
  // Compressed and uncompressed forms of one point agree with the library too.
  auto un = run(std::string(QUIL_PYTHON) +
                " -c 'import sys,ecdsa; print(ecdsa.VerifyingKey.from_string(bytes.fromhex(sys.argv[1]),"
                "curve=ecdsa.SECP256k1).to_string(\"uncompressed\").hex())' " +
                hex(b.public_key.compressed()));
  ASSERT_TRUE(un);
  EXPECT_EQ(strip(*un), hex(b.public_key.uncompressed()));
}

// `openssl kdf` reproduces the derivation over K || S with no salt and empty info.
TEST(Ecies, DerivationMatchesOpensslHkdf) {
  if (!have("openssl version")) GTEST_SKIP() << "openssl missing";
  const Keypair receiver = generate_keypair();
  const Keypair eph = generate_keypair();
  auto key = encapsulate(eph, receiver.public_key);
  ASSERT_TRUE(key);
  // Computed from the receiver's side while key came from the sender's, so the comparison below
  // also relies on x·K and k·Q being the same point.
  auto s = shared_point(receiver.secret, eph.public_key);
  ASSERT_TRUE(s);
  // 65 + 65 bytes make 260 hex digits, laid out as derive_key lays out its input.
  const std::string ikm = hex(eph.public_key.uncompressed()) + hex(s->bytes());
  auto out = run("openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:" + ikm + " HKDF");
  ASSERT_TRUE(out);
  EXPECT_EQ(strip(*out), hex(key->bytes()));
  // The halves in the other order give another key: the order is part of the format.
  const std::string swapped = hex(s->bytes()) + hex(eph.public_key.uncompressed());
  auto other = run("openssl kdf -keylen 48 -kdfopt digest:SHA256 -kdfopt hexkey:" + swapped + " HKDF");
  ASSERT_TRUE(other);
  EXPECT_NE(strip(*other), hex(key->bytes()));
}

TEST(Ecies, RejectsMalformedPointsAndScalars) {
  const Keypair k = generate_keypair();
  std::vector<uint8_t> good(k.public_key.compressed().begin(), k.public_key.compressed().end());
  // The unmodified bytes must parse, so the failures below come from the change made in each case.
  ASSERT_TRUE(PublicKey::parse_compressed(good));

  struct Case { const char* name; std::vector<uint8_t> bytes; };
  std::vector<Case> points;
  // Still 33 bytes long, so it passes the size test and is stopped by the prefix test.
  auto bad_prefix = good; bad_prefix[0] = 0x04;
  points.push_back({"uncompressed prefix", bad_prefix});
  auto short_ = good; short_.pop_back();
  points.push_back({"32 bytes", short_});
  auto long_ = good; long_.push_back(0);
  points.push_back({"34 bytes", long_});
  // x = 5 has no point on secp256k1 (5^3 + 7 = 132 is a non-residue mod p).
  std::vector<uint8_t> off(33, 0); off[0] = 0x02; off[32] = 5;
  points.push_back({"x not on curve", off});
  // x = p is not a field element.
  std::vector<uint8_t> xp = {0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFC, 0x2F};
  points.push_back({"x = p", xp});
  for (const auto& c : points) {
    auto r = PublicKey::parse_compressed(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), EciesError::InvalidPublicKey) << c.name;
  }

  // The group order n and zero are not secrets; n - 1 is.
  std::vector<uint8_t> order = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
                                0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  EXPECT_EQ(SecretKey::from_bytes(order).error(), EciesError::InvalidSecretKey);
  EXPECT_EQ(SecretKey::from_bytes(std::vector<uint8_t>(32, 0)).error(), EciesError::InvalidSecretKey);
  // Refused for its length before the scalar is looked at.
  EXPECT_EQ(SecretKey::from_bytes(std::vector<uint8_t>(31, 1)).error(), EciesError::InvalidSecretKey);
  // The last byte of n is 0x41, so 0x40 gives n - 1 without a borrow, the largest valid scalar.
  auto below = order; below[31] = 0x40;
  EXPECT_TRUE(SecretKey::from_bytes(below));
}

TEST(Ecies, SecretArrayIsZeroedWhenReleased) {
  // The object is built in a raw buffer so that its bytes can still be inspected after the
  // destructor has run.
  alignas(SecretArray<48>) unsigned char storage[sizeof(SecretArray<48>)];
  auto* s = new (storage) SecretArray<48>();
  // A new SecretArray is already all zeros, so without this fill the check would pass even if the
  // destructor did nothing.
  std::fill(s->bytes().begin(), s->bytes().end(), 0xAB);
  s->~SecretArray<48>();
  for (unsigned char c : storage) EXPECT_EQ(c, 0);
}

}  // namespace

}  // namespace ecies_test
