#pragma once
// `HoxController`: the one bind controller of the process. It holds the identity file
// paths, the bind state, the device facts, the per-caller access map and the access
// information, builds the listeners of the bind service and runs the bind procedure.
// Log target hox_control::controller.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "hox_control/bind.h"
#include "hox_control/device_info.h"
#include "hox_control/interface.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_util/util/system_info.h"

namespace hox_control {

// The body of POST /bind and /activate: the owner's People object, the node's Device
// object and the device's private key, each as hex text of its binary encoding, and a
// number of the app's choosing.
struct ActivateInfo {
  std::string owner;
  int32_t index = 0;
  std::string desc;
  std::string sec;
  // The four keys in any order (others skipped, each once), or [owner, index, desc, sec].
  static quil_base::Result<ActivateInfo> from_json(std::string_view text);
};

// {"result":<code>,"msg":"..."}: 0 and "" on success.
std::string activate_result_json(const quil_base::Result<void>& r);

struct ControllerConfig {
  std::filesystem::path root;
  // Runs the bind monitor and every listener.
  asio::any_io_executor executor;
  DeviceInfoSources device_sources;
  // The process's manager when null.
  std::shared_ptr<quil_util::util::SystemInfoManager> system_info;
  HostSource hosts;
  std::chrono::milliseconds monitor_interval{5000};
  // {root}/data/hox-control/access-token when empty.
  std::filesystem::path token_file;
  // Callers kept in the access map; beyond it the least recently seen is dropped.
  size_t max_access_entries = 1024;
  // Restores may fetch archives from the node itself and link-local hosts (tests). Off
  // by default; the environment variable QUIL_RESTORE_ALLOW_LOCAL_HOSTS=1 turns it on.
  bool restore_allow_local_archive_hosts = local_archive_hosts_allowed_by_env();
  static bool local_archive_hosts_allowed_by_env();
};

class HoxController : public std::enable_shared_from_this<HoxController> {
 public:
  // The process's controller, built on the first call under the root folder; later
  // calls return it (their executor is not used).
  static std::shared_ptr<HoxController> instance(const asio::any_io_executor& executor);
  // The same for callers without a runtime of their own (the daemon's supervision):
  // a first call runs the bind monitor on a background thread of this module.
  static std::shared_ptr<HoxController> instance();
  // Whether the process's controller sees the node bound: what the daemon's service
  // supervision asks before it moves any service.
  static bool node_is_bound();
  // A controller of its own (tests, and instance's first call). Creates {root}/etc/desc
  // when missing, loads the bind state and starts the monitor while unbound.
  static std::shared_ptr<HoxController> create(ControllerConfig config);

  // Loads or creates the token, prints the two address lines, registers the routes
  // and creates one listener per listen address (no socket is opened yet). When a
  // token is in use every listener checks it. A second init is a programming error.
  ControlInterface init(const HoxControlParam& param);
  // Starts the listeners; at least one must start (else Failed "quil-control bind local
  // address failed!"). The display addresses then carry the ports really bound.
  asio::awaitable<quil_base::Result<void>> start(ControlInterface& iface);

  // The bind procedure; one runs at a time.
  quil_base::Result<void> bind(ActivateInfo info);
  // The owner's id must be the device desc's owner, and its hox_list not empty.
  quil_base::Result<void> check_owner(const quil_base::objects::People& owner,
                                      const quil_base::objects::Device& device);
  // The checks a bind makes of an identity, in the bind's order, shared with the
  // adoption of restored identity files: the owner and the device belong together and
  // the owner's body is signed with the owner's key; then the key is the device's own
  // and the owner signed the device's desc.
  quil_base::Result<void> check_owner_signed(const quil_base::objects::People& owner,
                                             const quil_base::objects::Device& device);
  quil_base::Result<void> check_key_and_sign(const quil_base::objects::People& owner,
                                             const quil_base::objects::Device& device,
                                             const quil_base::crypto::PrivateKey& key);
  // The restore's last step, with the folder where it staged the identity files its
  // key data brought. A pair (device.desc and device.sec) takes the place of the node's
  // identity only when the node is unbound and the staged files form a whole identity
  // (with zone_owner.desc and ext_info) that passes the bind's checks: the node's own
  // files are moved aside (the bind's backup names), the staged ones renamed in with
  // device.desc last, and the bind state loads them. A staged identity that fails the
  // checks is moved aside instead, and the error (InvalidData) says why. Staged files
  // that hold no pair (a lone device.desc), or arrive on a bound node, are set aside
  // and the result is the data's (success).
  quil_base::Result<void> adopt_restored_identity(const std::filesystem::path& staged);
  // Where restores stage identity files: {root}/etc/desc.restore, one folder per task.
  std::filesystem::path restore_stage_root() const { return desc_dir_.parent_path() / "desc.restore"; }
  // Removes what a restore of an earlier process left (killed, or ended with the
  // process): {root}/tmp/restore and the staged identity files. Only for the process that
  // runs the bind service (the installer's one instance): a daemon's controller must not
  // touch a restore that runs in another process.
  void remove_restore_leftovers();
  // True while a restore task of this controller runs (or is being aborted).
  bool restore_running() const;
  // Waits (at most `grace` on the project clock) until the final status of every
  // restore that has ended was read by the owner's app. True when it was (or there was
  // none to read).
  bool wait_restore_status_read(std::chrono::milliseconds grace) const;
  bool allow_local_archive_hosts() const { return config_.restore_allow_local_archive_hosts; }

  // Records one /check from `caller` and returns its record.
  CheckStatus on_access(const std::string& caller);
  // The /check reply for `caller`, after recording its access.
  std::string check_reply(const std::string& caller);

  const std::shared_ptr<BindState>& bind_state() const { return bind_state_; }
  const std::shared_ptr<quil_util::util::SystemInfoManager>& system_info() const { return system_info_; }
  const asio::any_io_executor& executor() const { return config_.executor; }
  const std::filesystem::path& desc_dir() const { return desc_dir_; }
  std::filesystem::path zone_owner_file() const { return desc_dir_ / "zone_owner.desc"; }
  std::optional<AccessInfo> access_info() const;

  struct CreateKey {
   private:
    friend class HoxController;
    CreateKey() = default;
  };
  HoxController(CreateKey, ControllerConfig config);

 private:
  quil_base::Result<void> bind_locked(const ActivateInfo& info);

  ControllerConfig config_;
  std::filesystem::path desc_dir_;
  std::shared_ptr<BindState> bind_state_;
  DeviceInfo device_info_;
  std::string device_info_json_;  // fixed with device_info_
  std::shared_ptr<quil_util::util::SystemInfoManager> system_info_;
  quil_debug::check::ReentryCheckedMutex<std::map<std::string, CheckStatus>> access_map_;
  mutable std::mutex access_info_mu_;
  std::optional<AccessInfo> access_info_;
  // The fixed part of every /check reply (check_info_tail_json), kept with access_info_.
  std::string check_tail_json_;
  // Held for a whole bind, which never suspends.
  std::mutex bind_mu_;
};

}  // namespace hox_control
