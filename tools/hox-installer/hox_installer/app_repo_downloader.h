#pragma once
// The application sync (--sync-app-repo) and the single application download
// (--download-app): application packages fetched as named data into the local
// application store {root}/app_repo, and the system application list stored beside
// them as app_list.obj. Log target hox_installer::app_repo_downloader.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "hox_installer/install_target.h"
#include "quil_base/base/error.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/standard_object.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/dec_app.h"
#include "quil_meta_lib/client.h"

namespace quil_client {
class NamedDataClient;
struct NamedDataClientConfig;
}  // namespace quil_client

namespace hox_installer {

// The meta chain client's limit for each request of the downloader.
inline constexpr std::chrono::seconds kAppMetaTimeout{120};

class AppRepoDownloader {
 public:
  // The downloader's client settings: the client defaults with a 600 s chunk limit, ports
  // 5310 and 5312, three attempts per chunk and TCP first.
  static quil_client::NamedDataClientConfig client_config();

  // The client (not yet started), the store {root}/app_repo and the meta chain client of
  // the channel's default target with a 120 s limit. Does not fail: a meta target that
  // cannot be used fails each meta request with its error.
  explicit AppRepoDownloader(std::filesystem::path root);
  AppRepoDownloader(std::filesystem::path root, quil_client::NamedDataClientConfig config);
  ~AppRepoDownloader();
  AppRepoDownloader(const AppRepoDownloader&) = delete;
  AppRepoDownloader& operator=(const AppRepoDownloader&) = delete;

  // Starts the client ("init named cache client for repo failed! err={}" with its code),
  // then gives it the node's SN devices (a failure there is ignored).
  asio::awaitable<quil_base::Result<void>> init();
  // The id of the system application list: the AppList of the owner in
  // {root}/etc/desc/app_repo.desc, with the empty id and the category "app".
  quil_base::Result<quil_base::objects::ObjectId> load_app_list_id() const;
  // The whole application sync (see the .cpp for its steps).
  asio::awaitable<quil_base::Result<void>> sync(InstallSettings settings);
  // One application version into {root}/app_repo/<dir id>.
  asio::awaitable<quil_base::Result<void>> download_app(quil_core::app::DecAppId app, std::string version);

  const std::shared_ptr<quil_client::NamedDataClient>& client() const { return client_; }
  const std::filesystem::path& app_repo_dir() const { return app_repo_; }

 private:
  // The saved object under `id` from the meta chain (on the blocking pool).
  asio::awaitable<quil_base::Result<quil_base_meta::SavedMetaObject>> meta_get_desc(quil_base::objects::ObjectId id) const;
  // The DecApp stored under `app` as a data record, id-checked.
  asio::awaitable<quil_base::Result<quil_core::app::DecApp>> fetch_dec_app(const quil_core::app::DecAppId& app) const;

  std::filesystem::path root_;
  std::filesystem::path app_repo_;
  std::shared_ptr<quil_client::NamedDataClient> client_;
  quil_base::Result<quil_meta_lib::MetaClient> meta_;
};

// The devices of the SN list, in its order.
std::vector<quil_base::objects::Device> collect_sn_devices(const std::vector<quil_base::objects::Device>& list);

// The object of a data record from the meta chain, decoded as T and checked to have
// exactly `expect` as its id. NotMatch "<what> from meta type mismatch!" for a saved object
// of another kind, NotMatch "<what> from meta id mismatch! got {}" for another id; the
// decoder's error unchanged.
template <class T>
quil_base::Result<T> decode_meta_data_object(const quil_base_meta::SavedMetaObject& saved,
                                             const quil_base::objects::ObjectId& expect, std::string_view what);

// The --download-app value split into id and version at ":" (parts after the second are
// ignored, an empty version is kept). Fewer than two parts logs "invalid app: {}, MUST in
// format {appid}:{ver}" and fails with InvalidParam.
quil_base::Result<std::pair<std::string, std::string>> split_app_value(std::string_view value);

}  // namespace hox_installer
