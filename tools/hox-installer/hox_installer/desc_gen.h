#pragma once
// DeviceDescGenerator: the node's identity in {root}/etc/desc, kept or made anew. A new
// identity is a 1024-bit RSA key pair and an unsigned Device whose unique id comes from
// the machine's MAC address (or, lacking a network card, the fallback below), written as
// device.sec (the key, mode 0600) and device.desc.
// Old files are moved aside under new names, never overwritten. Logs under
// hox_installer::desc_gen.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_util/device/local_device_manager.h"

namespace hox_installer {

// The MAC address the unique id of a new device comes from, as twelve lower-case hex
// digits ("001a2b3c4d5e"): of the network cards (physical, not loopback) with a
// non-zero 6-byte hardware address, the first by name among those that are up, else
// the first by name. Virtual interfaces never count. nullopt when there is none; an
// error when the adapters cannot be listed.
quil_base::Result<std::optional<std::string>> read_mac_address();

// The unique-id text for a machine without a network card (containers, most cloud
// machines), as twelve hex digits like a MAC address; `source` says where it came from.
// First choice: the machine id in `machine_id_file` (32 hex digits), hashed so that the
// public device object does not carry it, and marked as a locally administered
// address so it cannot equal a real card's. Second: the first by name of the
// interfaces that are up, not loopback, with a universally administered (vendor
// assigned, hence stable) address. nullopt when neither exists.
struct FallbackUniqueId {
  std::string text;
  std::string source;
};
std::optional<FallbackUniqueId> read_fallback_unique_id(const std::filesystem::path& machine_id_file);

// Finishes a commit of the identity pair that a killed run left half done, judged by
// the files in {root}/etc/desc: a lone device.sec beside a temporary device.desc of a
// writer that has ended, holding the device of that key, gets that descriptor renamed
// into place; a lone device.sec whose descriptor was moved aside already to
// device_{ms}.desc follows it to device_{ms}.sec. Returns the renames done
// ("<from> => <to>"); nothing is done in any other state.
std::vector<std::string> complete_interrupted_identity(const std::filesystem::path& root);

class DeviceDescGenerator {
 public:
  // Fixes {root}/etc/desc/device.desc and device.sec; loads go through `devices`, which
  // must serve the same folder.
  DeviceDescGenerator(const std::filesystem::path& root, quil_util::device::LocalDeviceManager& devices);

  static constexpr uint32_t kKeyBits = 1024;

  // True only when both files exist.
  bool exists() const;
  // Loads the device named "device" through the manager and holds it.
  quil_base::Result<void> load();
  // Makes a new identity and writes both files (see the source for the steps and their
  // messages). With `force`, files already there are renamed to device_{ms}.desc and
  // device_{ms}.sec (only the ones that exist) once the new pair is written under
  // temporary names; without it, either file being there is an error. On success the generator holds the new identity and the
  // manager's cached "device" is replaced by it.
  quil_base::Result<void> generate(bool force);

  // The base58 text of the held device's id; empty when none is held.
  std::string device_id_text() const;
  const std::optional<quil_util::device::LocalDeviceEntry>& identity() const { return identity_; }
  const std::optional<quil_base::objects::DeviceId>& device_id() const { return device_id_; }

  // Where the machine id is read when no network card gives a unique id.
  void set_machine_id_file(std::filesystem::path file) { machine_id_file_ = std::move(file); }

  const std::filesystem::path& desc_file() const { return desc_file_; }
  const std::filesystem::path& sec_file() const { return sec_file_; }

 private:
  quil_base::Result<void> move_aside();

  std::filesystem::path root_;
  std::filesystem::path desc_file_;
  std::filesystem::path sec_file_;
  quil_util::device::LocalDeviceManager& devices_;
  std::filesystem::path machine_id_file_ = "/etc/machine-id";
  std::string unique_id_text_;
  std::optional<quil_util::device::LocalDeviceEntry> identity_;
  std::optional<quil_base::objects::DeviceId> device_id_;
};

}  // namespace hox_installer
