#pragma once
// LocalDeviceManager: the process-wide cache of the device descriptors kept in
// {root}/etc/desc. A name N stands for the files N.desc (a Device object) and N.sec (its
// private key, optional). Each name is read from disk at most once successfully per
// process; failures are not cached. Logs under quil_util::util::local_device_manager.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_debug/check/reentry_checked_mutex.h"

namespace quil_util::device {

struct LocalDeviceEntry {
  quil_base::objects::Device device;
  std::optional<quil_base::crypto::PrivateKey> private_key;
};

class LocalDeviceManager {
 public:
  // A manager over `desc_dir` with an empty cache.
  explicit LocalDeviceManager(std::filesystem::path desc_dir);

  // The process-wide manager over {root}/etc/desc, the root read at first use.
  static LocalDeviceManager& instance();

  // A copy of the entry for `name` (compared byte for byte), read through load_from_dir
  // on the first successful request and answered from memory afterwards. The lock is
  // held while the files are read, so concurrent requests read them once.
  quil_base::Result<LocalDeviceEntry> load(std::string_view name);

  // Reads `name`.desc and `name`.sec of the folder without touching any cache. Failures
  // (logged at error): NotFound "desc file not exists! file={}", InvalidFormat "load desc
  // file error! file={}, {}", UnSupport "unsupport desc type! file={}, desc={}",
  // InvalidFormat "load sec file error! file={}, {}". A missing sec file only warns
  // ("sec file not exists! file={}"): the entry has no key.
  static quil_base::Result<LocalDeviceEntry> load_from_dir(const std::filesystem::path& dir, std::string_view name);

  // Replaces the cached entry of `name`. For the program that has just written new
  // files for that name (the installer's identity generation): later requests in the
  // same process then see the new identity instead of the one read before.
  void update(std::string_view name, LocalDeviceEntry entry);

  const std::filesystem::path& desc_dir() const { return desc_dir_; }

 private:
  using EntryMap = std::map<std::string, LocalDeviceEntry, std::less<>>;
  std::filesystem::path desc_dir_;
  quil_debug::check::ReentryCheckedMutex<EntryMap> entries_;
};

}  // namespace quil_util::device
