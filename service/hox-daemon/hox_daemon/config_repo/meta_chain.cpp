#include "hox_daemon/config_repo/meta_chain.h"

#include <fmt/format.h>

#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config_repo/meta.h"
#include "hox_daemon/util/async_util.h"
#include "hox_daemon/util/fail.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/dec_app.h"
#include "quil_meta_lib/meta_target.h"
#include "quil_util/device/local_device_manager.h"
#include "quil_base/async/timer.h"

namespace hox_daemon::config_repo {

using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ObjectId;

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config_repo::meta";

}  // namespace

namespace config_repo_meta_chain {
namespace {

using Bytes = std::optional<std::vector<uint8_t>>;

class DecAppService : public ServiceObject {
 public:
  explicit DecAppService(quil_core::app::DecApp app, std::string id) : app_(std::move(app)), id_(std::move(id)) {}
  std::string id_text() const override { return id_; }
  std::string name() const override { return app_.name(); }
  Result<std::pair<std::string, std::string>> find_version(std::string_view req,
                                                           const std::optional<std::string>& pre) const override {
    return app_.find_version(req, pre);
  }
  Result<std::string> source_of_version(std::string_view version) const override {
    QUIL_TRY(ObjectId dir, app_.source_of_version(version));
    return dir.to_string();
  }

 private:
  quil_core::app::DecApp app_;
  std::string id_;
};

// Blocking meta-chain reads go to the blocking pool; the task resumes on util::io(), so
// its timers (the progress reporter) run while a read is stalled. The job is built by
// plain functions, outside any coroutine: a capturing lambda made inside a coroutine's
// co_await expression is copied bitwise by GCC 12, leaving the copy's strings pointing
// into the coroutine frame.
using ReadJob = std::function<Result<Bytes>()>;

ReadJob fresh_read_job(const quil_meta_lib::MetaClient& client, const ObjectId& oid) {
  return [client, oid]() -> Result<Bytes> {
    QUIL_TRY(auto loaded, quil_meta_lib::load_object(client, oid));
    if (!loaded) return Bytes();
    return Bytes(std::move(loaded->second));
  };
}

ReadJob cached_read_job(const quil_meta_lib::MetaObjectCache& cache, const quil_meta_lib::MetaClient& client,
                        const ObjectId& oid) {
  return [cache, client, oid]() { return quil_meta_lib::get_object_cached(cache, client, oid); };
}

// Marks a read in progress for the progress lines, for as long as it lasts.
asio::awaitable<Result<Bytes>> read_blocking(ReadJob job, std::atomic<int64_t>& since, int64_t none) {
  struct Mark {
    std::atomic<int64_t>& since;
    int64_t none;
    ~Mark() { since.store(none); }
  } mark{since, none};
  since.store(quil_base::async::mono_now().time_since_epoch().count());
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}
}  // namespace
}  // namespace config_repo_meta_chain

MetaChainSource::MetaChainSource(quil_meta_lib::MetaClient client, std::filesystem::path desc_dir)
    : client_(std::move(client)),
      desc_dir_(std::move(desc_dir)),
      object_cache_(std::chrono::seconds(14400), 16),
      dir_cache_(std::chrono::seconds(604800), 16) {}

Result<std::shared_ptr<MetaChainSource>> MetaChainSource::for_channel(std::filesystem::path desc_dir) {
  QUIL_TRY(auto client, quil_meta_lib::MetaClient::new_client(quil_meta_lib::MetaMinerTarget::default_target()));
  return std::make_shared<MetaChainSource>(client.with_timeout(std::chrono::seconds(120)), std::move(desc_dir));
}

Result<std::pair<std::string, std::string>> MetaChainSource::service_list_id(const config::SystemConfig& config) {
  QUIL_TRY(auto entry, quil_util::device::LocalDeviceManager::load_from_dir(desc_dir_, config.config_desc));
  QUIL_TRY(auto device, quil_base::objects::object_impl::device_id(entry.device.desc));
  const ObjectId owner = device.object_id();
  QUIL_TRY(ObjectId list, quil_core::app::AppList::generate_id(owner, config.service_list_version.to_string(), "service"));
  return std::make_pair(owner.to_string(), list.to_string());
}

Result<ServiceList> decode_service_list(const std::string& id, std::vector<uint8_t> bytes) {
  auto decoded = quil_core::app::AppList::raw_decode(bytes);
  if (!decoded)
    return HOX_FAIL(ErrorCode::InvalidFormat,
                       fmt::format("decode service list object failed! id={}, {}", id, decoded.error().to_string()));
  const auto& list = decoded->first;
  auto body = list.list_body();
  if (!body)
    return HOX_FAIL(ErrorCode::InvalidFormat,
                       fmt::format("decode service list object failed! id={}, {}", id, body.error().to_string()));
  ServiceList out;
  out.update_time = (*body)->update_time;
  for (const auto& [app, status] : (*body)->content.source) {
    auto version = status.version();
    auto on = status.status();
    if (!version || !on)
      return HOX_FAIL(ErrorCode::InvalidFormat,
                         fmt::format("decode service list object failed! id={}, app status without body: {}", id,
                                     app.to_string()));
    out.entries.push_back({status.app_id().to_string(), std::string(*version), *on});
  }
  out.raw = std::move(bytes);
  return out;
}

Result<std::shared_ptr<const ServiceObject>> decode_service(const std::string& id, const std::vector<uint8_t>& bytes) {
  auto decoded = quil_core::app::DecApp::raw_decode(bytes);
  if (!decoded)
    return HOX_FAIL(ErrorCode::InvalidFormat,
                       fmt::format("decode service object failed! id={}, {}", id, decoded.error().to_string()));
  return std::make_shared<config_repo_meta_chain::DecAppService>(std::move(decoded->first), id);
}

Result<ServiceDir> decode_service_dir(const std::string& id, const std::vector<uint8_t>& bytes) {
  auto decoded = quil_base::objects::Dir::raw_decode(bytes);
  if (!decoded)
    return HOX_FAIL(ErrorCode::InvalidFormat,
                       fmt::format("decode service dir failed! id={}, {}", id, decoded.error().to_string()));
  ServiceDir dir;
  const auto& info = decoded->first.desc.desc_content.obj_list.value();
  if (const auto* list = std::get_if<quil_base::objects::NDNObjectList>(&info)) {
    for (const auto& [path, node] : list->object_map) dir.inner_paths.insert(path.unchecked_text());
  } else {
    dir.chunk_mode = true;
  }
  return dir;
}

asio::awaitable<Result<std::optional<ServiceList>>> MetaChainSource::load_service_list(const std::string& id) {
  QUIL_CO_TRY(auto oid, ObjectId::from_str(id));
  QUIL_CO_TRY(auto bytes, co_await config_repo_meta_chain::read_blocking(config_repo_meta_chain::fresh_read_job(client_, oid), read_since_, kNoRead));
  if (!bytes) co_return std::optional<ServiceList>();
  QUIL_CO_TRY(auto list, decode_service_list(id, std::move(*bytes)));
  co_return std::optional<ServiceList>(std::move(list));
}

asio::awaitable<Result<std::optional<std::shared_ptr<const ServiceObject>>>> MetaChainSource::get_service(
    const std::string& id) {
  QUIL_CO_TRY(auto oid, ObjectId::from_str(id));
  QUIL_CO_TRY(auto bytes, co_await config_repo_meta_chain::read_blocking(config_repo_meta_chain::cached_read_job(object_cache_, client_, oid), read_since_, kNoRead));
  if (!bytes) co_return std::optional<std::shared_ptr<const ServiceObject>>();
  QUIL_CO_TRY(auto service, decode_service(id, *bytes));
  co_return std::optional<std::shared_ptr<const ServiceObject>>(std::move(service));
}

asio::awaitable<Result<std::optional<ServiceDir>>> MetaChainSource::get_dir(const std::string& id) {
  QUIL_CO_TRY(auto oid, ObjectId::from_str(id));
  QUIL_CO_TRY(auto bytes, co_await config_repo_meta_chain::read_blocking(config_repo_meta_chain::cached_read_job(dir_cache_, client_, oid), read_since_, kNoRead));
  if (!bytes) co_return std::optional<ServiceDir>();
  QUIL_CO_TRY(auto dir, decode_service_dir(id, *bytes));
  co_return std::optional<ServiceDir>(std::move(dir));
}

std::function<Result<std::shared_ptr<DeviceConfigRepo>>(std::shared_ptr<const config::SystemConfig>)> meta_repo_factory(
    std::filesystem::path desc_dir) {
  return [desc_dir](std::shared_ptr<const config::SystemConfig> config) -> Result<std::shared_ptr<DeviceConfigRepo>> {
    QUIL_TRY(auto source, MetaChainSource::for_channel(desc_dir));
    auto repo = std::make_shared<DeviceConfigMetaRepo>(std::move(source));
    QUIL_TRY_VOID(repo->init(*config));
    return repo;
  };
}

std::optional<std::chrono::steady_clock::time_point> MetaChainSource::read_deadline() const {
  const int64_t since = read_since_.load();
  auto limit = client_.timeout();
  if (since == kNoRead || !limit) return std::nullopt;
  return quil_base::async::MonoTime(quil_base::async::MonoTime::duration(since)) +
         std::chrono::duration_cast<quil_base::async::MonoTime::duration>(*limit);
}

asio::awaitable<void> MetaChainSource::clear_service_cache() {
  quil_meta_lib::clear_cache(object_cache_);
  co_return;
}

}  // namespace hox_daemon::config_repo
