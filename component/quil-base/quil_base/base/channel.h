#pragma once
// The release channel the process runs on (from QUIL_CHANNEL), the version text and the
// target text. Each is computed once, on first use, and kept until exit.
#include <cstdint>
#include <string>
#include <string_view>

namespace quil_base::base {

class ReleaseChannel {
 public:
  enum class Value : uint8_t { Nightly = 0, Beta = 1, Stable = 2 };
  using enum Value;

  constexpr ReleaseChannel() = default;
  constexpr ReleaseChannel(Value v) : v_(v) {}  // NOLINT: channels read as their values

  // "nightly", "beta" or "stable" exactly (case-sensitive, no trimming); any other
  // text logs a warning and gives Nightly.
  static ReleaseChannel from_str(std::string_view text);

  constexpr Value value() const { return v_; }
  // The channel number: 0, 1 or 2.
  constexpr uint8_t number() const { return uint8_t(v_); }
  // "nightly", "beta" or "stable".
  std::string_view to_string() const;

  friend constexpr bool operator==(const ReleaseChannel&, const ReleaseChannel&) = default;

 private:
  Value v_ = Value::Nightly;
};

namespace channel {

// The process channel: QUIL_CHANNEL when it is set and valid text, else "beta"; an
// unknown name gives Nightly. Read once; later changes of the variable are ignored.
ReleaseChannel get_channel();
// "1.1.{channel number}.33-{channel text} (23-05-15)", e.g. "1.1.1.33-beta (23-05-15)".
const std::string& get_version();
// The platform the build targets: "x86_64-unknown-linux-gnu" on Linux x86-64.
std::string_view get_target();

// The version text a channel has.
std::string version_for(ReleaseChannel c);

namespace detail {
// Forgets the channel read so far, so the next get_channel reads the variable again.
// Texts handed out earlier stay valid. For tests only.
void reset_for_tests();
}  // namespace detail

}  // namespace channel
}  // namespace quil_base::base
