#include "quil_util/device/local_device_manager.h"

#include <vector>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"
#include "quil_util/device/object_debug.h"
#include "quil_util/util/path_util.h"

namespace quil_util::device {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::local_device_manager";

}  // namespace

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

namespace device_local_device_manager {
namespace {

std::unexpected<quil_base::Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::err(code, std::move(msg));
}
}  // namespace
}  // namespace device_local_device_manager

LocalDeviceManager::LocalDeviceManager(fs::path desc_dir) : desc_dir_(std::move(desc_dir)), entries_(EntryMap{}) {}

LocalDeviceManager& LocalDeviceManager::instance() {
  static LocalDeviceManager manager(util::get_quil_root_path() / "etc" / "desc");
  return manager;
}

Result<LocalDeviceEntry> LocalDeviceManager::load(std::string_view name) {
  auto guard = entries_.lock();
  if (auto it = guard->find(name); it != guard->end()) return it->second;
  QUIL_TRY(auto entry, load_from_dir(desc_dir_, name));
  guard->insert_or_assign(std::string(name), entry);
  return entry;
}

Result<LocalDeviceEntry> LocalDeviceManager::load_from_dir(const fs::path& dir, std::string_view name) {
  const fs::path desc_file = dir / (std::string(name) + ".desc");
  std::error_code ec;
  if (!fs::is_regular_file(desc_file, ec)) {
    return device_local_device_manager::fail(ErrorCode::NotFound, fmt::format("desc file not exists! file={}", desc_file.string()));
  }
  std::vector<uint8_t> buf;
  auto obj = quil_base::objects::StandardObject::decode_from_file(desc_file, buf);
  if (!obj) {
    return device_local_device_manager::fail(ErrorCode::InvalidFormat,
                fmt::format("load desc file error! file={}, {}", desc_file.string(), obj.error().to_string()));
  }
  QLOG_INFO("load desc success! file={}", desc_file.string());
  auto* device = obj->first.get_if<quil_base::objects::Device>();
  if (device == nullptr) {
    return device_local_device_manager::fail(ErrorCode::UnSupport, fmt::format("unsupport desc type! file={}, desc={}", desc_file.string(),
                                                  standard_object_debug(obj->first)));
  }
  LocalDeviceEntry entry{std::move(*device), std::nullopt};

  const fs::path sec_file = dir / (std::string(name) + ".sec");
  if (fs::is_regular_file(sec_file, ec)) {
    std::vector<uint8_t> sec_buf;
    auto read = quil_base::objects::object_impl::detail::read_file_append(sec_file, sec_buf);
    if (!read) {
      return device_local_device_manager::fail(ErrorCode::InvalidFormat,
                  fmt::format("load sec file error! file={}, {}", sec_file.string(), read.error().to_string()));
    }
    auto key = quil_base::crypto::PrivateKey::raw_decode(quil_base::codec::Input(sec_buf));
    if (!key) {
      return device_local_device_manager::fail(ErrorCode::InvalidFormat,
                  fmt::format("load sec file error! file={}, {}", sec_file.string(), key.error().to_string()));
    }
    QLOG_INFO("load sec success! file={}", sec_file.string());
    entry.private_key = std::move(key->first);
  } else {
    QLOG_WARN("sec file not exists! file={}", sec_file.string());
  }
  return entry;
}

void LocalDeviceManager::update(std::string_view name, LocalDeviceEntry entry) {
  auto guard = entries_.lock();
  guard->insert_or_assign(std::string(name), std::move(entry));
}

}  // namespace quil_util::device
