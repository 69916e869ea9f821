#include "quil_base/base/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "codec_test_util.h"

namespace encoding_test {

using namespace quil_base::base;
using codec_test::Bytes;

namespace {
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
// Random byte strings, a good share with leading zero bytes.
std::vector<Bytes> samples() {
  std::mt19937 rng(99);
  std::vector<Bytes> out{{}, {0}, {0, 0}, {0, 0, 1}, {1}, {0xFF}, Bytes(32, 0xFF), Bytes(32, 0)};
  for (int i = 0; i < 300; ++i) {
    Bytes b(rng() % 40);
    for (auto& x : b) x = uint8_t(rng());
    for (size_t z = 0, nz = rng() % 4 == 0 ? rng() % 4 : 0; z < nz && z < b.size(); ++z) b[z] = 0;
    out.push_back(b);
  }
  return out;
}
}  // namespace

TEST(Hex, EncodeIsLowerCaseAndDecodeReportsFaults) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0x9F, 0xFF}), "00ab9fff");
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(*hex_decode("00aB9fFF"), (Bytes{0x00, 0xAB, 0x9F, 0xFF}));
  struct Case {
    const char* text;
    HexError error;
    const char* description;
  };
  const Case cases[] = {
      {"abc", {HexErrorKind::OddLength}, "Odd number of digits"},
      {"0g", {HexErrorKind::InvalidCharacter, 'g', 1}, "Invalid character 'g' at position 1"},
      {"00 1", {HexErrorKind::InvalidCharacter, ' ', 2}, "Invalid character ' ' at position 2"},
      {"00 01", {HexErrorKind::OddLength}, "Odd number of digits"},
      {"0001-2", {HexErrorKind::InvalidCharacter, '-', 4}, "Invalid character '-' at position 4"},
      // A byte is shown as the character of that code: controls escaped, others in UTF-8.
      {"\x7f" "0", {HexErrorKind::InvalidCharacter, '\x7f', 0}, "Invalid character '\\u{7f}' at position 0"},
      {"0\n", {HexErrorKind::InvalidCharacter, '\n', 1}, "Invalid character '\\n' at position 1"},
      {"0'", {HexErrorKind::InvalidCharacter, '\'', 1}, "Invalid character '\\'' at position 1"},
      {"0\"", {HexErrorKind::InvalidCharacter, '"', 1}, "Invalid character '\"' at position 1"},
      {"\x85" "0", {HexErrorKind::InvalidCharacter, '\x85', 0}, "Invalid character '\\u{85}' at position 0"},
      {"\xff" "0", {HexErrorKind::InvalidCharacter, '\xff', 0}, "Invalid character '\xc3\xbf' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(r.error().to_string(), c.description);
  }
  Bytes out(3);
  auto r = hex_decode_into("0102", out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HexErrorKind::InvalidLength);
  EXPECT_EQ(r.error().to_string(), "Invalid string length");
}

TEST(Base58, KnownFormsAndFaults) {
  EXPECT_EQ(base58_encode(Bytes{}), "");
  EXPECT_EQ(base58_encode(Bytes{0}), "1");
  EXPECT_EQ(base58_encode(Bytes{0, 0, 57}), "11z");
  EXPECT_EQ(base58_encode(Bytes{58}), "21");
  EXPECT_EQ(*base58_decode("11z"), (Bytes{0, 0, 57}));
  EXPECT_EQ(*base58_decode(""), Bytes{});
  struct Case {
    const char* text;
    Base58Error error;
    const char* description;
  };
  const Case cases[] = {
      {"abc0", {Base58ErrorKind::InvalidCharacter, '0', 3}, "invalid base58 character '0' at byte 3"},
      {"O", {Base58ErrorKind::InvalidCharacter, 'O', 0}, "invalid base58 character 'O' at byte 0"},
      {"1I", {Base58ErrorKind::InvalidCharacter, 'I', 1}, "invalid base58 character 'I' at byte 1"},
      {"l", {Base58ErrorKind::InvalidCharacter, 'l', 0}, "invalid base58 character 'l' at byte 0"},
      {"a b", {Base58ErrorKind::InvalidCharacter, ' ', 1}, "invalid base58 character ' ' at byte 1"},
  };
  for (const auto& c : cases) {
    auto r = base58_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(r.error().to_string(), c.description);
  }
  // A value longer than the limit is refused; the limit counts leading zero bytes too.
  const std::string t33 = base58_encode(Bytes(33, 0xFF));
  EXPECT_TRUE(base58_decode(t33, 33).has_value());
  auto big = base58_decode(t33, 32);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind, Base58ErrorKind::TooLong);
  EXPECT_EQ(big.error().to_string(), "decoded value would exceed 32 bytes");
  EXPECT_FALSE(base58_decode(std::string(33, '1'), 32).has_value());
  EXPECT_TRUE(base58_decode(std::string(32, '1'), 32).has_value());
}

TEST(Base36, KnownFormsAndFaults) {
  EXPECT_EQ(base36_encode(Bytes{}), "");
  EXPECT_EQ(base36_encode(Bytes{0}), "0");
  EXPECT_EQ(base36_encode(Bytes{0, 35}), "0z");
  EXPECT_EQ(base36_encode(Bytes{1, 0}), "74");
  EXPECT_EQ(*base36_decode("0Z"), (Bytes{0, 35}));
  EXPECT_EQ(*base36_decode("74"), (Bytes{1, 0}));
  for (const char* bad : {"-1", "a.b", "z z", "\xc3\xa9"}) {
    auto r = base36_decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Failed to decode the given data");
  }
}

// Both forms agree with independent implementations: Debian's python3-base58 package
// and python's own base-36 integer parsing.
TEST(BaseN, AgreesWithPython) {
  if (!codec_test::have_python()) GTEST_SKIP() << "no " << QUIL_PYTHON;
  const auto inputs = samples();
  codec_test::TempDir dir;
  std::string hexes;
  for (const auto& b : inputs) hexes += (b.empty() ? "-" : codec_test::to_hex(b)) + "\n";
  codec_test::write_file(dir / "in.txt", Bytes(hexes.begin(), hexes.end()));
  const std::string script =
      "import sys, base58\n"
      "digits = '0123456789abcdefghijklmnopqrstuvwxyz'\n"
      "def b36(b):\n"
      "    zeros = len(b) - len(b.lstrip(b'\\0'))\n"
      "    n = int.from_bytes(b, 'big'); s = ''\n"
      "    while n: n, r = divmod(n, 36); s = digits[r] + s\n"
      "    return '0' * zeros + s\n"
      "for l in open(sys.argv[1]):\n"
      "    l = l.strip(); b = b'' if l == '-' else bytes.fromhex(l)\n"
      "    t36 = b36(b)\n"
      "    assert t36 == '' or int(t36, 36) == int.from_bytes(b, 'big')\n"
      "    print(base58.b58encode(b).decode() or '-', t36 or '-')\n";
  codec_test::write_file(dir / "check.py", Bytes(script.begin(), script.end()));
  int st = 0;
  const auto out = lines_of(codec_test::run_capture(
      std::string(QUIL_PYTHON) + " " + (dir / "check.py").string() + " " + (dir / "in.txt").string(), &st));
  if (st != 0) GTEST_SKIP() << "python3-base58 not usable";
  ASSERT_EQ(out.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto sp = out[i].find(' ');
    std::string t58 = out[i].substr(0, sp), t36 = out[i].substr(sp + 1);
    if (t58 == "-") t58.clear();
    if (t36 == "-") t36.clear();
    EXPECT_EQ(base58_encode(inputs[i]), t58) << i;
    EXPECT_EQ(base36_encode(inputs[i]), t36) << i;
    EXPECT_EQ(*base58_decode(t58), inputs[i]) << t58;
    EXPECT_EQ(*base36_decode(t36), inputs[i]) << t36;
  }
}

}  // namespace encoding_test
