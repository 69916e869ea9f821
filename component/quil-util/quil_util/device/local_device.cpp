#include "quil_util/device/local_device.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_util/device/builtin_devices.h"
#include "quil_util/device/dir_loader.h"
#include "quil_util/util/path_util.h"

namespace quil_util::device {
namespace {

constexpr std::string_view kLogTarget = "quil_util::util::zav_util";

}  // namespace

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::crypto::PrivateKey;

namespace device_local_device {
namespace {

constexpr std::string_view kSnDirTarget = "quil_util::util::sn_dir";

// Builds the text once, logs it at error under the SN directory target and returns it.
std::unexpected<quil_base::Error> sn_dir_fail(ErrorCode code, std::string msg) {
  QLOG_TARGET(quil_base::log::Level::Error, kSnDirTarget, "{}", msg);
  return quil_base::err(code, std::move(msg));
}

Result<PrivateKey> decode_key_file(const fs::path& path) {
  std::vector<uint8_t> buf;
  QUIL_TRY_VOID(objects::object_impl::detail::read_file_append(path, buf));
  QUIL_TRY(auto key, PrivateKey::raw_decode(quil_base::codec::Input(buf)));
  return std::move(key.first);
}

std::string device_id_text(const objects::Device& d) {
  auto id = objects::object_impl::device_id(d.desc);
  return id ? id->to_string() : id.error().to_string();
}
}  // namespace
}  // namespace device_local_device

Result<std::pair<objects::StandardObject, PrivateKey>> load_desc_and_sec(const fs::path& desc, const fs::path& sec) {
  QLOG_DEBUG("will open secret file: {}", sec.string());
  QUIL_TRY(auto key, device_local_device::decode_key_file(sec));
  QLOG_DEBUG("will open desc file: {}", desc.string());
  std::vector<uint8_t> buf;
  QUIL_TRY(auto obj, objects::StandardObject::decode_from_file(desc, buf));
  return std::pair<objects::StandardObject, PrivateKey>(std::move(obj.first), std::move(key));
}

Result<std::pair<objects::Device, PrivateKey>> load_device(const fs::path& desc, const fs::path& sec) {
  QUIL_TRY(auto pair, load_desc_and_sec(desc, sec));
  auto* device = pair.first.get_if<objects::Device>();
  if (device == nullptr) return quil_base::err(ErrorCode::NotMatch, "not device desc");
  return std::pair<objects::Device, PrivateKey>(std::move(*device), std::move(pair.second));
}

Result<std::pair<objects::Device, PrivateKey>> get_default_device_desc() {
  const fs::path dir = util::get_quil_root_path() / "etc" / "desc";
  return load_device(dir / "device.desc", dir / "device.sec");
}

DeviceList load_device_objects_from_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {};
  DirObjectsLoader loader({dir});
  loader.load();
  DeviceList out;
  for (const auto& [file, bytes] : loader.objects) {
    auto d = objects::Device::raw_decode(quil_base::codec::Input(bytes));
    if (!d) {
      QLOG_ERROR("invalid local device object: file={}, {}", file.string(), d.error().to_string());
      continue;
    }
    QLOG_INFO("load local device object: file={}, id={}", file.string(), device_local_device::device_id_text(d->first));
    out.push_back(std::move(d->first));
  }
  return out;
}

DeviceList load_device_objects_from_file(const fs::path& file) {
  std::vector<uint8_t> buf;
  auto d = objects::Device::decode_from_file(file, buf);
  if (!d) {
    QLOG_ERROR("invalid local device object: file={}, {}", file.string(), d.error().to_string());
    return {};
  }
  QLOG_INFO("load local device object: file={}, id={}", file.string(), device_local_device::device_id_text(d->first));
  DeviceList out;
  out.push_back(std::move(d->first));
  return out;
}

DeviceList load_local_sn_list(const fs::path& desc_dir) {
  std::error_code ec;
  const fs::path sn_dir = desc_dir / "sn";
  if (fs::is_directory(sn_dir, ec)) return load_device_objects_from_dir(sn_dir);
  const fs::path sn_file = desc_dir / "sn.desc";
  ec.clear();
  auto st = fs::status(sn_file, ec);
  if (!ec && fs::exists(st)) return load_device_objects_from_file(sn_file);
  return {};
}

DeviceList load_builtin_sn_list(quil_base::base::ReleaseChannel channel) {
  if (channel == quil_base::base::ReleaseChannel::Stable) return {};
  auto bytes = builtin_sn_dir(channel.to_string());
  if (!bytes) quil_base::panic(fmt::format("make builtin sn list failed: {}", bytes.error().to_string()));
  auto list = parse_sn_dir(quil_base::codec::Input(*bytes));
  if (!list) quil_base::panic(fmt::format("parse builtin sn list failed: {}", list.error().to_string()));
  return std::move(*list);
}

Result<std::pair<objects::ObjectId, std::span<const uint8_t>>> get_sn_item_from_dir_body(
    const objects::ObjectId& dir_id, const objects::Dir& dir, const objects::InnerNodeInfo& entry) {
  const auto* listed = std::get_if<objects::ObjectId>(&entry.node.value());
  if (listed == nullptr) {
    return device_local_device::sn_dir_fail(ErrorCode::NotSupport, fmt::format("dir desc inner node format for sn config not support! "
                                                          "id={}, node={}",
                                                          dir_id.to_string(), entry.debug_string()));
  }
  if (!dir.body) {
    return device_local_device::sn_dir_fail(ErrorCode::InvalidData, fmt::format("dir body content not exists! id={}", dir_id.to_string()));
  }
  const auto* list = std::get_if<objects::DirBodyObjList>(&dir.body->content.value());
  if (list == nullptr) {
    return device_local_device::sn_dir_fail(ErrorCode::NotSupport,
                       fmt::format("dir body chunk content format for sn config not support! id={}", dir_id.to_string()));
  }
  auto it = list->find(*listed);
  if (it == list->end()) {
    return device_local_device::sn_dir_fail(ErrorCode::NotFound, fmt::format("load sn item from dir body but not found! id={}, sn={}",
                                                        dir_id.to_string(), listed->to_string()));
  }
  return std::pair<objects::ObjectId, std::span<const uint8_t>>(*listed, std::span<const uint8_t>(it->second));
}

Result<DeviceList> parse_sn_dir(quil_base::codec::Input bytes) {
  QUIL_TRY(auto decoded, objects::Dir::raw_decode(bytes));
  const objects::Dir& dir = decoded.first;
  QUIL_TRY(objects::ObjectId dir_id, dir.calculate_id());

  const auto* obj_list = std::get_if<objects::NDNObjectList>(&dir.desc.desc_content.obj_list.value());
  if (obj_list == nullptr) {
    return device_local_device::sn_dir_fail(ErrorCode::NotSupport,
                       fmt::format("dir chunk mode for sn config not support! id={}", dir_id.to_string()));
  }
  DeviceList out;
  for (const auto& [path, info] : obj_list->object_map) {
    std::string_view name = path.unchecked_text();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (!name.starts_with("list/")) continue;

    QUIL_TRY(auto item, get_sn_item_from_dir_body(dir_id, dir, info));
    auto device = objects::Device::raw_decode(item.second);
    if (!device) {
      return device_local_device::sn_dir_fail(ErrorCode::InvalidData,
                         fmt::format("invalid sn device object: dir={}, sn={}, {}", dir_id.to_string(),
                                     item.first.to_string(), device.error().to_string()));
    }
    auto real = device->first.calculate_id();
    if (!real) {
      return device_local_device::sn_dir_fail(ErrorCode::InvalidData,
                         fmt::format("invalid sn device object: dir={}, sn={}, {}", dir_id.to_string(),
                                     item.first.to_string(), real.error().to_string()));
    }
    if (*real != item.first) {
      return device_local_device::sn_dir_fail(ErrorCode::InvalidData,
                         fmt::format("sn device id not matched with configed in dir! dir={}, config={}, real={}",
                                     dir_id.to_string(), item.first.to_string(), real->to_string()));
    }
    QLOG_TARGET(quil_base::log::Level::Info, device_local_device::kSnDirTarget, "got sn device from dir config: dir={}, sn={}",
                dir_id.to_string(), real->to_string());
    out.push_back(std::move(device->first));
  }
  return out;
}

const DeviceList& SnListSource::get() {
  std::call_once(local_once_, [this] { local_ = load_local_sn_list(desc_dir_); });
  if (!local_.empty()) return local_;
  std::call_once(builtin_once_, [this] { builtin_ = load_builtin_sn_list(channel_); });
  return builtin_;
}

const DeviceList& get_sn_list() {
  static SnListSource source(util::get_quil_root_path() / "etc" / "desc", quil_base::base::channel::get_channel());
  return source.get();
}

}  // namespace quil_util::device
