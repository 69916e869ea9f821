#include "hox_control/controller.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <iostream>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hox_control/access_token.h"
#include "hox_control/http_server.h"
#include "hox_control/identity.h"
#include "hox_control/json_record.h"
#include "hox_control/restore/routes.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/panic.h"
#include "quil_base/base/time.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_util/util/path_util.h"

namespace hox_control {
namespace {

constexpr std::string_view kLogTarget = "hox_control::controller";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
namespace objects = quil_base::objects;
namespace pfs = quil_platform::fs;

namespace control_controller {
namespace {

std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::err(code, std::move(msg));
}

std::string io_text(const std::error_code& ec) { return Error::from_error_code(ec).to_string(); }

// Temporary files written beside their targets, renamed into place together.
class StagedFiles {
 public:
  ~StagedFiles() {
    for (const auto& f : files_) {
      std::error_code ec;
      std::filesystem::remove(f.tmp, ec);
    }
  }
  Result<void> stage(const std::filesystem::path& target, std::span<const uint8_t> data, uint32_t mode,
                     std::string_view what) {
    auto tmp = pfs::write_temp_file(target, data, mode);
    if (!tmp) {
      return fail(ErrorCode::IoError,
                  fmt::format("save {} to file error! file={}, {}", what, target.string(), io_text(tmp.error())));
    }
    files_.push_back({*tmp, target, std::string(what)});
    return {};
  }
  // Renames in staging order; the last file staged appears last.
  Result<void> commit() {
    while (!files_.empty()) {
      Staged f = std::move(files_.front());
      files_.erase(files_.begin());
      if (auto r = pfs::commit_temp_file(f.tmp, f.target); !r) {
        return fail(ErrorCode::IoError,
                    fmt::format("save {} to file error! file={}, {}", f.what, f.target.string(), io_text(r.error())));
      }
    }
    return {};
  }

 private:
  struct Staged {
    std::filesystem::path tmp;
    std::filesystem::path target;
    std::string what;
  };
  std::vector<Staged> files_;
};

struct Backup {
  const std::filesystem::path* path;
  std::string_view name;
  std::string_view kind;
};

// Renames each existing file to its path followed by a dot and the node time, all
// with one suffix; failures are logged and passed over.
void move_aside(std::initializer_list<Backup> files) {
  const uint64_t now = quil_base::base::time::node_time_now();
  for (const Backup& b : files) {
    std::error_code ec;
    if (!std::filesystem::exists(*b.path, ec)) continue;
    std::filesystem::path to = b.path->string() + "." + std::to_string(now);
    QLOG_WARN("{} already exists, now will rename! {} => {}", b.name, b.path->string(), to.string());
    std::filesystem::rename(*b.path, to, ec);
    if (ec) QLOG_ERROR("rename {} file error! {} => {}, err={}", b.kind, b.path->string(), to.string(), io_text(ec));
  }
}
}  // namespace
}  // namespace control_controller

bool ControllerConfig::local_archive_hosts_allowed_by_env() {
  const char* v = std::getenv("QUIL_RESTORE_ALLOW_LOCAL_HOSTS");
  return v && std::string_view(v) == "1";
}

Result<ActivateInfo> ActivateInfo::from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kFields = {"owner", "index", "desc", "sec"};
  QUIL_TRY(auto v, json_record::read(text, "struct ActivateInfo", kFields));
  ActivateInfo out;
  QUIL_TRY(out.owner, json_record::as_string(v[0]));
  QUIL_TRY(out.index, json_record::as_i32(v[1]));
  QUIL_TRY(out.desc, json_record::as_string(v[2]));
  QUIL_TRY(out.sec, json_record::as_string(v[3]));
  return out;
}

std::string activate_result_json(const Result<void>& r) {
  nlohmann::ordered_json j;
  j["result"] = r ? 0 : r.error().code().as_u16();
  j["msg"] = r ? std::string() : r.error().msg();
  return j.dump();
}

std::shared_ptr<HoxController> HoxController::instance(const asio::any_io_executor& executor) {
  static std::once_flag once;
  static std::shared_ptr<HoxController> controller;
  std::call_once(once, [&] {
    ControllerConfig config;
    config.root = quil_util::util::get_quil_root_path();
    config.executor = executor;
    controller = create(std::move(config));
  });
  return controller;
}

std::shared_ptr<HoxController> HoxController::instance() {
  // One thread that runs the monitor until the process ends; never torn down, so no
  // exit waits for it.
  static asio::io_context* background = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return instance(background->get_executor());
}

bool HoxController::node_is_bound() { return instance()->bind_state()->is_bind(); }

std::shared_ptr<HoxController> HoxController::create(ControllerConfig config) {
  auto c = std::make_shared<HoxController>(CreateKey{}, std::move(config));
  c->bind_state_->set_monitor_gate([weak = std::weak_ptr<HoxController>(c)] {
    auto self = weak.lock();
    return self && !self->restore_running();
  });
  if (!c->bind_state_->is_bind()) c->bind_state_->start_monitor(c->config_.executor, c->config_.monitor_interval);
  return c;
}

HoxController::HoxController(CreateKey, ControllerConfig config) : config_(std::move(config)) {
  desc_dir_ = config_.root / "etc" / "desc";
  std::error_code ec;
  if (!std::filesystem::exists(desc_dir_, ec)) {
    if (auto r = pfs::create_dir_with_mode(desc_dir_, 0700); !r) {
      QLOG_ERROR("create dir error! dir={}, {}", desc_dir_.string(), control_controller::io_text(r.error()));
    }
  }
  bind_state_ = BindState::create(desc_dir_ / "device.desc", desc_dir_ / "device.sec", desc_dir_ / "ext_info");
  (void)bind_state_->load();
  DeviceInfoSources sources = config_.device_sources;
  if (!sources.hosts) sources.hosts = config_.hosts;
  device_info_ = load_device_info(sources);
  device_info_json_ = device_info_.to_json();
  system_info_ = config_.system_info ? config_.system_info : quil_util::util::SystemInfoManager::instance();
}

bool HoxController::restore_running() const {
  auto ep = restore::find_endpoints(this);
  return ep && ep->manager().has_running_task();
}

bool HoxController::wait_restore_status_read(std::chrono::milliseconds grace) const {
  auto ep = restore::find_endpoints(this);
  if (!ep) return true;
  return ep->manager().wait_final_status_read(quil_base::base::clock().mono_now() + grace);
}

std::optional<AccessInfo> HoxController::access_info() const {
  std::lock_guard lk(access_info_mu_);
  return access_info_;
}

ControlInterface HoxController::init(const HoxControlParam& param) {
  // This process serves restores now: nothing of an earlier one runs any more.
  remove_restore_leftovers();
  std::optional<std::string> token;
  if (param.require_access_token) {
    const auto file = config_.token_file.empty() ? access_token::token_file() : config_.token_file;
    token = access_token::load_or_create(file, access_token::kTokenLen);
    QLOG_INFO("hox control service will use access token");
  }
  ListenPlan plan = plan_addresses(param, config_.hosts);
  std::cout << "will start hox control service at " << addrs_debug(plan.listen) << "\n"
            << "will display control address as " << addrs_debug(plan.display) << std::endl;

  // One table serves every listener: with a token in use, no address (not even a
  // private or loopback one) is served without it.
  auto server = quil_http_server::HttpServer::new_server();
  register_routes(server, shared_from_this(), token);
  auto shared = std::make_shared<const quil_http_server::HttpServer>(std::move(server));

  ControlInterface iface;
  iface.access_token = token;
  iface.addrs = plan.display;
  for (const auto& a : plan.listen) iface.listeners.emplace_back(to_endpoint(a), shared);
  {
    std::lock_guard lk(access_info_mu_);
    if (access_info_) quil_base::panic("hox control service initialised twice");
    access_info_ = AccessInfo{plan.display, token};
    check_tail_json_ = check_info_tail_json(device_info_json_, *access_info_);
  }
  return iface;
}

asio::awaitable<Result<void>> HoxController::start(ControlInterface& iface) {
  size_t started = 0;
  for (size_t i = 0; i < iface.listeners.size(); ++i) {
    auto r = co_await iface.listeners[i].start();
    if (!r) continue;
    ++started;
    // A listener on port 0 gets its port from the system: show that one.
    if (i < iface.addrs.size() && iface.addrs[i].port() == 0) {
      iface.addrs[i].set_port(iface.listeners[i].local_addr().port());
    }
  }
  {
    std::lock_guard lk(access_info_mu_);
    if (access_info_) {
      access_info_->addrs = iface.addrs;
      check_tail_json_ = check_info_tail_json(device_info_json_, *access_info_);
    }
  }
  if (started == 0) co_return control_controller::fail(ErrorCode::Failed, "quil-control bind local address failed!");
  co_return Result<void>{};
}

CheckStatus HoxController::on_access(const std::string& caller) {
  auto g = access_map_.lock();
  auto& map = *g;
  const uint64_t now = quil_base::base::time::node_time_now();
  auto it = map.find(caller);
  if (it == map.end()) {
    if (map.size() >= config_.max_access_entries) {
      auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
        return a.second.last_access < b.second.last_access;
      });
      map.erase(oldest);
    }
    it = map.emplace(caller, CheckStatus{0, now}).first;
  }
  it->second.access_count += 1;
  it->second.last_access = now;
  return it->second;
}

std::string HoxController::check_reply(const std::string& caller) {
  CheckStatus own = on_access(caller);
  // Only the caller's own record goes back: the other callers' addresses are not
  // this caller's business. The bind record and the bound flag are read together;
  // the flag leads the reply.
  std::string bind_json;
  const bool activation = bind_state_->append_info_json(bind_json);
  std::string out;
  {
    std::lock_guard lk(access_info_mu_);
    const std::string fallback = access_info_ ? std::string() : check_info_tail_json(device_info_json_, AccessInfo{});
    const std::string& tail = access_info_ ? check_tail_json_ : fallback;
    out.reserve(96 + caller.size() + tail.size() + bind_json.size());
    append_check_info_head(out, activation, caller, own);
    out += tail;
  }
  out += bind_json;
  out += '}';
  return out;
}

Result<void> HoxController::check_owner(const objects::People& owner, const objects::Device& device) {
  return identity::check_owner(owner, device);
}

Result<void> HoxController::check_owner_signed(const objects::People& owner, const objects::Device& device) {
  return identity::check_owner_signed(owner, device);
}

Result<void> HoxController::check_key_and_sign(const objects::People& owner, const objects::Device& device,
                                               const quil_base::crypto::PrivateKey& key) {
  return identity::check_key_and_sign(owner, device, key);
}

void HoxController::remove_restore_leftovers() {
  for (const auto& dir : {config_.root / "tmp" / "restore", restore_stage_root()}) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) continue;
    std::filesystem::remove_all(dir, ec);
    if (ec) QLOG_ERROR("remove what an earlier restore left failed! dir={}, {}", dir.string(), control_controller::io_text(ec));
    else QLOG_WARN("removed what an earlier restore left: {}", dir.string());
  }
  // A bind or restore cut off while it wrote left its temporary files beside etc/desc.
  for (const auto& f : pfs::remove_stale_temp_files(desc_dir_))
    QLOG_WARN("removed a stale temporary file: {}", f.string());
}

Result<void> HoxController::adopt_restored_identity(const std::filesystem::path& staged_dir) {
  std::lock_guard lk(bind_mu_);
  const auto staged = identity::IdentityFiles::in(staged_dir);
  const auto own = identity::IdentityFiles::in(desc_dir_);
  const std::pair<const std::filesystem::path*, const std::filesystem::path*> files[] = {
      {&staged.owner, &own.owner}, {&staged.ext_info, &own.ext_info}, {&staged.sec, &own.sec}, {&staged.desc, &own.desc}};
  auto present = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  if (std::none_of(std::begin(files), std::end(files), [&](const auto& f) { return present(*f.first); })) return {};
  // Staged files that do not become the node's identity are kept beside its own, under
  // the bind's backup names: they never take the place of the node's files.
  auto set_aside = [&] {
    const uint64_t now = quil_base::base::time::node_time_now();
    for (const auto& [from, to] : files) {
      if (!present(*from)) continue;
      const std::filesystem::path aside = to->string() + "." + std::to_string(now);
      std::error_code ec;
      std::filesystem::rename(*from, aside, ec);
      const std::string name = from->filename().string();
      if (ec) {
        QLOG_ERROR("set restored {} aside failed! {} => {}, err={}", name, from->string(), aside.string(), control_controller::io_text(ec));
      } else {
        QLOG_WARN("restored {} is set aside! {} => {}", name, from->string(), aside.string());
      }
    }
  };
  if (bind_state_->is_bind()) {
    QLOG_WARN("the node is bound already: the identity the restore brought does not replace it");
    set_aside();
    return {};
  }
  if (!present(staged.desc) || !present(staged.sec)) {
    QLOG_WARN("the restore brought no device.desc and device.sec pair: the node stays as it is");
    set_aside();
    return {};
  }
  if (auto whole = identity::check_files(staged, identity::Need::Whole); !whole) {
    set_aside();
    return control_controller::fail(ErrorCode::InvalidData,
                fmt::format("restored identity files are not a whole, consistent identity, the node stays unbound! {}",
                            whole.error().msg()));
  }
  // As a bind: the node's own files aside, then the new ones in, device.desc last, so
  // that a reader never sees the pair before the rest.
  control_controller::move_aside({control_controller::Backup{&own.desc, "device.desc", "desc"}, control_controller::Backup{&own.sec, "device.sec", "sec"},
              control_controller::Backup{&own.ext_info, "ext_info", "ext_info"}});
  for (const auto& [from, to] : files) {
    quil_backup::testing::kill_point("identity-rename");
    std::error_code ec;
    std::filesystem::rename(*from, *to, ec);
    if (ec)
      return control_controller::fail(ErrorCode::IoError, fmt::format("move restored {} in failed! {} => {}, err={}",
                                                  from->filename().string(), from->string(), to->string(), control_controller::io_text(ec)));
  }
  (void)pfs::sync_dir(desc_dir_);
  if (auto loaded = bind_state_->load(); !loaded || !bind_state_->is_bind())
    return control_controller::fail(ErrorCode::InvalidData, fmt::format("the restored identity does not load! {}",
                                                    loaded ? std::string("not bound") : loaded.error().msg()));
  QLOG_INFO("the restored identity is whole and consistent: the node is bound");
  return {};
}

Result<void> HoxController::bind(ActivateInfo info) {
  std::lock_guard lk(bind_mu_);
  return bind_locked(info);
}

Result<void> HoxController::bind_locked(const ActivateInfo& info) {
  // 1. Once bound, always bound.
  if (bind_state_->is_bind()) return control_controller::fail(ErrorCode::AlreadyExists, "device already been binded!");

  // 2, 3. The two objects.
  std::vector<uint8_t> scratch;
  auto owner = quil_base::codec::raw_decode_from_hex<objects::People>(info.owner, scratch);
  if (!owner) {
    return control_controller::fail(ErrorCode::InvalidFormat,
                fmt::format("decode people error! buf={}, {}", info.owner, owner.error().to_string()));
  }
  auto device = quil_base::codec::raw_decode_from_hex<objects::Device>(info.desc, scratch);
  if (!device) {
    return control_controller::fail(ErrorCode::InvalidFormat,
                fmt::format("decode device error! buf={}, {}", info.desc, device.error().to_string()));
  }

  // 4. The owner and the device belong together, and the owner speaks for itself.
  QUIL_TRY_VOID(check_owner_signed(*owner, *device));

  // 5. The private key.
  auto key_bytes = quil_base::codec::detail::hex_into_scratch(info.sec, scratch);
  if (!key_bytes) return control_controller::fail(ErrorCode::InvalidFormat, fmt::format("decode private_key error! {}", key_bytes.error().to_string()));
  auto key = quil_base::crypto::PrivateKey::raw_decode(quil_base::codec::Input(scratch));
  std::fill(scratch.begin(), scratch.end(), 0);
  if (!key) return control_controller::fail(ErrorCode::InvalidFormat, fmt::format("decode private_key error! {}", key.error().to_string()));

  // 6. The key is the device's own, and the owner signed the device's desc.
  QUIL_TRY_VOID(check_key_and_sign(*owner, *device, key->first));
  auto device_id = objects::object_impl::device_id(device->desc);
  if (!device_id) return control_controller::fail(ErrorCode::InvalidFormat, fmt::format("decode device error! buf={}, {}", info.desc, device_id.error().to_string()));

  // 8 to 10. Encode everything and stage it beside its target first; device.desc
  // comes last, so a reader that waits for device.desc and device.sec never sees a
  // partial set.
  const auto desc_file = bind_state_->desc_file();
  const auto sec_file = bind_state_->sec_file();
  const auto ext_file = bind_state_->ext_info_file();
  auto device_bytes = device->encode_to_vec();
  if (!device_bytes) {
    return control_controller::fail(ErrorCode::IoError, fmt::format("save device.desc to file error! file={}, {}", desc_file.string(),
                                                device_bytes.error().to_string()));
  }
  auto sec_bytes = quil_base::codec::encode_to_vec(key->first);
  if (!sec_bytes) {
    return control_controller::fail(ErrorCode::IoError, fmt::format("save device.sec to file error! file={}, {}", sec_file.string(),
                                                sec_bytes.error().to_string()));
  }
  auto owner_bytes = owner->encode_to_vec();
  if (!owner_bytes) {
    return control_controller::fail(ErrorCode::IoError, fmt::format("save zone_owner.desc to file error! file={}, {}",
                                                zone_owner_file().string(), owner_bytes.error().to_string()));
  }
  const std::string ext_text = BindExtInfo{info.owner, info.index}.to_json();

  control_controller::StagedFiles staged;
  auto stage_all = [&]() -> Result<void> {
    QUIL_TRY_VOID(staged.stage(zone_owner_file(), *owner_bytes, 0644, "zone_owner.desc"));
    QUIL_TRY_VOID(staged.stage(ext_file,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ext_text.data()), ext_text.size()),
                               0644, "ext_info"));
    QUIL_TRY_VOID(staged.stage(sec_file, *sec_bytes, 0600, "device.sec"));
    QUIL_TRY_VOID(staged.stage(desc_file, *device_bytes, 0644, "device.desc"));
    return {};
  };
  auto staged_ok = stage_all();
  std::fill(sec_bytes->begin(), sec_bytes->end(), 0);
  if (!staged_ok) return staged_ok;

  // 7. Move an earlier identity aside, all with one suffix.
  control_controller::move_aside({control_controller::Backup{&desc_file, "device.desc", "desc"}, control_controller::Backup{&sec_file, "device.sec", "sec"},
              control_controller::Backup{&ext_file, "ext_info", "ext_info"}});
  QUIL_TRY_VOID(staged.commit());

  // 11.
  QLOG_INFO("bind device success! device={}", device_id->to_string());
  bind_state_->on_bind(info.owner, info.desc, device_id->to_string(), info.index, false);
  return {};
}

}  // namespace hox_control
