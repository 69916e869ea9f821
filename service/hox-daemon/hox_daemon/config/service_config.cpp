#include "hox_daemon/config/service_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "hox_daemon/util/fail.h"
#include "quil_base/log/log.h"
#include "quil_util/util/toml_helper.h"

namespace hox_daemon::config {

using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config::service_config";

}  // namespace

namespace config_service_config {
namespace {

std::string toml_text(const toml::node& node) { return quil_util::util::TomlHelper::toml_text(node); }

// A string field: the value, or the empty text when it is not a string (logged).
std::string string_field(const toml::node& value, std::string_view what) {
  if (const auto* s = value.as_string()) return s->get();
  QLOG_ERROR("invalid service {} field type: {}", what, toml_text(value));
  return {};
}
}  // namespace
}  // namespace config_service_config

quil_base::Result<ServiceState> ServiceState::from_str(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "stop") return ServiceState(Stop);
  if (lower == "run") return ServiceState(Run);
  return HOX_FAIL(ErrorCode::NotSupport, fmt::format("unknown service state: {}", text));
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

quil_base::Result<void> ServiceConfig::check_paths() const {
  if (!is_plain_component(name))
    return HOX_FAIL(ErrorCode::InvalidFormat, fmt::format("invalid service name! name={}", name));
  std::string_view f = fid;
  size_t slash = f.find('/');
  std::string_view head = f.substr(0, slash);
  // The fid's first part names the package's folder under the service folder and the rest is a path in
  // the repository, so every part must be a plain name; what the id means is each repository's business.
  if (!is_plain_component(head))
    return HOX_FAIL(ErrorCode::InvalidFormat, fmt::format("invalid service fid! name={}, fid={}", name, fid));
  if (slash != std::string_view::npos) {
    std::string_view inner = f.substr(slash + 1);
    bool ok = !inner.empty();
    while (ok && !inner.empty()) {
      size_t next = inner.find('/');
      ok = is_plain_component(inner.substr(0, next));
      inner = next == std::string_view::npos ? std::string_view() : inner.substr(next + 1);
      if (next != std::string_view::npos && inner.empty()) ok = false;
    }
    if (!ok) return HOX_FAIL(ErrorCode::InvalidFormat, fmt::format("invalid service fid! name={}, fid={}", name, fid));
  }
  return {};
}

quil_base::Result<ServiceConfig> ServiceConfig::load(const toml::table& table) {
  ServiceConfig c;
  for (const auto& [key, value] : table) {
    if (key == "id") {
      c.id = config_service_config::string_field(value, "id");
    } else if (key == "name") {
      c.name = config_service_config::string_field(value, "name");
    } else if (key == "fid") {
      c.fid = config_service_config::string_field(value, "fid");
    } else if (key == "version") {
      c.version = config_service_config::string_field(value, "version");
    } else if (key == "enable") {
      if (const auto* b = value.as_boolean()) {
        c.enable = b->get();
      } else {
        QLOG_ERROR("invalid service enable field type: {}", config_service_config::toml_text(value));
        c.enable = false;
      }
    } else if (key == "target_state") {
      std::string text = "stop";
      if (const auto* s = value.as_string())
        text = s->get();
      else
        QLOG_ERROR("invalid service target_state field type: {}", config_service_config::toml_text(value));
      auto st = ServiceState::from_str(text);
      c.target_state = st ? *st : ServiceState::Stop;
    }
  }
  if (c.name.empty() || c.fid.empty())
    return HOX_FAIL(ErrorCode::InvalidFormat,
                       fmt::format("load service config failed! name or fid not specified! {}", c.debug_string()));
  QUIL_TRY_VOID(c.check_paths());
  return c;
}

std::vector<ServiceConfig> ServiceConfig::load_list(const toml::array& list) {
  std::vector<ServiceConfig> out;
  for (const toml::node& element : list) {
    const toml::table* t = element.as_table();
    if (!t) {
      QLOG_ERROR("service block is not object: {}", config_service_config::toml_text(element));
      continue;
    }
    if (auto c = load(*t)) out.push_back(std::move(*c));
  }
  return out;
}

std::string ServiceConfig::debug_string() const {
  return fmt::format(
      "ServiceConfig {{ id: \"{}\", name: \"{}\", fid: \"{}\", version: \"{}\", enable: {}, target_state: {} }}", id, name,
      fid, version, enable, target_state.serialized_name());
}

}  // namespace hox_daemon::config
