#include "hox_control/bind.h"

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hox_control/identity.h"
#include "hox_control/json_record.h"
#include "quil_base/base/encoding.h"
#include "quil_base/base/text_nesting.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_platform/fs.h"

namespace hox_control {
namespace {

constexpr std::string_view kLogTarget = "hox_control::bind";

}  // namespace

using quil_base::ErrorCode;
namespace objects = quil_base::objects;

namespace control_bind {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = quil_base::Error::from_errno(errno).to_string();
    return std::nullopt;
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace
}  // namespace control_bind

std::string BindExtInfo::to_json() const {
  nlohmann::ordered_json j;
  j["owner"] = owner;
  j["index"] = index;
  return j.dump();
}

quil_base::Result<BindExtInfo> BindExtInfo::from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kFields = {"owner", "index"};
  QUIL_TRY(auto v, json_record::read(text, "struct BindExtInfo", kFields));
  BindExtInfo out;
  QUIL_TRY(out.owner, json_record::as_string(v[0]));
  QUIL_TRY(out.index, json_record::as_i32(v[1]));
  return out;
}

std::string BindInfo::to_json() const {
  nlohmann::ordered_json j;
  j["area"] = area;
  j["owner_id"] = owner_id;
  j["name"] = name;
  j["index"] = index;
  j["unique_id"] = unique_id;
  j["device_id"] = device_id;
  j["device"] = device;
  return j.dump();
}

std::shared_ptr<BindState> BindState::create(std::filesystem::path desc_file, std::filesystem::path sec_file,
                                             std::filesystem::path ext_info_file) {
  return std::make_shared<BindState>(CreateKey{}, std::move(desc_file), std::move(sec_file), std::move(ext_info_file));
}

BindState::BindState(CreateKey, std::filesystem::path desc_file, std::filesystem::path sec_file,
                     std::filesystem::path ext_info_file)
    : desc_file_(std::move(desc_file)), sec_file_(std::move(sec_file)), ext_info_file_(std::move(ext_info_file)) {}

bool BindState::files_exist_unlocked() const {
  std::error_code ec;
  return std::filesystem::exists(desc_file_, ec) && std::filesystem::exists(sec_file_, ec);
}

bool BindState::files_exist() {
  auto g = record_.lock();
  return files_exist_unlocked();
}

bool BindState::is_bind() { return record_.lock()->is_bind; }

quil_base::Result<void> BindState::load() {
  auto g = record_.lock();
  return load_unlocked(*g);
}

quil_base::Result<void> BindState::load_unlocked(Record& r) {
  if (!files_exist_unlocked()) {
    QLOG_WARN("desc_file or sec_file not exists! {}, {}", desc_file_.string(), sec_file_.string());
    r.is_bind = false;
    return {};
  }
  std::vector<uint8_t> buf;
  auto dev = objects::Device::decode_from_file(desc_file_, buf);
  quil_base::Result<objects::DeviceId> id = dev ? objects::object_impl::device_id(dev->first.desc)
                                                : quil_base::Result<objects::DeviceId>(std::unexpected(dev.error()));
  if (!id) {
    std::string msg = fmt::format("load device file error! file={}, {}", desc_file_.string(), id.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  // The files must be one identity, as a bind would have written them: a key of
  // another device, or an owner that did not sign the device, is no binding (a restore
  // or a bind cut off half-way, or files put together by hand).
  if (auto whole = identity::check_files(identity::IdentityFiles{desc_file_, sec_file_, zone_owner_file(), ext_info_file_},
                                         identity::Need::Bound);
      !whole) {
    std::string msg =
        fmt::format("identity files are not one consistent identity, the node counts as unbound! {}", whole.error().msg());
    QLOG_ERROR("{}", msg);
    r.is_bind = false;
    return quil_base::err(ErrorCode::InvalidData, std::move(msg));
  }
  r.info_json.reset();
  r.device = quil_base::base::hex_encode(std::span<const uint8_t>(buf.data(), dev->second));
  r.device_id = id->to_string();

  std::string read_error;
  if (auto text = control_bind::read_text(ext_info_file_, read_error)) {
    auto info = BindExtInfo::from_json(*text);
    if (info) {
      r.ext_info = std::move(*info);
    } else {
      QLOG_ERROR("parse bind ext info file error! file={}, value={}, {}", ext_info_file_.string(),
                 quil_base::base::text_excerpt(*text), info.error().msg());
    }
  } else {
    QLOG_WARN("load bind ext info file error! file={}, {}", ext_info_file_.string(), read_error);
  }
  r.is_bind = true;
  return {};
}

void BindState::on_bind(std::string owner, std::string device, std::string device_id, int32_t index,
                        bool write_ext_info) {
  auto g = record_.lock();
  BindExtInfo info{std::move(owner), index};
  if (write_ext_info) {
    const std::string text = info.to_json();
    if (auto w = quil_platform::fs::write_file_atomic(ext_info_file_, std::string_view(text)); !w) {
      QLOG_ERROR("save bind ext info to file failed! file={}, {}", ext_info_file_.string(), w.error().message());
    } else {
      QLOG_INFO("save bind ext info to file success! file={}, info={}", ext_info_file_.string(), text);
    }
  }
  g->info_json.reset();
  g->ext_info = std::move(info);
  g->device = std::move(device);
  g->device_id = std::move(device_id);
  g->is_bind = true;
}

BindInfo BindState::get_info() {
  auto g = record_.lock();
  return info_unlocked(*g);
}

std::string BindState::get_info_json() {
  auto g = record_.lock();
  if (!g->info_json) g->info_json = info_unlocked(*g).to_json();
  return *g->info_json;
}

bool BindState::append_info_json(std::string& out) {
  auto g = record_.lock();
  if (!g->info_json) g->info_json = info_unlocked(*g).to_json();
  out += *g->info_json;
  return g->is_bind;
}

BindInfo BindState::info_unlocked(const Record& r) {
  const Record* g = &r;
  BindInfo out;
  if (g->device) {
    out.device = *g->device;
    std::vector<uint8_t> scratch;
    auto dev = quil_base::codec::raw_decode_from_hex<objects::Device>(*g->device, scratch);
    if (!dev) {
      QLOG_ERROR("decode device.desc string failed! device={}, {}", *g->device, dev.error().to_string());
    } else {
      if (auto id = objects::object_impl::device_id(dev->desc)) out.device_id = id->to_string();
      if (dev->desc.owner) {
        out.owner_id = dev->desc.owner->to_string();
      } else {
        QLOG_ERROR("device has no owner! device={}", *g->device);
      }
      if (auto name = objects::object_impl::device_name(*dev)) {
        out.name = *name;
      } else {
        QLOG_WARN("device has no name! device={}", *g->device);
      }
      if (dev->desc.area) {
        out.area = dev->desc.area->to_string();
      } else {
        QLOG_ERROR("device has no area! device={}", *g->device);
      }
      out.unique_id = dev->desc.desc_content.unique_id().to_string();
    }
  }
  if (g->ext_info) out.index = g->ext_info->index;
  return out;
}

std::optional<std::pair<std::string, std::string>> BindState::bound_ids() {
  if (!is_bind()) return std::nullopt;
  BindInfo info = get_info();
  return std::pair{info.device_id, info.owner_id};
}

void BindState::start_monitor(const asio::any_io_executor& ex, std::chrono::milliseconds interval) {
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [self, interval]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          if (self->is_bind()) break;
          // A restore may have written one identity file and not yet the others.
          if (self->files_exist() && (!self->monitor_gate_ || self->monitor_gate_())) {
            (void)self->load();
            if (self->is_bind()) break;
          }
          timer.expires_after(interval);
          std::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        QLOG_INFO("monitor bind success! now will stop monitor!");
      },
      asio::detached);
}

}  // namespace hox_control
