#pragma once
// The node's own identity on disk and the SN list: the Device objects of the super
// nodes through which the transport reaches other devices, from local files under
// {root}/etc/desc when there are any, else the built-in list of the release channel.
// Identity and local SN files log under quil_util::util::zav_util, the SN directory
// parser under quil_util::util::sn_dir.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/standard_objects.h"
#include "quil_base/objects/standard_object.h"

namespace quil_util::device {

using DeviceList = std::vector<quil_base::objects::Device>;

// ---- identity files ----

// {root}/etc/desc/device.desc and device.sec through load_device; nothing is cached.
quil_base::Result<std::pair<quil_base::objects::Device, quil_base::crypto::PrivateKey>> get_default_device_desc();
// load_desc_and_sec, then NotMatch "not device desc" for an object of another kind.
quil_base::Result<std::pair<quil_base::objects::Device, quil_base::crypto::PrivateKey>> load_device(
    const std::filesystem::path& desc, const std::filesystem::path& sec);
// The key is read before the descriptor; any standard object kind is accepted. Failures
// are the readers' errors, unchanged and not logged here.
quil_base::Result<std::pair<quil_base::objects::StandardObject, quil_base::crypto::PrivateKey>> load_desc_and_sec(
    const std::filesystem::path& desc, const std::filesystem::path& sec);

// ---- SN list ----

// Every Device of the files with the extension "desc" under the folder and its
// sub-folders (an unusable file is logged and left out); empty when it is no folder.
DeviceList load_device_objects_from_dir(const std::filesystem::path& dir);
// The one Device of the file, or an empty list (logged) when it holds none.
DeviceList load_device_objects_from_file(const std::filesystem::path& file);
// {desc_dir}/sn when it is a folder (sn.desc is then not read), else {desc_dir}/sn.desc
// when it exists, else nothing.
DeviceList load_local_sn_list(const std::filesystem::path& desc_dir);
// The built-in list of the channel: two devices for nightly, three for beta, none for
// stable. The lists are made by our own codec on first use and are well-formed; a
// failure to make or parse one is an internal fault (panic).
DeviceList load_builtin_sn_list(quil_base::base::ReleaseChannel channel);

// The SN devices listed by an SN directory object (a Dir whose object map names each
// SN under "list/<id>" and whose body holds each device's encoding). The first failing
// entry fails the whole parse; see the error texts in the source.
quil_base::Result<DeviceList> parse_sn_dir(quil_base::codec::Input bytes);

// The listed object id of one object-map entry and the bytes the Dir's body holds for it.
quil_base::Result<std::pair<quil_base::objects::ObjectId, std::span<const uint8_t>>> get_sn_item_from_dir_body(
    const quil_base::objects::ObjectId& dir_id, const quil_base::objects::Dir& dir,
    const quil_base::objects::InnerNodeInfo& entry);

// The two once-computed lists behind get_sn_list: the local list on the first request,
// the built-in list on the first request that finds the local one empty. Each is
// computed at most once, even when threads ask together; afterwards they are only read.
class SnListSource {
 public:
  SnListSource(std::filesystem::path desc_dir, quil_base::base::ReleaseChannel channel)
      : desc_dir_(std::move(desc_dir)), channel_(channel) {}
  const DeviceList& get();

 private:
  std::filesystem::path desc_dir_;
  quil_base::base::ReleaseChannel channel_;
  std::once_flag local_once_;
  std::once_flag builtin_once_;
  DeviceList local_;
  DeviceList builtin_;
};

// The process-wide SN list (over {root}/etc/desc and the process channel), shared and
// read-only until the process ends.
const DeviceList& get_sn_list();

}  // namespace quil_util::device
