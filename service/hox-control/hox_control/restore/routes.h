#pragma once
// The bind service's restore endpoints: POST /restore creates and starts the one
// remote restore task, GET /restore/tasks lists the task ids, GET /restore/:task_id
// returns a task's status, DELETE /restore/:task_id aborts and removes a task and
// answers once its run has ended and its temporary files are gone. Each path also
// with a trailing "/". Log target hox_control::restore.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quil_backup/remote_restore/manager.h"
#include "quil_base/base/error.h"
#include "quil_http_server/http_server.h"

namespace hox_control {
class HoxController;
}

namespace hox_control::restore {

using quil_backup::remote_restore::RemoteRestoreParams;

// The body of POST /restore: an object with "id" and "remote_archive" (strings) and
// the optional "quil_root", "isolate" and "password" (string or null), unknown keys
// skipped, each key at most once; or the five values as an array in the order id,
// quil_root, isolate, password, remote_archive. Nothing but white space may follow.
// InvalidData with the reader's error text as its message on failure.
quil_base::Result<RemoteRestoreParams> parse_restore_params(std::string_view body);

// What the restore routes of one controller share: its one manager. (The blocking wait
// of a cancel goes to the process's blocking pool.)
class RestoreEndpoints {
 public:
  explicit RestoreEndpoints(quil_backup::remote_restore::RemoteRestoreConfig config) : manager_(std::move(config)) {}

  quil_backup::remote_restore::RemoteRestoreManager& manager() { return manager_; }

 private:
  quil_backup::remote_restore::RemoteRestoreManager manager_;
};

// The endpoints of the controller whose identity files are under `root`/etc/desc: one
// per controller, shared by all its route tables.
std::shared_ptr<RestoreEndpoints> endpoints_for(const HoxController* controller,
                                                quil_backup::remote_restore::RemoteRestoreConfig config);

// Those endpoints when they exist.
std::shared_ptr<RestoreEndpoints> find_endpoints(const HoxController* controller);

// Registers the four endpoints (and their trailing-slash forms) on `server`, behind
// the access-token check when `token` is set.
void register_restore_routes(quil_http_server::HttpServer& server, std::shared_ptr<RestoreEndpoints> endpoints,
                             const std::optional<std::string>& token);

// The hook for the controller's route table: the controller's own endpoints (tasks
// under its root folder).
void register_restore_routes(quil_http_server::HttpServer& server, const std::shared_ptr<HoxController>& controller,
                             const std::optional<std::string>& token);

}  // namespace hox_control::restore
