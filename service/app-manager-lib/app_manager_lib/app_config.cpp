/*
 * Reads the application manager's configuration from TOML, writes it back as TOML, and falls back
 * to defaults when a file can't be used. load picks the path and load_from calls read_file, which
 * hands the file's bytes to from_toml; that passes the two top-level tables to read_config and
 * read_app. The first failure in any reader stops the reading and travels up as text, until
 * read_file turns it into an InvalidFormat error and load_from logs it. The readers fill a local
 * object that is returned only on success, so callers never see a half-read configuration.
 */
#include "app_manager_lib/app_config.h"

#include <algorithm>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/outside_text.h"
#include "quil_base/log/log.h"
#include "quil_platform/mapped_file.h"
#include "quil_util/util/path_util.h"

namespace app_manager_lib::app_config {

namespace {

// The tests expect this text as the target of the entries logged while loading.
constexpr std::string_view kLogTarget = "app_manager_lib::app_config";
// The configuration is a small text file; anything larger is not one.
constexpr uint64_t kMaxFileSize = 16 * 1024 * 1024;

using Fail = std::unexpected<std::string>;

std::string_view type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "value";
  }
}

// With `sandbox = 1` under [config] the text is "invalid type: integer, expected a string for key
// `config.sandbox`".
Fail wrong_type(const toml::node& n, std::string_view expected, std::string_view key) {
  return Fail(fmt::format("invalid type: {}, expected {} for key `{}`", type_name(n), expected, key));
}

// The returned view points into the node's own string, so it must not outlive the parsed document.
// The callers here convert or copy it before from_toml returns.
std::expected<std::string_view, std::string> string_of(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return std::string_view(s->get());
  return wrong_type(n, "a string", key);
}

// A text refused by its parser.
Fail refused(std::string_view text, const quil_base::Error& e) {
  return Fail(fmt::format("invalid string value: {}, {}", text, e.to_string()));
}

// Shared by the include and exclude items and the keys of [app.sandbox], so all three accept the
// same id texts.
std::expected<DecAppId, std::string> app_id_of(std::string_view text) {
  auto id = DecAppId::from_str(text);
  if (!id) return refused(text, id.error());
  return *id;
}

// Serves both config.sandbox and each value in [app.sandbox]. The key is used only in the
// wrong-type message; a text refused by the mode parser has already been logged there.
std::expected<def::SandBoxMode, std::string> sandbox_of(const toml::node& n, std::string_view key) {
  auto s = string_of(n, key);
  if (!s) return Fail(std::move(s.error()));
  auto m = def::sandbox_mode_from_str(*s);
  if (!m) return refused(*s, m.error());
  return *m;
}

// One bad item fails the whole list, and an empty array gives an empty vector. Items are reported
// under the list's key, without their position.
std::expected<std::vector<DecAppId>, std::string> id_list_of(const toml::node& n, std::string_view key) {
  const auto* arr = n.as_array();
  if (!arr) return wrong_type(n, "a sequence", key);
  std::vector<DecAppId> out;
  for (const auto& item : *arr) {
    auto s = string_of(item, key);
    if (!s) return Fail(std::move(s.error()));
    auto id = app_id_of(*s);
    if (!id) return Fail(std::move(id.error()));
    out.push_back(*id);
  }
  return out;
}

// Writes only the keys that are present, so an absent key leaves the default already held in out.
// On failure out may be partly changed, and the caller must drop it.
std::expected<void, std::string> read_config(const toml::node& n, ManagerConfig& out) {
  const auto* t = n.as_table();
  if (!t) return wrong_type(n, "struct ManagerConfig", "config");
  if (const auto* v = t->get("sandbox")) {
    auto m = sandbox_of(*v, "config.sandbox");
    if (!m) return Fail(std::move(m.error()));
    out.sandbox = *m;
  }
  if (const auto* v = t->get("repo_mode")) {
    auto s = string_of(*v, "config.repo_mode");
    if (!s) return Fail(std::move(s.error()));
    auto m = def::repo_mode_from_str(*s);
    if (!m) return refused(*s, m.error());
    out.repo_mode = *m;
  }
  return {};
}

// Follows the same contract as read_config: absent keys keep their defaults, and out is not to be
// used after a failure.
std::expected<void, std::string> read_app(const toml::node& n, AppConfig& out) {
  const auto* t = n.as_table();
  if (!t) return wrong_type(n, "struct AppConfig", "app");
  if (const auto* v = t->get("include")) {
    auto l = id_list_of(*v, "app.include");
    if (!l) return Fail(std::move(l.error()));
    out.include = std::move(*l);
  }
  if (const auto* v = t->get("exclude")) {
    auto l = id_list_of(*v, "app.exclude");
    if (!l) return Fail(std::move(l.error()));
    out.exclude = std::move(*l);
  }
  if (const auto* v = t->get("source")) {
    auto s = string_of(*v, "app.source");
    if (!s) return Fail(std::move(s.error()));
    auto src = def::app_source_from_str(*s);
    // app_source_from_str gives no error of its own, so the message is made here. A new source
    // variant has to be added to this list as well.
    if (!src) return Fail(fmt::format("unknown variant `{}`, expected one of `all`, `system`, `user`", *s));
    out.source = *src;
  }
  if (const auto* v = t->get("sandbox")) {
    const auto* st = v->as_table();
    if (!st) return wrong_type(*v, "a map", "app.sandbox");
    // The table keeps its keys sorted; file order decides which of two keys naming one
    // application (its base58 and base36 texts) wins.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    // The entries point at keys and nodes owned by the table, so sorting them leaves the document
    // itself untouched.
    for (const auto& [k, node] : *st) entries.emplace_back(&k, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      // The column matters for an inline table, where several keys share one line.
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    for (const auto& [k, node] : entries) {
      auto id = app_id_of(k->str());
      if (!id) return Fail(std::move(id.error()));
      auto m = sandbox_of(*node, "app.sandbox");
      if (!m) return Fail(std::move(m.error()));
      // Assigning over an existing entry is what makes the later key win; emplace would keep the
      // first. If a base36 key says "docker" and the base58 key of the same id follows with "no",
      // the map ends with one entry, No.
      out.sandbox.insert_or_assign(*id, *m);
    }
  }
  return {};
}

quil_base::Result<AppManagerConfig> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  // An error while querying the path is reported as NotFound too, not only a missing file. A
  // directory passes this check and fails in the read below.
  if (ec || !std::filesystem::exists(st)) return quil_base::err(quil_base::ErrorCode::NotFound);
  auto bytes = quil_platform::read_file_limited(path, kMaxFileSize);
  if (!bytes) return std::unexpected(quil_base::Error::from_error_code(bytes.error()));
  auto cfg = AppManagerConfig::from_toml(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!cfg) {
    std::string msg = "parse app manager config err " + cfg.error();
    // load_from logs the returned error again, so a malformed file leaves at least two error
    // entries: this one, then the "use default" line.
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }
  return *cfg;
}

// A TOML basic string.
std::string toml_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (uint8_t(c) < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", unsigned(uint8_t(c)));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The separator goes before each item but the first, so no ids give "[]".
std::string id_array(const std::vector<DecAppId>& ids) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += toml_quoted(ids[i].to_string());
  }
  return s + "]";
}

}  // namespace

std::expected<AppManagerConfig, std::string> AppManagerConfig::from_toml(std::string_view text) {
  auto parsed = quil_base::base::read_toml_text(text, "app-manager.toml");
  if (!parsed) return Fail(parsed.error().msg());
  const toml::table& doc = *parsed;
  // Starts with the defaults, so empty text, or a document with neither table, yields the default
  // configuration.
  AppManagerConfig cfg;
  if (const auto* n = doc.get("config")) {
    auto r = read_config(*n, cfg.config);
    if (!r) return Fail(std::move(r.error()));
  }
  if (const auto* n = doc.get("app")) {
    auto r = read_app(*n, cfg.app);
    if (!r) return Fail(std::move(r.error()));
  }
  return cfg;
}

// Both lists and the [app.sandbox] header are written even when empty. The sandbox lines follow
// the unordered_map's iteration order, so equal configurations need not give identical text.
std::string AppManagerConfig::to_toml() const {
  std::string s = "[config]\n";
  s += fmt::format("sandbox = {}\nrepo_mode = {}\n\n", toml_quoted(def::to_str(config.sandbox)),
                   toml_quoted(def::to_str(config.repo_mode)));
  s += "[app]\n";
  s += fmt::format("include = {}\nexclude = {}\nsource = {}\n\n", id_array(app.include), id_array(app.exclude),
                   toml_quoted(def::to_str(app.source)));
  s += "[app.sandbox]\n";
  for (const auto& [id, mode] : app.sandbox) s += fmt::format("{} = {}\n", toml_quoted(id.to_string()), toml_quoted(def::to_str(mode)));
  return s;
}

AppManagerConfig AppManagerConfig::load() {
  return load_from(quil_util::util::get_etc_dir("app-manager") / "app-manager.toml");
}

AppManagerConfig AppManagerConfig::load_from(const std::filesystem::path& path) {
  AppManagerConfig cfg;
  auto r = read_file(path);
  if (r) {
    cfg = std::move(*r);
  } else {
    QLOG_ERROR("load config file {} err {}, use default", path.string(), r.error().to_string());
  }
  // Checked first so that the TOML text is not built when info logging is off.
  if (quil_base::log::level_enabled(quil_base::log::Level::Info)) {
    QLOG_INFO("final use app manager config: {}", quil_base::base::ok(quil_base::base::debug_str(cfg.to_toml())));
  }
  return cfg;
}

}  // namespace app_manager_lib::app_config
