#pragma once
// Overwriting secret material with zeros in a way the compiler may not drop.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quil_ecies {

// Zeroes `len` bytes at `p`; never optimised away.
void secure_zero(void* p, size_t len) noexcept;

// A fixed-size byte array that is zeroed when it is released. Copies are zeroed on
// their own release too.
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  ~SecretArray() { secure_zero(bytes_.data(), N); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::array<uint8_t, N>& bytes() { return bytes_; }
  const std::array<uint8_t, N>& bytes() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

}  // namespace quil_ecies
