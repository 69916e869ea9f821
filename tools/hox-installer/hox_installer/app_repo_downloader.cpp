#include "hox_installer/app_repo_downloader.h"

#include <fmt/format.h>

#include "app_manager/package.h"
#include "app_manager_lib/app_config.h"
#include "hox_daemon/config/system_config.h"
#include "hox_installer/asset.h"
#include "hox_installer/paths.h"
#include "quil_base/async/blocking.h"
#include "quil_base/base/channel.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"
#include "quil_client/named_data_client.h"
#include "quil_core/app/app_status.h"
#include "quil_platform/fs.h"
#include "quil_util/device/local_device.h"

namespace hox_installer {

namespace fs = std::filesystem;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ObjectId;
using quil_core::app::AppList;
using quil_core::app::AppStatus;
using quil_core::app::DecApp;
using quil_core::app::DecAppId;

namespace {

constexpr std::string_view kLogTarget = "hox_installer::app_repo_downloader";

}  // namespace

namespace installer_app_repo_downloader {
namespace {

Error logged(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return Error(code, std::move(msg));
}

// The build target whose service zips this node takes: the system configuration's, or
// the build's own before one was loaded.
std::string service_target() {
  auto config = hox_daemon::config::SystemConfig::try_get();
  if (config && !config->target.empty()) return config->target;
  return std::string(quil_base::base::channel::get_target());
}
}  // namespace
}  // namespace installer_app_repo_downloader

template <class T>
Result<T> decode_meta_data_object(const quil_base_meta::SavedMetaObject& saved, const ObjectId& expect,
                                  std::string_view what) {
  const auto* data = saved.get_if<quil_base_meta::SavedMetaObject::Data>();
  if (!data) return quil_base::err(ErrorCode::NotMatch, fmt::format("{} from meta type mismatch!", what));
  QUIL_TRY(auto decoded, T::raw_decode(quil_base::codec::Input(data->data)));
  T obj = std::move(decoded.first);
  // The record only says which id it is filed under; the object itself must have it.
  QUIL_TRY(ObjectId id, obj.calculate_id());
  if (id != expect) {
    return quil_base::err(ErrorCode::NotMatch, fmt::format("{} from meta id mismatch! got {}", what, id.to_string()));
  }
  return obj;
}
template Result<DecApp> decode_meta_data_object<DecApp>(const quil_base_meta::SavedMetaObject&, const ObjectId&,
                                                        std::string_view);
template Result<AppList> decode_meta_data_object<AppList>(const quil_base_meta::SavedMetaObject&, const ObjectId&,
                                                          std::string_view);

quil_client::NamedDataClientConfig AppRepoDownloader::client_config() {
  auto config = quil_client::NamedDataClientConfig::make_default();
  config.timeout = std::chrono::seconds(600);
  config.chunk_port = 5310;
  config.file_port = 5312;
  config.retry_count = 3;
  config.conn_strategy = quil_client::ConnStrategy::TcpFirst;
  return config;
}

AppRepoDownloader::AppRepoDownloader(fs::path root) : AppRepoDownloader(std::move(root), client_config()) {}

AppRepoDownloader::AppRepoDownloader(fs::path root, quil_client::NamedDataClientConfig config)
    : root_(std::move(root)),
      app_repo_(root_ / "app_repo"),
      client_(quil_client::NamedDataClient::make(std::move(config))),
      meta_(quil_meta_lib::MetaClient::new_client(quil_meta_lib::MetaMinerTarget::default_target())) {
  if (meta_) meta_ = meta_->with_timeout(kAppMetaTimeout);
}

AppRepoDownloader::~AppRepoDownloader() = default;

std::vector<quil_base::objects::Device> collect_sn_devices(const std::vector<quil_base::objects::Device>& list) {
  return std::vector<quil_base::objects::Device>(list.begin(), list.end());
}

asio::awaitable<Result<void>> AppRepoDownloader::init() {
  auto op = client_->init();
  auto r = co_await std::move(op);
  if (!r) {
    co_return std::unexpected(
        installer_app_repo_downloader::logged(r.error().code(), fmt::format("init named cache client for repo failed! err={}", r.error().to_string())));
  }
  auto sns = co_await quil_base::async::run_blocking([] { return collect_sn_devices(quil_util::device::get_sn_list()); });
  if (auto reset = client_->reset_sn_list(std::move(sns)); !reset) {
    QLOG_WARN("reset sn list of named data client failed! err={}", reset.error().to_string());
  }
  co_return Result<void>{};
}

Result<ObjectId> AppRepoDownloader::load_app_list_id() const {
  std::vector<uint8_t> buf;
  QUIL_TRY(auto obj, quil_base::objects::StandardObject::decode_from_file(desc_dir(root_) / "app_repo.desc", buf));
  QUIL_TRY(ObjectId owner, obj.first.calculate_id());
  return AppList::generate_id(owner, "", "app");
}

asio::awaitable<Result<quil_base_meta::SavedMetaObject>> AppRepoDownloader::meta_get_desc(ObjectId id) const {
  if (!meta_) co_return std::unexpected(meta_.error());
  const quil_meta_lib::MetaClient* meta = &*meta_;
  auto job = [meta, id] { return meta->get_desc(id); };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<Result<DecApp>> AppRepoDownloader::fetch_dec_app(const DecAppId& app) const {
  auto op = meta_get_desc(app.object_id());
  QUIL_CO_TRY(const auto saved, co_await std::move(op));
  co_return decode_meta_data_object<DecApp>(saved, app.object_id(), fmt::format("app {}", app.to_string()));
}

asio::awaitable<Result<void>> AppRepoDownloader::download_app(DecAppId app, std::string version) {
  QLOG_INFO("download app {} version {}", app.to_string(), version);
  QUIL_CO_TRY(const DecApp dec_app, co_await fetch_dec_app(app));
  if (!dec_app.desc.owner) co_return quil_base::err(ErrorCode::InvalidInput, "");
  const ObjectId owner = *dec_app.desc.owner;
  QUIL_CO_TRY(const auto dir, dec_app.source_of_version(version));
  const fs::path app_dir = app_repo_ / dir.to_string();
  const app_manager::package::PackageStore store{root_};
  auto fetch = app_manager::package::client_dir_fetch(*client_);
  auto op = app_manager::package::download_app_package(dir, owner, std::move(fetch), app_dir, store,
                                                       std::string(installer_app_repo_downloader::service_target()));
  auto r = co_await std::move(op);
  if (!r) {
    QLOG_ERROR("download app {} dir {} err {}", app.to_string(), dir.to_string(), r.error().to_string());
    co_return std::unexpected(r.error());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> AppRepoDownloader::sync(InstallSettings settings) {
  // 1. The descriptor of the list's owner and the application manager's configuration.
  QUIL_CO_TRY_VOID(co_await quil_base::async::run_blocking([&]() -> Result<void> {
    QUIL_TRY_VOID(asset::extract_app_repo_desc(root_, settings));
    return asset::extract_app_manager_config(root_, settings);
  }));

  // 2, 3. The system application list from the meta chain.
  QUIL_CO_TRY(const ObjectId list_id, co_await quil_base::async::run_blocking([this] { return load_app_list_id(); }));
  QLOG_INFO("try get sys app list {}", list_id.to_string());
  auto op = meta_get_desc(list_id);
  QUIL_CO_TRY(const auto saved, co_await std::move(op));
  QUIL_CO_TRY(AppList list, decode_meta_data_object<AppList>(saved, list_id, fmt::format("app list {}", list_id.to_string())));

  // 4. The applications the configuration includes.
  // The job is a named local moved into the call: GCC 12 copies a lambda temporary
  // inside a co_await expression bitwise, so a captured path would be freed twice.
  auto load_config = [config_file = root_ / "etc" / "app-manager" / "app-manager.toml"] {
    return app_manager_lib::app_config::AppManagerConfig::load_from(config_file);
  };
  auto load_op = quil_base::async::run_blocking(std::move(load_config));
  auto config = co_await std::move(load_op);

  // 5. Status entries need the list's owner; a list without one ends the sync before
  // anything is downloaded or written.
  if (!list.desc.owner) {
    co_return std::unexpected(
        installer_app_repo_downloader::logged(ErrorCode::InvalidInput, fmt::format("app list {} from meta has no owner!", list_id.to_string())));
  }
  if (!list.body) {
    co_return std::unexpected(
        installer_app_repo_downloader::logged(ErrorCode::InvalidInput, fmt::format("app list {} from meta has no body!", list_id.to_string())));
  }
  const ObjectId owner = *list.desc.owner;

  // 6. Each included application at its "latest" version; one that fails is left out.
  for (const DecAppId& app : config.app.include) {
    auto dec_app = co_await fetch_dec_app(app);
    if (!dec_app) continue;
    auto ver = dec_app->version_of_tag("latest");
    if (!ver) continue;
    QLOG_INFO("add include app {} ver {}", app.to_string(), *ver);
    (void)list.set_app_status(AppStatus::make(owner, app, *ver, true));
  }

  // 7. Every listed application, one after the other; the first failure ends the sync.
  for (const auto& [id, status] : list.body->content.source) {
    QUIL_CO_TRY(DecAppId app, DecAppId::try_from(id));
    QUIL_CO_TRY(const auto ver, status.version());
    QUIL_CO_TRY_VOID(co_await download_app(std::move(app), std::string(ver)));
  }

  // 8. The list itself, written whole or not at all.
  QUIL_CO_TRY(const auto bytes, list.encode_to_vec());
  const fs::path out = app_repo_ / "app_list.obj";
  QUIL_CO_TRY_VOID(co_await quil_base::async::run_blocking([&]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(app_repo_, ec);
    if (ec) return std::unexpected(Error::from_error_code(ec));
    auto w = quil_platform::fs::write_file_atomic(out, std::span<const uint8_t>(bytes));
    if (!w) return std::unexpected(Error::from_error_code(w.error()));
    return {};
  }));
  QLOG_INFO("sync app repo from {} success!", list_id.to_string());
  co_return Result<void>{};
}

Result<std::pair<std::string, std::string>> split_app_value(std::string_view value) {
  const size_t first = value.find(':');
  if (first == std::string_view::npos) {
    std::string msg = fmt::format("invalid app: {}, MUST in format {{appid}}:{{ver}}", value);
    QLOG_TARGET(quil_base::log::Level::Error, "hox_installer", "{}", msg);
    return quil_base::err(ErrorCode::InvalidParam, std::move(msg));
  }
  std::string_view rest = value.substr(first + 1);
  return std::pair<std::string, std::string>(std::string(value.substr(0, first)),
                                             std::string(rest.substr(0, rest.find(':'))));
}

}  // namespace hox_installer
