#pragma once
// `BindState`: whether this node is bound to its owner and as what. Loaded from the
// identity files under {root}/etc/desc, watched while unbound (another process in the
// same root may bind the node), and set by the bind procedure. The bound flag turns
// from false to true once and stays. Log target hox_control::bind.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "quil_base/base/error.h"
#include "quil_debug/check/reentry_checked_mutex.h"

namespace hox_control {

// The ext_info file: {"owner":"<hex of the owner object>","index":<i32>}.
struct BindExtInfo {
  std::string owner;
  int32_t index = 0;
  std::string to_json() const;
  // The two keys in any order (others skipped), or [owner, index].
  static quil_base::Result<BindExtInfo> from_json(std::string_view text);
};

// What /check reports of the bound device; texts empty and index -1 when unknown.
struct BindInfo {
  std::string area;
  std::string owner_id;
  std::string name;
  int32_t index = -1;
  std::string unique_id;
  std::string device_id;
  std::string device;
  std::string to_json() const;
};

class BindState : public std::enable_shared_from_this<BindState> {
 public:
  static std::shared_ptr<BindState> create(std::filesystem::path desc_file, std::filesystem::path sec_file,
                                           std::filesystem::path ext_info_file);

  // Loads a binding when both device.desc and device.sec exist and form one identity:
  // the key is the device's, and a device that names an owner comes with
  // zone_owner.desc of that owner, who signed it (the bind's checks). An unreadable or
  // undecodable device.desc is Unknown "load device file error! ..."; an inconsistent
  // set InvalidData; both leave the node unbound.
  quil_base::Result<void> load();
  bool is_bind();
  BindInfo get_info();
  // get_info as JSON (BindInfo::to_json), worked out once per binding: what every
  // /check sends.
  std::string get_info_json();
  // Appends get_info_json to `out` and gives is_bind, both of one moment.
  bool append_info_json(std::string& out);
  bool files_exist();
  // Records a new binding. With `write_ext_info` the ext_info file is written here;
  // the bind procedure stages it with the other identity files and passes false.
  void on_bind(std::string owner, std::string device, std::string device_id, int32_t index,
               bool write_ext_info = true);
  // Watches for the identity files while unbound: a pass at once, then one every
  // `interval`, until the node counts as bound.
  void start_monitor(const asio::any_io_executor& ex, std::chrono::milliseconds interval = std::chrono::seconds(5));
  // While `may_load` answers false (a restore is writing files under etc/desc), the
  // monitor's passes load nothing. Set before the monitor starts.
  void set_monitor_gate(std::function<bool()> may_load) { monitor_gate_ = std::move(may_load); }

  // The bound device's and owner's id texts, for the installer's report.
  std::optional<std::pair<std::string, std::string>> bound_ids();

  const std::filesystem::path& desc_file() const { return desc_file_; }
  const std::filesystem::path& sec_file() const { return sec_file_; }
  const std::filesystem::path& ext_info_file() const { return ext_info_file_; }
  std::filesystem::path zone_owner_file() const { return desc_file_.parent_path() / "zone_owner.desc"; }

  struct CreateKey {
   private:
    friend class BindState;
    CreateKey() = default;
  };
  BindState(CreateKey, std::filesystem::path desc_file, std::filesystem::path sec_file,
            std::filesystem::path ext_info_file);

 private:
  struct Record {
    std::optional<BindExtInfo> ext_info;
    std::optional<std::string> device;
    std::optional<std::string> device_id;
    bool is_bind = false;
    std::optional<std::string> info_json;  // cleared whenever the fields above change
  };
  BindInfo info_unlocked(const Record& r);
  bool files_exist_unlocked() const;
  quil_base::Result<void> load_unlocked(Record& r);

  const std::filesystem::path desc_file_;
  const std::filesystem::path sec_file_;
  const std::filesystem::path ext_info_file_;
  quil_debug::check::ReentryCheckedMutex<Record> record_;
  std::function<bool()> monitor_gate_;
};

}  // namespace hox_control
