#include "hox_installer/desc_gen.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "hox_installer/desc_tool.h"
#include "hox_installer/paths.h"
#include "quil_base/base/clock.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_platform/net_if.h"
#include "quil_util/device/local_device.h"

namespace hox_installer {
namespace {

constexpr std::string_view kLogTarget = "hox_installer::desc_gen";

}  // namespace

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::Result;

namespace installer_desc_gen {
namespace {

std::unexpected<quil_base::Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return quil_base::err(code, std::move(msg));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Makes the renames in the folder durable; a failure only costs durability.
void sync_dir(const fs::path& dir) { (void)quil_platform::fs::sync_dir(dir); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A key moved aside stays private whatever mode it had.
Result<void> make_private(const fs::path& file) {
  std::error_code ec;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) {
    return fail(ErrorCode::Unknown, fmt::format("set mode of {} failed! err={}", file.string(), sys_error_text(ec)));
  }
  return {};
}

// The value's encoding in a synced temporary file beside `file`: its path and size.
template <class T>
Result<std::pair<fs::path, size_t>> write_encoded_temp(const T& value, const fs::path& file, uint32_t mode) {
  QUIL_TRY(auto bytes, quil_base::codec::encode_to_vec(value));
  auto tmp = quil_platform::fs::write_temp_file(file, bytes, mode);
  if (!tmp) return quil_base::err(quil_base::Error::from_error_code(tmp.error()));
  return std::pair<fs::path, size_t>(std::move(*tmp), bytes.size());
}

std::string hex_text(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::optional<std::string> read_machine_id(const fs::path& file) {
  std::ifstream in(file);
  std::string id;
  if (!in || !(in >> id)) return std::nullopt;
  if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(uint8_t(c)) != 0; }))
    return std::nullopt;
  return id;
}
}  // namespace
}  // namespace installer_desc_gen

Result<std::optional<std::string>> read_mac_address() {
  auto adapters = quil_platform::net_if::adapters();
  if (!adapters) return quil_base::err(quil_base::Error::from_error_code(adapters.error()));
  // The address must survive reboots: only network cards count, since virtual
  // interfaces (ifb, veth, bridges) may get a random address each boot. An interface
  // that is up wins over one that is down; ties go by name, not by index order.
  const quil_platform::net_if::NetAdapter* best = nullptr;
  auto rank = [](const quil_platform::net_if::NetAdapter& a) {
    return (a.flags & quil_platform::net_if::kFlagUp) != 0 ? 0 : 1;
  };
  for (const auto& a : *adapters) {
    if (a.is_loopback() || !a.physical || a.hw_addr.size() != 6) continue;
    if (std::all_of(a.hw_addr.begin(), a.hw_addr.end(), [](uint8_t b) { return b == 0; })) continue;
    if (!best || rank(a) < rank(*best) || (rank(a) == rank(*best) && a.name < best->name)) best = &a;
  }
  if (!best) return std::optional<std::string>();
  return std::optional<std::string>(installer_desc_gen::hex_text(best->hw_addr));
}

std::optional<FallbackUniqueId> read_fallback_unique_id(const fs::path& machine_id_file) {
  if (auto id = installer_desc_gen::read_machine_id(machine_id_file)) {
    auto h = quil_base::crypto::hash_data("hox-installer unique id\n" + *id);
    std::array<uint8_t, 6> addr;
    std::copy_n(h.data(), addr.size(), addr.begin());
    addr[0] = uint8_t((addr[0] | 0x02) & ~0x01);  // locally administered, unicast
    return FallbackUniqueId{installer_desc_gen::hex_text(addr), "machine id " + machine_id_file.string()};
  }
  auto adapters = quil_platform::net_if::adapters();
  if (!adapters) return std::nullopt;
  const quil_platform::net_if::NetAdapter* best = nullptr;
  for (const auto& a : *adapters) {
    if (a.is_loopback() || (a.flags & quil_platform::net_if::kFlagUp) == 0 || a.hw_addr.size() != 6) continue;
    // Universally administered and unicast: assigned by a vendor, not made up at boot.
    if ((a.hw_addr[0] & 0x03) != 0) continue;
    if (std::all_of(a.hw_addr.begin(), a.hw_addr.end(), [](uint8_t b) { return b == 0; })) continue;
    if (!best || a.name < best->name) best = &a;
  }
  if (!best) return std::nullopt;
  return FallbackUniqueId{installer_desc_gen::hex_text(best->hw_addr), "interface " + best->name};
}

DeviceDescGenerator::DeviceDescGenerator(const fs::path& root, quil_util::device::LocalDeviceManager& devices)
    : root_(root),
      desc_file_(desc_dir(root) / "device.desc"),
      sec_file_(desc_dir(root) / "device.sec"),
      devices_(devices) {}

bool DeviceDescGenerator::exists() const { return installer_desc_gen::path_exists(desc_file_) && installer_desc_gen::path_exists(sec_file_); }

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

  // Only the files that are there move: a half-made identity (one file of the pair) is
  // repaired instead of failing on the missing one. A name already taken is never
  // overwritten, so no earlier identity is lost.
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const auto& [from, to] : {std::pair{desc_file_, new_desc}, std::pair{sec_file_, new_sec}}) {
    if (installer_desc_gen::path_exists(from)) moves.emplace_back(from, to);
  }
  std::string names;
  for (const auto& [from, to] : moves) {
    names += fmt::format("{}{} => {}", names.empty() ? "" : " , ", from.string(), to.string());
  }
  QLOG_WARN("device.desc or device.sec already exists, now will rename! {}", names);
  for (const auto& [from, to] : moves) {
    if (installer_desc_gen::path_exists(to)) {
      std::error_code ec = std::make_error_code(std::errc::file_exists);
      QLOG_ERROR("rename file error! {} => {}, err={}", from.string(), to.string(), sys_error_text(ec));
      return quil_base::err(quil_base::Error::from_error_code(ec));
    }
  }
  // The descriptor first: a kill between the two renames leaves device.sec beside the
  // moved descriptor with the same key, which the next run finishes moving.
  for (const auto& [from, to] : moves) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      QLOG_ERROR("rename file error! {} => {}, err={}", from.string(), to.string(), sys_error_text(ec));
      return quil_base::err(quil_base::Error::from_error_code(ec));
    }
  }
  installer_desc_gen::sync_dir(dir);
  if (installer_desc_gen::path_exists(new_sec)) {
    if (auto r = installer_desc_gen::make_private(new_sec); !r) return r;
  }
  return {};
}

Result<void> DeviceDescGenerator::generate(bool force) {
  if (std::error_code ec = create_desc_dir(root_)) {
    return installer_desc_gen::fail(ErrorCode::Unknown,
                fmt::format("create desc dir failed! dir={}, err={}", desc_dir(root_).string(), sys_error_text(ec)));
  }
  const bool old_files = installer_desc_gen::path_exists(desc_file_) || installer_desc_gen::path_exists(sec_file_);
  if (old_files && !force) {
    return installer_desc_gen::fail(ErrorCode::Unknown,
                fmt::format("device.desc or device.sec already exists! {}, {}\nto overwrite, use --force arg\n"
                            "and retry!!!",
                            desc_file_.string(), sec_file_.string()));
  }
  QLOG_INFO("now will local init device.desc");

  auto mac = read_mac_address();
  if (!mac) return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("get mac address error! err={}", mac.error().to_string()));
  if (*mac) {
    unique_id_text_ = **mac;
    QLOG_INFO("retrive mac address: {}", unique_id_text_);
  } else if (auto fallback = read_fallback_unique_id(machine_id_file_)) {
    unique_id_text_ = fallback->text;
    QLOG_WARN("no network card has a mac address, the unique id falls back to the {}: {}", fallback->source,
              unique_id_text_);
  } else {
    return installer_desc_gen::fail(ErrorCode::Unknown, "get mac is none!");
  }

  auto made = desc::create_device_desc(std::nullopt, 0, kKeyBits, unique_id_text_, std::nullopt, {}, {}, std::nullopt);
  if (!made) return installer_desc_gen::fail(ErrorCode::Unknown, "create device desc error!");
  auto id = quil_base::objects::object_impl::device_id(made->first.desc);
  if (!id) return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("create device desc error! {}", id.error().to_string()));
  QLOG_INFO("gen new peerid: {}", id->to_string());
  identity_ = quil_util::device::LocalDeviceEntry{made->first, made->second};
  device_id_ = *id;

  // The pair is committed together: both files are written and synced under temporary
  // names first, then the old pair moves aside, then the key and the descriptor are
  // renamed into place. A kill leaves the old pair, the new pair, or a state that
  // complete_interrupted_identity finishes on the next run.
  auto sec_tmp = installer_desc_gen::write_encoded_temp(made->second, sec_file_, kSecretFileMode);
  if (!sec_tmp) {
    return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("encode sceret to file failed, file={}, e={}", sec_file_.string(),
                                                sec_tmp.error().to_string()));
  }
  auto desc_tmp = installer_desc_gen::write_encoded_temp(made->first, desc_file_, kConfigFileMode);
  if (!desc_tmp) {
    installer_desc_gen::remove_quietly(sec_tmp->first);
    return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("encode desc to file failed, file={}, e={}", desc_file_.string(),
                                                desc_tmp.error().to_string()));
  }
  if (old_files) {
    if (auto r = move_aside(); !r) {
      installer_desc_gen::remove_quietly(sec_tmp->first);
      installer_desc_gen::remove_quietly(desc_tmp->first);
      return r;
    }
  }
  if (auto c = quil_platform::fs::commit_temp_file(sec_tmp->first, sec_file_); !c) {
    installer_desc_gen::remove_quietly(desc_tmp->first);
    return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("encode sceret to file failed, file={}, e={}", sec_file_.string(),
                                                sys_error_text(c.error())));
  }
  QLOG_INFO("encode sceret to file success: {}, count={}", sec_file_.string(), sec_tmp->second);
  if (auto c = quil_platform::fs::commit_temp_file(desc_tmp->first, desc_file_); !c) {
    return installer_desc_gen::fail(ErrorCode::Unknown, fmt::format("encode desc to file failed, file={}, e={}", desc_file_.string(),
                                                sys_error_text(c.error())));
  }
  QLOG_INFO("encode desc to file success: {}, count={}", desc_file_.string(), desc_tmp->second);

  // Later steps of this run (the upload) load "device" through the manager, which may
  // still hold the identity just moved aside.
  devices_.update("device", *identity_);
  return {};
}

std::vector<std::string> complete_interrupted_identity(const fs::path& root) {
  std::vector<std::string> done;
  const fs::path dir = desc_dir(root);
  const fs::path desc = dir / "device.desc";
  const fs::path sec = dir / "device.sec";
  if (!installer_desc_gen::path_exists(sec) || installer_desc_gen::path_exists(desc)) return done;
  // Whether the descriptor file holds the device of device.sec's key.
  auto matches = [&](const fs::path& candidate) {
    auto pair = quil_util::device::load_device(candidate, sec);
    return pair && pair->first.desc.public_key == pair->second.public_key();
  };
  auto finish = [&](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      QLOG_ERROR("rename file error! {} => {}, err={}", from.string(), to.string(), sys_error_text(ec));
      return;
    }
    installer_desc_gen::sync_dir(dir);
    QLOG_INFO("complete interrupted write: {} => {}", from.string(), to.string());
    done.push_back(fmt::format("{} => {}", from.string(), to.string()));
  };

  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  std::sort(entries.begin(), entries.end());

  // A new key was committed and its descriptor is still under its temporary name.
  const auto stale = quil_platform::fs::stale_temp_files(dir);
  for (const auto& tmp : stale) {
    auto name = quil_platform::fs::parse_temp_file_name(tmp.filename().string());
    if (tmp.parent_path() == dir && name && name->target == "device.desc" && matches(tmp)) {
      finish(tmp, desc);
      return done;
    }
  }
  // An old pair was being moved aside: its descriptor is there already, its key not.
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    if (!name.starts_with("device_") || !name.ends_with(".desc")) continue;
    fs::path moved_sec = p;
    moved_sec.replace_extension(".sec");
    if (installer_desc_gen::path_exists(moved_sec) || !matches(p)) continue;
    finish(sec, moved_sec);
    if (!done.empty()) (void)installer_desc_gen::make_private(moved_sec);
    return done;
  }
  return done;
}

}  // namespace hox_installer
