#include "hox_installer/desc_gen.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "hox_installer/desc_tool.h"
#include "hox_installer/paths.h"
#include "quil_base/base/clock.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_platform/net_if.h"

namespace hox_installer {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::desc_gen";
namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

std::unexpected<quil_base::Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::err(code, std::move(msg));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

Result<std::optional<std::string>> read_mac_address() {
  auto adapters = quil_platform::net_if::adapters();
  if (!adapters) return quil_base::err(quil_base::Error::from_error_code(adapters.error()));
  for (const auto& a : *adapters) {
    if (a.is_loopback() || a.hw_addr.size() != 6) continue;
    if (std::all_of(a.hw_addr.begin(), a.hw_addr.end(), [](uint8_t b) { return b == 0; })) continue;
    std::string text;
    for (uint8_t b : a.hw_addr) text += fmt::format("{:02x}", b);
    return std::optional<std::string>(std::move(text));
  }
  return std::optional<std::string>();
}

DeviceDescGenerator::DeviceDescGenerator(const fs::path& root, quil_util::device::LocalDeviceManager& devices)
    : root_(root),
      desc_file_(desc_dir(root) / "device.desc"),
      sec_file_(desc_dir(root) / "device.sec"),
      devices_(devices) {}

bool DeviceDescGenerator::exists() const { return path_exists(desc_file_) && path_exists(sec_file_); }

Result<void> DeviceDescGenerator::load() {
  QUIL_TRY(auto entry, devices_.load("device"));
  QUIL_TRY(auto id, quil_base::objects::object_impl::device_id(entry.device.desc));
  QLOG_INFO("got device_id: {}", id.to_string());
  identity_ = std::move(entry);
  device_id_ = id;
  return {};
}

std::string DeviceDescGenerator::device_id_text() const { return device_id_ ? device_id_->to_string() : std::string(); }

Result<void> DeviceDescGenerator::move_aside() {
  const auto now = quil_base::base::clock().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const fs::path dir = desc_file_.parent_path();
  const fs::path new_desc = dir / fmt::format("device_{}.desc", ms);
  const fs::path new_sec = dir / fmt::format("device_{}.sec", ms);
  QLOG_WARN("device.desc or device.sec already exists, now will rename! {} => {} , {} => {}", desc_file_.string(),
            new_desc.string(), sec_file_.string(), new_sec.string());

  // Only the files that are there move: a half-made identity (one file of the pair) is
  // repaired instead of failing on the missing one. A name already taken is never
  // overwritten, so no earlier identity is lost.
  for (const auto& [from, to] : {std::pair{desc_file_, new_desc}, std::pair{sec_file_, new_sec}}) {
    if (!path_exists(from)) continue;
    std::error_code ec;
    if (path_exists(to)) ec = std::make_error_code(std::errc::file_exists);
    if (!ec) fs::rename(from, to, ec);
    if (ec) {
      QLOG_ERROR("rename file error! {} => {}, err={}", from.string(), to.string(), sys_error_text(ec));
      return quil_base::err(quil_base::Error::from_error_code(ec));
    }
  }
  // A key moved aside stays private whatever mode it had.
  if (path_exists(new_sec)) {
    std::error_code ec;
    fs::permissions(new_sec, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec) {
      return fail(ErrorCode::Unknown, fmt::format("set mode of {} failed! err={}", new_sec.string(), sys_error_text(ec)));
    }
  }
  return {};
}

Result<void> DeviceDescGenerator::generate(bool force) {
  if (std::error_code ec = create_desc_dir(root_)) {
    return fail(ErrorCode::Unknown,
                fmt::format("create desc dir failed! dir={}, err={}", desc_dir(root_).string(), sys_error_text(ec)));
  }
  if (path_exists(desc_file_) || path_exists(sec_file_)) {
    if (!force) {
      return fail(ErrorCode::Unknown,
                  fmt::format("device.desc or device.sec already exists! {}, {}\nto overwrite, use --force arg\n"
                              "and retry!!!",
                              desc_file_.string(), sec_file_.string()));
    }
    QUIL_TRY_VOID(move_aside());
  }
  QLOG_INFO("now will local init device.desc");

  auto mac = read_mac_address();
  if (!mac) return fail(ErrorCode::Unknown, fmt::format("get mac address error! err={}", mac.error().to_string()));
  if (!*mac) return fail(ErrorCode::Unknown, "get mac is none!");
  unique_id_text_ = **mac;
  QLOG_INFO("retrive mac address: {}", unique_id_text_);

  auto made = desc::create_device_desc(std::nullopt, 0, kKeyBits, unique_id_text_, std::nullopt, {}, {}, std::nullopt);
  if (!made) return fail(ErrorCode::Unknown, "create device desc error!");
  auto id = quil_base::objects::object_impl::device_id(made->first.desc);
  if (!id) return fail(ErrorCode::Unknown, fmt::format("create device desc error! {}", id.error().to_string()));
  QLOG_INFO("gen new peerid: {}", id->to_string());
  identity_ = quil_util::device::LocalDeviceEntry{made->first, made->second};
  device_id_ = *id;

  // The key first: a device.desc never exists without its key.
  auto sec = quil_base::codec::encode_to_file(made->second, sec_file_, kSecretFileMode);
  if (!sec) {
    return fail(ErrorCode::Unknown,
                fmt::format("encode sceret to file failed, file={}, e={}", sec_file_.string(), sec.error().to_string()));
  }
  QLOG_INFO("encode sceret to file success: {}, count={}", sec_file_.string(), *sec);
  auto desc = quil_base::codec::encode_to_file(made->first, desc_file_, kConfigFileMode);
  if (!desc) {
    return fail(ErrorCode::Unknown,
                fmt::format("encode desc to file failed, file={}, e={}", desc_file_.string(), desc.error().to_string()));
  }
  QLOG_INFO("encode desc to file success: {}, count={}", desc_file_.string(), *desc);

  // Later steps of this run (the upload) load "device" through the manager, which may
  // still hold the identity just moved aside.
  devices_.update("device", *identity_);
  return {};
}

}  // namespace hox_installer
