#include "quil_meta_lib/meta_target.h"

#include <cstdlib>

#include <fmt/format.h>

#include "quil_base/base/channel.h"

namespace quil_meta_lib {
namespace {

using quil_base::ErrorCode;

}  // namespace

namespace meta_lib_meta_target {
namespace {

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The configured address of the Dev and Test services: QUIL_META_URL when it is set
// and not empty, else the built-in one.
quil_base::Result<std::string> configured_url(std::string_view builtin) {
  const char* env = std::getenv(std::string(kMetaUrlEnv).c_str());
  if (!env || !*env) return std::string(builtin);
  auto parsed = quil_base::base::Url::parse(env);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    return quil_base::err(ErrorCode::InvalidParam,
                          fmt::format("{} is not an absolute http or https URL", kMetaUrlEnv));
  }
  return strip_trailing_slashes(parsed->as_str());
}

}  // namespace
}  // namespace meta_lib_meta_target

MetaMinerTarget MetaMinerTarget::default_target() {
  using quil_base::base::ReleaseChannel;
  switch (quil_base::base::channel::get_channel().value()) {
    case ReleaseChannel::Nightly: return MetaMinerTarget(Dev{});
    case ReleaseChannel::Beta: return MetaMinerTarget(Test{});
    case ReleaseChannel::Stable: return MetaMinerTarget(Formal{});
  }
  return MetaMinerTarget(Test{});
}

quil_base::Result<std::string> MetaMinerTarget::service_url() const {
  struct Visit {
    quil_base::Result<std::string> operator()(const Dev&) const { return meta_lib_meta_target::configured_url(kDevMetaServiceUrl); }
    quil_base::Result<std::string> operator()(const Test&) const { return meta_lib_meta_target::configured_url(kTestMetaServiceUrl); }
    quil_base::Result<std::string> operator()(const Formal&) const {
      return quil_base::err(ErrorCode::NotImplement, "not implemented");
    }
    quil_base::Result<std::string> operator()(const Custom& c) const { return meta_lib_meta_target::strip_trailing_slashes(c.meta.as_str()); }
  };
  return std::visit(Visit{}, v_);
}

std::string MetaMinerTarget::to_string() const {
  struct Visit {
    std::string operator()(const Dev&) const { return "dev"; }
    std::string operator()(const Test&) const { return "test"; }
    std::string operator()(const Formal&) const { return "formal"; }
    std::string operator()(const Custom& c) const {
      return fmt::format("meta: {}, spv: {}", c.meta.as_str(), c.spv.as_str());
    }
  };
  return std::visit(Visit{}, v_);
}

}  // namespace quil_meta_lib
