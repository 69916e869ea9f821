#pragma once
// AES-256-CBC on the processor's AES instructions, several messages of one key at a time.
//
// Each message is its own CBC run from the key's fixed initial vector (the session keys'
// rule), so the messages of a batch do not depend on one another. One CBC encryption is
// a chain: each block waits for the block before it, and the AES unit spends most of
// its time waiting on the previous round. Running up to eight messages side by side,
// one block of each per round, keeps the unit busy; every message's bytes are exactly
// those of a CBC encryption of it alone (PKCS#7 padding included). CBC decryption has
// no chain: the blocks of one message are taken eight at a time.
//
// `AesKey` keeps one `AesSchedule` per key (shared by its copies) and uses it for every
// message when the processor has the instructions; these functions are its engine.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quil_base::crypto {

// The expanded AES-256 key: 15 encryption round keys, the initial vector, and the 15
// decryption round keys (the equivalent inverse cipher's).
struct AesSchedule {
  alignas(16) std::array<uint8_t, 16 * 16> enc{};
  alignas(16) std::array<uint8_t, 15 * 16> dec{};
};

// `len` plaintext bytes at `src` become padded_len(len) ciphertext bytes at `out`. `src`
// and `out` are the same bytes or do not overlap; records do not overlap.
struct AesRecord {
  const uint8_t* src = nullptr;
  uint8_t* out = nullptr;
  size_t len = 0;
};

namespace aes_lanes {

// Records taken side by side at most.
inline constexpr size_t kLanes = 8;

// The processor has AES instructions (and this build can use them).
bool available();
// `AesKey` takes this path: available() and not switched off by a `ScopedOff`.
bool in_use();
// While one lives, `AesKey` takes the crypto library's path on every thread (tests set
// the two paths' bytes side by side).
class ScopedOff {
 public:
  ScopedOff();
  ~ScopedOff();
  ScopedOff(const ScopedOff&) = delete;
  ScopedOff& operator=(const ScopedOff&) = delete;
};
// Expands the 48 key bytes (key, then initial vector). Only when available().
void expand(std::span<const uint8_t, 48> key, AesSchedule& out);
// Encrypts every record with its padding, runs of equal length side by side. Only when
// available().
void encrypt(const AesSchedule& s, std::span<const AesRecord> records);
// CBC-decrypts `n` bytes (a non-zero multiple of 16) in place, padding left in place.
// Only when available().
void decrypt(const AesSchedule& s, uint8_t* data, size_t n);
// Zeroes a schedule.
void wipe(AesSchedule& s);

}  // namespace aes_lanes
}  // namespace quil_base::crypto
