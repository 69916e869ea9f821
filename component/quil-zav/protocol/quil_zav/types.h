#pragma once
// The transport's small id types: `TempSeq` (sequence of packages and sessions) and
// `IncreaseId` (ids of stream sessions and packages). Both travel as u32 big-endian.
#include <compare>
#include <cstdint>
#include <string>

namespace quil_zav {

struct TempSeq {
  uint32_t value = 0;

  constexpr TempSeq() = default;
  constexpr explicit TempSeq(uint32_t v) : value(v) {}
  // "TempSeq(7)"; the texts of the transport print sequences only this way.
  std::string debug_string() const { return "TempSeq(" + std::to_string(value) + ")"; }
  friend constexpr auto operator<=>(const TempSeq&, const TempSeq&) = default;
};

struct IncreaseId {
  uint32_t value = 0;

  constexpr IncreaseId() = default;
  constexpr explicit IncreaseId(uint32_t v) : value(v) {}
  // Plain decimal.
  std::string to_string() const { return std::to_string(value); }
  // "IncreaseId(7)".
  std::string debug_string() const { return "IncreaseId(" + std::to_string(value) + ")"; }
  friend constexpr auto operator<=>(const IncreaseId&, const IncreaseId&) = default;
};

}  // namespace quil_zav
