#include "hox_daemon/config/device_config.h"

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "hox_daemon/util/fail.h"
#include "quil_base/base/outside_text.h"
#include "quil_base/log/log.h"

namespace hox_daemon::config {

using quil_base::ErrorCode;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config::device_config";

}  // namespace

namespace config_device_config {
namespace {

quil_base::IoFailure utf8_failure() {
  quil_base::IoFailure f;
  f.kind = quil_base::IoErrorKind::InvalidData;
  f.text = "stream did not contain valid UTF-8";
  return f;
}
}  // namespace
}  // namespace config_device_config

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;  // continuation bytes
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 0x6) n = 1, cp = c & 0x1f;
    else if ((c >> 4) == 0xe) n = 2, cp = c & 0x0f;
    else if ((c >> 3) == 0x1e) n = 3, cp = c & 0x07;
    else return false;
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

std::string toml_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{:04X}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

quil_base::Result<std::string> write_device_config(const std::vector<ServiceConfig>& list) {
  if (list.empty()) return std::string("service = []\n");
  std::string out;
  for (const auto& c : list) {
    for (const std::string* f : {&c.id, &c.name, &c.fid, &c.version}) {
      if (!is_valid_utf8(*f))
        return quil_base::err(ErrorCode::InvalidData, fmt::format("service config text is not valid utf-8! name={}", c.name));
    }
    if (!out.empty()) out += '\n';
    out += "[[service]]\n";
    out += "id = " + toml_quote(c.id) + "\n";
    out += "name = " + toml_quote(c.name) + "\n";
    out += "fid = " + toml_quote(c.fid) + "\n";
    out += "version = " + toml_quote(c.version) + "\n";
    out += std::string("enable = ") + (c.enable ? "true" : "false") + "\n";
    out += "target_state = " + toml_quote(c.target_state.serialized_name()) + "\n";
  }
  return out;
}

quil_base::Result<std::vector<ServiceConfig>> DeviceConfig::parse_text(std::string_view text,
                                                                      const std::filesystem::path& file) {
  // The text may come from a repository: nesting that the reader would recurse through
  // without end is refused before it reaches it.
  auto parsed = quil_base::base::read_toml_text(text, "device-config.toml", file.string());
  if (!parsed) {
    // A short excerpt: the text may be megabytes.
    std::string msg = fmt::format("invalid device-config.toml format! value={}, {}",
                                  quil_base::base::text_excerpt(text), parsed.error().msg());
    QLOG_ERROR("{}", msg);
    quil_base::Error error(ErrorCode::InvalidFormat, msg);
    QLOG_ERROR("load config file error, file={}, err={}", file.string(), error.to_string());
    return std::unexpected(std::move(error));
  }
  const toml::table& root = *parsed;
  for (const auto& [key, value] : root) {
    if (key == "service") {
      const toml::array* list = value.as_array();
      if (!list) return HOX_FAIL(ErrorCode::InvalidFormat, "config invalid service node format");
      return ServiceConfig::load_list(*list);
    }
    QLOG_WARN("unknown device service config node: {}", key.str());
  }
  std::ostringstream doc;
  doc << root;
  return HOX_FAIL(ErrorCode::InvalidFormat, fmt::format("service node not found in config! {}", doc.str()));
}

size_t DeviceConfig::count_entries(std::string_view text) {
  auto root = quil_base::base::read_toml_text(text, "device-config.toml");
  if (!root) return 0;
  const toml::array* list = (*root)["service"].as_array();
  return list ? list->size() : 0;
}

quil_base::Result<std::vector<ServiceConfig>> DeviceConfig::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec))
    return HOX_FAIL(ErrorCode::NotFound, fmt::format("load device config file not found! file={}", file.string()));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  std::string text = buf.str();
  if (!in || in.bad() || !is_valid_utf8(text)) {
    quil_base::Error error = !in || in.bad()
                                 ? quil_base::Error::from_errno(errno)
                                 : quil_base::Error::from_io(config_device_config::utf8_failure());
    QLOG_ERROR("load config file error, file={}, err={}", file.string(), error.to_string());
    return std::unexpected(std::move(error));
  }
  return parse_text(text, file);
}

}  // namespace hox_daemon::config
