#pragma once
// Text encodings of byte strings: hex, base58 (bitcoin alphabet) and base36.
// Each is written here once; ids, hashes and keys all go through these.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quil_base::base {

// ---- hex ----

enum class HexErrorKind : uint8_t { InvalidCharacter, OddLength, InvalidLength };

// Why a hex text did not decode; `to_string()` is the description the error
// records carry after "hex error: ".
struct HexError {
  HexErrorKind kind;
  char ch = 0;       // InvalidCharacter: the character
  size_t index = 0;  // InvalidCharacter: its byte position
  std::string to_string() const;
  friend bool operator==(const HexError&, const HexError&) = default;
};

// Lower-case hex, two digits a byte, high nibble first.
std::string hex_encode(std::span<const uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts 0-9, a-f and A-F. An odd number of digits is OddLength, checked before
// the characters.
std::expected<std::vector<uint8_t>, HexError> hex_decode(std::string_view text);
// Decodes into `out`, whose size must be exactly half the text's length
// (InvalidLength otherwise). `out` is unspecified after a failure.
std::expected<void, HexError> hex_decode_into(std::string_view text, std::span<uint8_t> out);

// ---- base58 ----

inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

enum class Base58ErrorKind : uint8_t { InvalidCharacter, TooLong };

struct Base58Error {
  Base58ErrorKind kind;
  char ch = 0;         // InvalidCharacter: the character (first byte of it when not ASCII)
  size_t index = 0;    // InvalidCharacter: its byte position
  size_t max_len = 0;  // TooLong: the most bytes the value could have had
  // "invalid base58 character 'x' at byte 3" / "decoded value would exceed 132 bytes"
  std::string to_string() const;
  friend bool operator==(const Base58Error&, const Base58Error&) = default;
};

// The bytes as one big-endian number in the bitcoin alphabet; each leading zero byte
// is one '1'.
std::string base58_encode(std::span<const uint8_t> bytes);
// The inverse of base58_encode (case-sensitive). A value that needs more than
// `max_len` bytes fails with TooLong.
std::expected<std::vector<uint8_t>, Base58Error> base58_decode(std::string_view text,
                                                               size_t max_len = SIZE_MAX);

// ---- base36 ----

inline constexpr std::string_view kBase36Alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// The single reason the base36 decoder gives.
inline constexpr std::string_view kBase36DecodeError = "Failed to decode the given data";

// The bytes as one big-endian number in lower-case base36 digits, most significant
// first; each leading zero byte is one '0'.
std::string base36_encode(std::span<const uint8_t> bytes);
// The inverse of base36_encode. ASCII letters of either case are accepted; any other
// character fails (the error is kBase36DecodeError).
std::expected<std::vector<uint8_t>, std::string_view> base36_decode(std::string_view text);

}  // namespace quil_base::base
