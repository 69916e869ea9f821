#pragma once
// The bind service's access token: a short random text made once, kept in
// {root}/data/hox-control/access-token (mode 0600, no line end) and reused by every
// later start. Its value never goes into a log line. Log target hox_control::access_token.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace hox_control::access_token {

inline constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr size_t kTokenLen = 12;

// {root}/data/hox-control/access-token; the folder is made (mode 0700) when missing.
std::filesystem::path token_file();

// The file's whole content when it reads as UTF-8 text; otherwise a new token of `len`
// characters, written over the file through a temporary file and a rename. Never fails.
std::string load_or_create(const std::filesystem::path& file, size_t len);

// Draws 32-bit numbers; the default is the operating system's secure random source.
using Random32 = std::function<uint32_t()>;
uint32_t secure_random_u32();

// n characters chosen uniformly from kAlphabet by rejection: numbers of 62 * 2^26 or
// more are redrawn, the top 6 bits of the others index the alphabet.
std::string generate(size_t n, const Random32& random = secure_random_u32);

// Equality of two secrets in time that depends only on their lengths.
bool secret_equals(std::string_view a, std::string_view b);

}  // namespace hox_control::access_token
