#include "hox_daemon/repo/manager.h"

#include <fmt/format.h>

#include <sstream>

#include "quil_base/log/log.h"
#include "quil_util/util/path_util.h"
#include "quil_util/util/toml_helper.h"

namespace hox_daemon::repo {

using quil_base::ErrorCode;
using quil_util::util::TomlHelper;

namespace {
constexpr std::string_view kLogTarget = "hox_daemon::repo::manager";

std::string toml_string(const toml::node& node) { return quil_util::util::TomlHelper::toml_text(node); }
}  // namespace

quil_base::Result<quil_base::base::Url> http_repo_url(std::string_view text) {
  auto url = quil_base::base::Url::parse(text);
  if (!url) {
    std::string msg = fmt::format("invalid http repo url: {}, {}", text, url.error().msg());
    QLOG_TARGET(quil_base::log::Level::Error, "hox_daemon::repo::http", "{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  return std::move(*url);
}

RepoManager& RepoManager::instance() {
  static RepoManager manager(quil_util::util::get_quil_root_path());
  return manager;
}

quil_base::Result<RepoItem> RepoManager::load_repo(const toml::table& entry) const {
  const toml::node* type_node = entry.get("type");
  if (!type_node) {
    QLOG_ERROR("invalid repo config node: {}", toml_string(entry));
    return quil_base::err(ErrorCode::Unknown, "invalid repo config");
  }
  QUIL_TRY(std::string type, TomlHelper::decode_to_string(*type_node));
  RepoItem item;
  if (type == "http") {
    QUIL_TRY(std::string url, TomlHelper::decode_string_field(entry, "url"));
    QUIL_TRY(item.url, http_repo_url(url));
    item.type = RepoItem::Type::Http;
    QLOG_INFO("load http repo success! url={}", url);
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
  std::string text = toml_string(list);
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu_);
    if (config_text_ == text) return {};
    previous = config_text_;
  }
  QLOG_INFO("repo config changed! {} -> {}", previous ? fmt::format("Some(\"{}\")", *previous) : "None", text);
  std::vector<RepoItem> items;
  for (const toml::node& entry : list) {
    QLOG_INFO("new repo item: {}", toml_string(entry));
    const toml::table* t = entry.as_table();
    if (!t) {
      QLOG_ERROR("unsupport repo item format!");
      return quil_base::err(ErrorCode::UnSupport, "unsupport repo item format!");
    }
    QUIL_TRY(RepoItem item, load_repo(*t));
    items.push_back(std::move(item));
  }
  std::lock_guard lock(mu_);
  if (!list_.empty()) QLOG_WARN("will replace current repo list!");
  list_ = std::move(items);
  config_text_ = std::move(text);
  return {};
}

std::vector<RepoItem> RepoManager::list() const {
  std::lock_guard lock(mu_);
  return list_;
}

}  // namespace hox_daemon::repo
