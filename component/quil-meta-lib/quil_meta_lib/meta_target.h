#pragma once
// Which meta service to talk to (`MetaMinerTarget`) and its base URL.
//
// The development and test services are reached over plain http on port 1423. Their
// address is a setting: the environment variable QUIL_META_URL, read when the URL is
// asked for, overrides the built-in address of both, so users and tests point the
// client at a service of their own. The production target has no address in this
// build and always fails with NotImplement "not implemented".
#include <string>
#include <string_view>
#include <variant>

#include "quil_base/base/error.h"
#include "quil_base/base/url.h"

namespace quil_meta_lib {

inline constexpr std::string_view kMetaUrlEnv = "QUIL_META_URL";
inline constexpr std::string_view kDevMetaServiceUrl = "http://dev.meta.localhost:1423";
inline constexpr std::string_view kTestMetaServiceUrl = "http://test.meta.localhost:1423";

class MetaMinerTarget {
 public:
  struct Dev {};
  struct Test {};
  struct Formal {};
  // A service of the caller's choosing; only `meta` is ever sent to, `spv` is carried.
  struct Custom {
    quil_base::base::Url meta;
    quil_base::base::Url spv;
  };
  using Value = std::variant<Dev, Test, Formal, Custom>;

  MetaMinerTarget(Value v) : v_(std::move(v)) {}  // NOLINT: targets read as their variants

  // The target of the process's release channel: nightly Dev, beta Test, stable Formal.
  static MetaMinerTarget default_target();

  const Value& value() const { return v_; }

  // The base URL text, without a trailing "/": the built-in (or QUIL_META_URL) address
  // for Dev and Test, the meta URL with every trailing "/" removed for Custom. Formal,
  // and a QUIL_META_URL that is not an absolute http(s) URL, fail.
  quil_base::Result<std::string> service_url() const;

  // "dev", "test", "formal", or "meta: {meta}, spv: {spv}".
  std::string to_string() const;

 private:
  Value v_;
};

}  // namespace quil_meta_lib
