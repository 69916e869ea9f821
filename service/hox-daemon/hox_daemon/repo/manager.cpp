#include "hox_daemon/repo/manager.h"

#include <fmt/format.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "quil_platform/http_client.h"

#include "hox_daemon/repo/http.h"
#include "hox_daemon/repo/local.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_util/util/path_util.h"
#include "quil_util/util/toml_helper.h"

namespace hox_daemon::repo {

using quil_base::ErrorCode;
using quil_util::util::TomlHelper;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::repo::manager";

}  // namespace

namespace repo_manager {
namespace {

std::string toml_string(const toml::node& node) { return quil_util::util::TomlHelper::toml_text(node); }

// A TOML value as JSON: tables as objects, arrays as arrays, dates and times as their
// TOML text.
nlohmann::json to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = to_json(v);
    return out;
  }
  if (const auto* a = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : *a) out.push_back(to_json(v));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  return toml_string(node);
}

// The repository of a `named_data` entry in a program without a named-data client.
class UnavailableNamedDataRepo final : public Repo {
 public:
  quil_base::Result<void> fetch(const RepoPackageInfo& info, const std::filesystem::path&, Deadline) const override {
    std::string msg = fmt::format("no named-data client in this program! info={}", info.debug_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::NotSupport, std::move(msg));
  }
  RepoType repo_type() const override { return RepoType::NamedData; }
};

std::mutex g_instance_settings_mu;
RepoManagerSettings& instance_settings() {
  static RepoManagerSettings s;
  return s;
}

}  // namespace
}  // namespace repo_manager

void RepoManager::set_instance_settings(RepoManagerSettings settings) {
  std::lock_guard lock(repo_manager::g_instance_settings_mu);
  repo_manager::instance_settings() = std::move(settings);
}

quil_base::Result<quil_base::base::Url> http_repo_url(std::string_view text) {
  auto url = quil_base::base::Url::parse(text);
  if (!url) {
    std::string msg =
        fmt::format("invalid http repo url: {}, {}", redact_url_text(text), url.error().msg());
    QLOG_TARGET(quil_base::log::Level::Error, "hox_daemon::repo::http", "{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  return std::move(*url);
}

RepoManager& RepoManager::instance() {
  static RepoManager manager(quil_util::util::get_quil_root_path(), [] {
    std::lock_guard lock(repo_manager::g_instance_settings_mu);
    return repo_manager::instance_settings();
  }());
  return manager;
}

quil_base::Result<RepoItem> RepoManager::load_repo(const toml::table& entry) const {
  const toml::node* type_node = entry.get("type");
  if (!type_node) {
    QLOG_ERROR("invalid repo config node: {}", redact_url_text(repo_manager::toml_string(entry)));
    return quil_base::err(ErrorCode::Unknown, "invalid repo config");
  }
  QUIL_TRY(std::string type, TomlHelper::decode_to_string(*type_node));
  RepoItem item;
  if (type == "http") {
    QUIL_TRY(std::string url, TomlHelper::decode_string_field(entry, "url"));
    QLOG_INFO("load http repo success! url={}", redact_url_text(url));
    QUIL_TRY(item.url, http_repo_url(url));
    item.type = RepoItem::Type::Http;
  } else if (type == "local") {
    std::optional<std::string> store;
    if (const toml::node* n = entry.get("local_store")) {
      QUIL_TRY(store, TomlHelper::decode_to_string(*n));
    }
    QLOG_INFO("load local repo success! local_store={}", store ? fmt::format("Some(\"{}\")", *store) : "None");
    item.type = RepoItem::Type::Local;
    item.local_store = store ? std::filesystem::path(*store) : root_ / "repo_store";
  } else if (type == "named_data") {
    item.type = RepoItem::Type::NamedData;
  } else {
    std::string msg = fmt::format("unknown repo type {}", type);
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::UnSupport, std::move(msg));
  }
  return item;
}

quil_base::Result<void> RepoManager::load(const toml::array& list) {
  if (list.empty()) {
    // The list must name at least one repository; an empty one is refused and the
    // current list stays.
    std::string msg = "repository list is empty!";
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  std::string text = repo_manager::to_json(list).dump();
  std::optional<std::string> previous;
  {
    auto stored = config_text_.lock();
    if (*stored == text) return {};
    previous = *stored;
  }
  QLOG_INFO("repo config changed! {} -> {}",
            quil_base::base::debug_optional(previous ? std::optional<std::string>(quil_base::base::debug_str(redact_url_text(*previous)))
                                                     : std::nullopt),
            redact_url_text(text));
  std::vector<RepoItem> items;
  for (const toml::node& entry : list) {
    QLOG_INFO("new repo item: {}", redact_url_text(repo_manager::toml_string(entry)));
    const toml::table* t = entry.as_table();
    if (!t) {
      QLOG_ERROR("unsupport repo item format!");
      return quil_base::err(ErrorCode::UnSupport, "unsupport repo item format!");
    }
    QUIL_TRY(RepoItem item, load_repo(*t));
    items.push_back(std::move(item));
  }
  // Every repository is built before the list changes; a named-data repository that
  // cannot start its client fails the load and the previous list stays.
  std::vector<std::shared_ptr<Repo>> repos;
  for (const RepoItem& item : items) {
    QUIL_TRY(auto repo, make_repo(item));
    repos.push_back(std::move(repo));
  }
  {
    auto current = repos_.lock();
    if (!current->items.empty()) QLOG_WARN("will replace current repo list!");
    current->items = std::move(items);
    current->repos = std::move(repos);
  }
  *config_text_.lock() = std::move(text);
  return {};
}

std::vector<RepoItem> RepoManager::list() const { return repos_.lock()->items; }

quil_base::Result<std::shared_ptr<Repo>> RepoManager::make_repo(const RepoItem& item) const {
  switch (item.type) {
    case RepoItem::Type::Http: {
      QUIL_TRY(auto repo, HttpRepo::new_repo(item.url->as_str()));
      return std::make_shared<HttpRepo>(std::move(repo));
    }
    case RepoItem::Type::Local:
      return std::make_shared<LocalRepo>(std::optional<std::string>(item.local_store->string()), root_);
    case RepoItem::Type::NamedData:
      // Its client (a transport stack of its own) starts with the repository's first
      // fetch: loading the list opens nothing.
      if (settings_.named_data_repo) return settings_.named_data_repo();
      return std::make_shared<repo_manager::UnavailableNamedDataRepo>();
  }
  return quil_base::err(ErrorCode::UnSupport, "unknown repo type");
}

std::unique_ptr<RepoManager> RepoManager::with_repo(std::filesystem::path root, std::shared_ptr<Repo> repo) {
  auto manager = std::make_unique<RepoManager>(std::move(root));
  RepoItem item;
  item.type = repo->repo_type() == RepoType::Http    ? RepoItem::Type::Http
              : repo->repo_type() == RepoType::Local ? RepoItem::Type::Local
                                                     : RepoItem::Type::NamedData;
  {
    auto current = manager->repos_.lock();
    current->items.push_back(item);
    current->repos.push_back(std::move(repo));
  }
  return manager;
}

std::filesystem::path RepoManager::download_path(std::string_view fid) const {
  return cache_dir() / RepoPackageInfo::new_info(fid).file_name;
}

namespace repo_manager {
namespace {
// A fid whose file name cannot be one plain path component.
bool bad_file_name(const RepoPackageInfo& info) {
  return info.file_name.empty() || info.file_name == "." || info.file_name == ".." ||
         info.file_name.find('\\') != std::string::npos || info.file_name.find('\0') != std::string::npos;
}
}  // namespace
}  // namespace repo_manager

quil_base::Result<std::filesystem::path> RepoManager::fetch(std::string_view fid) const {
  // No repository: fetch_into's own error, before any folder is made.
  if (repos_.lock()->repos.empty()) return std::unexpected(fetch_into(fid, {}, {}, FetchedFile::Scratch).error());
  std::error_code ec;
  std::filesystem::path dir = cache_dir();
  if (!std::filesystem::is_directory(dir, ec)) {
    QLOG_INFO("will create cache dir: {}", dir.string());
    std::filesystem::create_directories(dir, ec);
    if (ec) QLOG_ERROR("create cache dir failed! dir={}, err={}", dir.string(), ec.message());
  }
  RepoPackageInfo info = RepoPackageInfo::new_info(fid);
  if (repo_manager::bad_file_name(info)) {
    return quil_base::err(ErrorCode::InvalidParam, fmt::format("invalid package fid: {}", fid));
  }
  std::filesystem::path local_file = dir / info.file_name;
  QUIL_TRY_VOID(fetch_into(fid, info, local_file, FetchedFile::Scratch));
  return local_file;
}

quil_base::Result<void> RepoManager::fetch_durable_to(std::string_view fid, const std::filesystem::path& local_file) const {
  RepoPackageInfo info = RepoPackageInfo::new_info(fid);
  if (repo_manager::bad_file_name(info)) {
    return quil_base::err(ErrorCode::InvalidParam, fmt::format("invalid package fid: {}", fid));
  }
  return fetch_into(fid, info, local_file, FetchedFile::Durable);
}

quil_base::Result<void> RepoManager::fetch_into(std::string_view fid, const RepoPackageInfo& info,
                                                const std::filesystem::path& local_file, FetchedFile use) const {
  std::vector<std::shared_ptr<Repo>> repos = repos_.lock()->repos;
  if (repos.empty()) {
    std::string msg = fmt::format("fetch service but repo list is empty! fid={}", fid);
    QLOG_WARN("{}", msg);
    return quil_base::err(ErrorCode::NotSupport, std::move(msg));
  }
  std::error_code ec;
  std::optional<quil_base::Error> last;
  for (const auto& repo : repos) {
    if (std::filesystem::symlink_status(local_file, ec).type() != std::filesystem::file_type::not_found) {
      std::filesystem::remove(local_file, ec);
      if (ec) {
        QLOG_ERROR("remove file error, file={}, err={}", local_file.string(), ec.message());
        return quil_base::err(quil_base::Error::from_error_code(ec));
      }
    }
    auto r = repo->fetch_with_timeout(info, local_file, attempt_timeout_, use);
    if (r) {
      QLOG_INFO("fetch from repo success: repo={}, info={}, file={}", repo_type_name(repo->repo_type()),
                info.debug_string(), local_file.string());
      QLOG_INFO("fetch pkg from repo success! fid={}, repo={}", fid, repo_type_name(repo->repo_type()));
      return {};
    }
    QLOG_ERROR("fetch from repo error: repo={}, info={}, err={}", repo_type_name(repo->repo_type()), info.debug_string(),
               r.error().to_string());
    last = r.error();
  }
  QLOG_ERROR("fetch service from repo list failed! fid={}, err=Some({})", fid, last->to_string());
  return quil_base::err(std::move(*last));
}

}  // namespace hox_daemon::repo
