#pragma once
// A remote restore task: download the archive into its own folder under the root's
// tmp/restore, unpack it when it came as one zip file, run the local restore on it,
// record the outcome and remove the temporary files. The run has a worker thread of
// its own; an abort sets the task's flag (polled by the download, the unpack and the
// restore between items), waits for the run to end and then removes the temporary
// files, so nothing is removed under a run that goes on. Once the restore has ended and
// is about to put what it brought in place, an abort no longer stops it. Log target
// quil_backup::remote_restore::task.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil_backup/archive_download/file_downloader.h"
#include "quil_backup/archive_download/unzip.h"
#include "quil_backup/backup/uni_restore_task.h"
#include "quil_backup/remote_restore/status.h"

namespace quil_backup::remote_restore {

using quil_base::Result;

// The body of a restore request.
struct RemoteRestoreParams {
  std::string id;
  std::string remote_archive;
  std::optional<std::string> isolate;
  std::optional<std::string> quil_root;
  std::optional<std::string> password;
};

struct RemoteRestoreConfig {
  // The process root folder: temporary files go to <root>/tmp/restore/<id>, the
  // tracker cache is under it, and it is the only root a request may name. The
  // process root (get_quil_root_path) when empty.
  std::filesystem::path root;
  archive_download::DownloadConfig download;
  archive_download::UnzipConfig unzip;
  // Archives may come from the node itself (loopback, the unspecified address, its own
  // addresses) and from link-local addresses. Off: such hosts are refused when the
  // task is created, and every connection of its downloads is checked (a name that
  // resolves to one of them fails as unreachable). Tests turn it on.
  bool allow_local_archive_hosts = false;
  // Key data files that must not take their place before the whole restore has ended
  // (paths relative to the root, "/"-separated): a task writes them into
  // <stage_root>/<task id> instead, which goes with the task's temporary files. None
  // when stage_root is empty.
  std::filesystem::path stage_root;
  std::vector<std::string> staged_paths;
  // Run once the local restore has succeeded, as the task's last step before it
  // completes, with the folder of the staged files (which may not exist): what the
  // restore brought is checked and put in place here (the bind service does so with a
  // restored identity). Its error becomes the task's outcome.
  std::function<Result<void>(const restore::RestoreResultInfo&, const std::filesystem::path& staged)> after_restore;
};

// Whether an archive may be fetched from the address `ip` (text form) when local hosts
// are not allowed: not loopback, unspecified, link-local, multicast or broadcast, and
// none of this machine's own addresses.
bool archive_peer_allowed(std::string_view ip);

class RemoteRestoreTask {
 public:
  // Checks the request: the id and the isolate must each be one plain folder name, a
  // quil_root other than the process root is refused, the location must give an
  // absolute http or https URL (InvalidParam, InvalidFormat), and its host must not be
  // the node itself unless the config allows it (InvalidParam). Creates nothing.
  static Result<RemoteRestoreTask> new_task(const RemoteRestoreParams& params, RemoteRestoreConfig config = {});

  const std::string& id() const { return state_->id; }
  const std::filesystem::path& local_dir() const { return state_->local_dir; }
  const std::shared_ptr<RemoteRestoreStatusManager>& status() const { return state_->status; }
  // From start() until the run has ended (completed or aborted).
  bool running() const { return state_->running.load(); }
  // Whether the status was read once its phase was Complete (the owner's app knows how
  // the restore ended).
  bool final_status_read() const { return state_->final_read.load(); }
  void mark_final_status_read() const { state_->final_read = true; }

  // Starts the run on its own thread and returns at once. Once per task.
  void start(RemoteRestoreParams params) const;
  // Sets the abort flag, waits for the run to end, then removes the temporary files, and
  // returns true; also after the run ended. False when the run had passed its point of
  // no return (it then runs to its end and completes as its status tells): the abort
  // did not stop it.
  bool abort() const;

 private:
  struct State {
    std::string id;
    std::filesystem::path local_dir;
    std::filesystem::path archive_file;
    std::filesystem::path staged_dir;  // empty: nothing staged
    RemoteRestoreConfig config;
    std::shared_ptr<RemoteRestoreStatusManager> status = RemoteRestoreStatusManager::new_manager();
    std::shared_ptr<archive_download::AbortFlag> aborted = archive_download::AbortFlag::new_flag();
    std::mutex run_mu;
    std::thread run;
    std::atomic<bool> running{false};
    std::atomic<bool> final_read{false};
    ~State();
  };
  explicit RemoteRestoreTask(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void run(const std::shared_ptr<State>& s, const RemoteRestoreParams& params);
  static Result<void> run_inner(State& s, const RemoteRestoreParams& params);
  static void clean(const State& s);

  std::shared_ptr<State> state_;
};

}  // namespace quil_backup::remote_restore
