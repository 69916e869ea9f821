#include "quil_base/crypto/sha256_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quil_base/crypto/hash.h"

namespace sha256_pair_test {

using quil_base::crypto::HashValue;
using quil_base::crypto::Sha256State;
using Bytes = std::vector<uint8_t>;

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

std::span<const uint8_t> text(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Both paths: the processor's instructions (where it has them) and the portable one.
class Sha256StateTest : public ::testing::TestWithParam<bool> {};

TEST_P(Sha256StateTest, PublishedDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    Sha256State s(GetParam());
    s.update(text(c.input));
    EXPECT_EQ(s.finish().to_string(), c.digest) << "input of " << c.input.size() << " bytes";
  }
  // A million 'a': the published long-message digest, fed in uneven pieces.
  Sha256State s(GetParam());
  const std::string a(4096, 'a');
  const size_t sizes[] = {1, 63, 64, 65, 999, 4096};
  for (size_t left = 1000000, i = 0; left > 0; ++i) {
    const size_t n = std::min(sizes[i % std::size(sizes)], left);
    s.update(text(a).first(n));
    left -= n;
  }
  EXPECT_EQ(s.finish().to_string(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the block and padding boundaries, whole and in pieces, against
// OpenSSL's digest of the same bytes; a finished state starts over.
TEST_P(Sha256StateTest, MatchesOpensslAtEveryBoundary) {
  const Bytes data = noise(4 * 64 + 3, 7);
  Sha256State s(GetParam());
  for (size_t n = 0; n <= data.size(); ++n) {
    const auto part = std::span<const uint8_t>(data).first(n);
    const HashValue want = quil_base::crypto::hash_data(part);
    s.update(part);
    ASSERT_EQ(s.len(), n);
    ASSERT_EQ(s.finish(), want) << n << " bytes whole";
    for (size_t at = 0; at < n; at += 13) s.update(part.subspan(at, std::min<size_t>(13, n - at)));
    ASSERT_EQ(s.finish(), want) << n << " bytes in 13-byte pieces";
  }
}

// The pair: two states at different offsets (each already fed a prefix of its own) take
// the same bytes in pieces of varying size; each ends with the digest of its own whole
// input, and the portable path agrees.
TEST_P(Sha256StateTest, BothStatesFromTheirOwnOffsets) {
  const Bytes shared = noise((size_t(1) << 20) + 37, 11);
  struct Case {
    size_t prefix_a, prefix_b;
    size_t piece;
  };
  const Case cases[] = {
      {0, 0, shared.size()},  // aligned, one call (the download's case: a chunk of whole blocks)
      {0, 0, 4096},           // aligned, many calls
      {0, 64 * 1000, 65536},  // b already holds whole blocks
      {0, 17, 65536},         // b mid-block: the two read from different offsets
      {63, 1, 1000},          // both mid-block, pieces not a multiple of the block
      {5, 5, 1},              // one byte at a time crosses every top-up
  };
  for (const auto& c : cases) {
    const Bytes pre_a = noise(c.prefix_a, 21), pre_b = noise(c.prefix_b, 22);
    Sha256State a(GetParam()), b(GetParam());
    a.update(pre_a);
    b.update(pre_b);
    const size_t limit = c.piece == 1 ? 3000 : shared.size();
    const auto fed = std::span<const uint8_t>(shared).first(limit);
    for (size_t at = 0; at < fed.size(); at += c.piece)
      update_both(a, b, fed.subspan(at, std::min(c.piece, fed.size() - at)));
    Bytes whole_a = pre_a, whole_b = pre_b;
    whole_a.insert(whole_a.end(), fed.begin(), fed.end());
    whole_b.insert(whole_b.end(), fed.begin(), fed.end());
    EXPECT_EQ(a.len(), whole_a.size());
    EXPECT_EQ(a.finish(), quil_base::crypto::hash_data(whole_a)) << "a, prefix " << c.prefix_a << ", piece " << c.piece;
    EXPECT_EQ(b.finish(), quil_base::crypto::hash_data(whole_b)) << "b, prefix " << c.prefix_b << ", piece " << c.piece;
  }
}

// A copied state is a point to go back to: the copy goes on as the original would have.
TEST_P(Sha256StateTest, CopyKeepsThePoint) {
  const Bytes data = noise(1000, 3);
  Sha256State s(GetParam());
  s.update(std::span<const uint8_t>(data).first(100));
  Sha256State kept = s;
  s.update(std::span<const uint8_t>(data).subspan(100, 500));  // bytes that are then given up
  s = kept;
  s.update(std::span<const uint8_t>(data).subspan(100));
  EXPECT_EQ(s.finish(), quil_base::crypto::hash_data(data));
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256StateTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("cpu") : std::string("portable"); });

// The processor's path is taken exactly where the kernel reports the SHA extensions and
// the SSE levels they need (its own reading of cpuid, "sha_ni", "sse4_1", "ssse3" in
// /proc/cpuinfo), and never when the portable path is asked for.
TEST(Sha256StateDispatch, FollowsTheKernelsCpuFlags) {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  while (std::getline(info, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string w; words >> w;) flags.insert(w);
    break;
  }
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const bool has = flags.count("sha_ni") && flags.count("sse4_1") && flags.count("ssse3");
  EXPECT_EQ(Sha256State(true).accelerated(), has);
#endif
  EXPECT_FALSE(Sha256State(false).accelerated());
}

// An independent tool agrees on a file-sized input fed through the pair.
TEST(Sha256PairOracle, Sha256sumAgrees) {
  const Bytes data = noise((size_t(4) << 20) + 5, 99);
  const std::string path = ::testing::TempDir() + "sha256_pair_oracle_" + std::to_string(std::random_device{}()) + ".bin";
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
  Sha256State a, b;
  update_both(a, b, data);
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::remove(path.c_str());
  ASSERT_GE(out.size(), 64u) << "sha256sum gave: " << out;
  EXPECT_EQ(a.finish().to_string(), out.substr(0, 64));
  EXPECT_EQ(b.finish().to_string(), out.substr(0, 64));
}

}  // namespace sha256_pair_test
