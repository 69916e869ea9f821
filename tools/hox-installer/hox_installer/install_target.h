#pragma once
// The install target: which set of configuration files the installer writes.
#include <cstdint>
#include <string_view>

#include "quil_base/base/error.h"

namespace hox_installer {

class InstallTarget {
 public:
  enum class Value : uint8_t { Default = 0, Synology = 1, Wemb = 2, Solo = 3 };
  using enum Value;

  constexpr InstallTarget(Value v) : v_(v) {}  // NOLINT: targets read as their values

  // "default", "synology", "wemb" or "solo", matched exactly (case-sensitive, no
  // trimming). Anything else is InvalidParam "unknown install target: <text>", logged.
  static quil_base::Result<InstallTarget> from_str(std::string_view text);

  constexpr Value value() const { return v_; }
  constexpr uint8_t number() const { return uint8_t(v_); }
  // The text form, as from_str accepts it.
  std::string_view to_string() const;
  // The asset folder: "default" for default and solo, else the target's own.
  std::string_view asset_folder() const;

  friend constexpr bool operator==(const InstallTarget&, const InstallTarget&) = default;

 private:
  Value v_;
};

// What the asset and system-configuration steps receive.
struct InstallSettings {
  InstallTarget target = InstallTarget::Default;
  bool overwrite = false;
};

}  // namespace hox_installer
