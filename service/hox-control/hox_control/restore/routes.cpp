/*
 * Serves remote restore tasks over HTTP: creating one, listing them, reading a status and
 * cancelling. Each handler first applies the token check, then run_route dispatches on the route's
 * tag and calls the task manager held by the shared RestoreEndpoints. A registry maps each
 * controller to its endpoints, so code holding the controller pointer can find the same instance.
 * The registry holds weak references; the route handlers own the endpoints. Registration by
 * controller also sets up the hook that hands restored identity files to the controller.
 */
#include "hox_control/restore/routes.h"

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "hox_control/controller.h"
#include "hox_control/error_status.h"
#include "hox_control/http_server.h"
#include "quil_backup/archive/json_reader.h"
#include "quil_base/log/log.h"
#include "quil_base/async/blocking.h"

namespace hox_control::restore {
namespace {

constexpr std::string_view kLogTarget = "hox_control::restore";
namespace json = quil_backup::archive::json;
using quil_async_h1::Body;
using quil_async_h1::HttpResult;
using quil_async_h1::Response;
using quil_base::ErrorCode;
using quil_http_server::RouteRequest;

}  // namespace

namespace restore_routes {
namespace {

// Each tag is bound to one method and path in register_restore_routes and needs its own case in
// run_route.
enum class RouteTag : uint8_t { RestoreCreate, RestoreGetTask, RestoreListTasks, RestoreCancelTask };

Response text_reply(uint16_t status, std::string text) {
  Response res(status);
  res.set_body(Body::from_string(std::move(text)));
  return res;
}

// The status is fixed at 200, so this serves successful results only; failures go through
// error_response or body_error_reply.
Response json_reply(std::string text) {
  Response res(200);
  res.set_body(Body::from_json(std::move(text)));
  return res;
}

// The reader's result, its text as the error's message.
template <class T>
quil_base::Result<T> reader_result(json::RResult<T> r) {
  // Bridges the JSON reader's plain-text errors to the project's error type, which QUIL_TRY in the
  // callers passes on.
  if (!r) return quil_base::err(ErrorCode::InvalidData, std::move(r.error()));
  return std::move(*r);
}

quil_base::Result<std::optional<std::string>> optional_string(const json::JValue* v) {
  // A field that counts as none comes back unset. Anything else has to be a string, so a number
  // here is an error and not an unset field.
  if (json::is_none(v)) return std::optional<std::string>();
  QUIL_TRY(std::string s, reader_result(json::read_string(*v)));
  return std::optional<std::string>(std::move(s));
}

quil_base::Result<std::string> task_id_param(const RouteRequest& rr) {
  auto id = rr.param("task_id");
  if (!id) {
    std::string msg = "invalid task_id segment: missing path parameter task_id";
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidFormat, std::move(msg));
  }
  return std::string(*id);
}

// Takes the endpoints and the request by reference, so both must outlive every suspension. The
// calling handler ensures this by awaiting the coroutine while holding them itself.
asio::awaitable<Response> run_route(RouteTag tag, const std::shared_ptr<RestoreEndpoints>& ep, RouteRequest& rr) {
  auto& manager = ep->manager();
  switch (tag) {
    case RouteTag::RestoreCreate: {
      auto body = co_await rr.request().body().read_to_string(kMaxRequestBody);
      // A body that cannot be read, for instance one over the limit, is turned into a failed
      // parse, so both cases give the same kind of reply below.
      auto params = body ? parse_restore_params(*body)
                         : quil_base::Result<RemoteRestoreParams>(quil_base::err(ErrorCode::InvalidData, body.error().text));
      if (!params) co_return body_error_reply("parse restore params", params.error().msg());
      // The check that no task exists and the insertion happen under one lock.
      if (auto r = manager.create_only_task(*params); !r) co_return error_response(std::move(r.error()));
      // The empty reply says only that the task was created; its progress is read through the
      // status route.
      co_return text_reply(200, "");
    }
    case RouteTag::RestoreListTasks: {
      co_return json_reply(nlohmann::json(manager.get_tasks()).dump());
    }
    case RouteTag::RestoreGetTask: {
      auto id = task_id_param(rr);
      if (!id) co_return error_response(std::move(id.error()));
      auto st = manager.get_task_status(*id);
      if (!st) co_return error_response(std::move(st.error()));
      co_return json_reply(st->to_json().dump());
    }
    case RouteTag::RestoreCancelTask: {
      auto id = task_id_param(rr);
      if (!id) co_return error_response(std::move(id.error()));
      // The abort waits for the run to end: off the request threads, on the blocking
      // pool, and the request resumes on its own executor.
      auto abort = [&manager, &id] { return manager.abort_task(*id); };
      // The lambda refers to id and manager by reference, so this coroutine's frame has to stay
      // alive until the blocking call has finished.
      auto aborting = quil_base::async::run_blocking(std::move(abort));
      auto r = co_await std::move(aborting);
      if (!r) co_return error_response(std::move(r.error()));
      // A successful cancel has no result to report, so the body is the JSON value null.
      co_return json_reply("null");
    }
  }
  // Every tag returns from its case; only a value outside the enum gets here.
  co_return text_reply(500, "");
}

}  // namespace
}  // namespace restore_routes

quil_base::Result<RemoteRestoreParams> parse_restore_params(std::string_view body) {
  using restore_routes::optional_string;
  using restore_routes::reader_result;
  // The record below holds pointers rather than copies, so the parsed value is kept in a local
  // that lasts until all fields are read.
  QUIL_TRY(const json::JValue v, reader_result(json::parse(body)));
  // The position in this list is the index into r below, and kRequired runs parallel to it;
  // inserting a field means changing all three. For example, {"id":"a","remote_archive":"b"} is
  // accepted and leaves quil_root, isolate and password unset.
  static constexpr std::array<std::string_view, 5> kFields{"id", "quil_root", "isolate", "password", "remote_archive"};
  static constexpr std::array<bool, 5> kRequired{true, false, false, false, true};
  QUIL_TRY(const std::vector<const json::JValue*> r, reader_result(json::read_record(v, "RemoteRestoreParams", kFields, kRequired)));
  RemoteRestoreParams p;
  QUIL_TRY(p.id, reader_result(json::read_string(*r[0])));
  QUIL_TRY(p.quil_root, optional_string(r[1]));
  QUIL_TRY(p.isolate, optional_string(r[2]));
  QUIL_TRY(p.password, optional_string(r[3]));
  // Read without a none check, like id, because kRequired marks both as required.
  QUIL_TRY(p.remote_archive, reader_result(json::read_string(*r[4])));
  return p;
}

namespace restore_routes {
namespace {
// The controller pointer serves only as a key and is never dereferenced here. Each access to the
// map takes the mutex.
struct EndpointsRegistry {
  std::mutex mu;
  std::map<const HoxController*, std::weak_ptr<RestoreEndpoints>> by_controller;
};
EndpointsRegistry& registry() {
  // A function-local static is built on first use, and the language guarantees that happens once
  // even with several threads calling.
  static EndpointsRegistry r;
  return r;
}
}  // namespace
}  // namespace restore_routes

std::shared_ptr<RestoreEndpoints> find_endpoints(const HoxController* controller) {
  auto& r = restore_routes::registry();
  std::lock_guard lk(r.mu);
  auto it = r.by_controller.find(controller);
  // An entry whose endpoints are gone gives null, just like an unknown controller. On success the
  // caller shares ownership, so the endpoints cannot vanish while in use.
  return it == r.by_controller.end() ? nullptr : it->second.lock();
}

std::shared_ptr<RestoreEndpoints> endpoints_for(const HoxController* controller,
                                                quil_backup::remote_restore::RemoteRestoreConfig config) {
  auto& reg = restore_routes::registry();
  std::lock_guard lk(reg.mu);
  auto& by_controller = reg.by_controller;
  // Drops entries whose endpoints no longer exist, so the map does not grow with past controllers.
  // erase returns the next iterator, which is why the loop header has no increment.
  for (auto it = by_controller.begin(); it != by_controller.end();)
    it = it->second.expired() ? by_controller.erase(it) : std::next(it);
  // For a new controller the index operator inserts an empty weak pointer, which locks to null and
  // is filled in below. When live endpoints exist they are returned as they are, and the config
  // passed in is dropped.
  if (auto ep = by_controller[controller].lock()) return ep;
  // Built while the mutex is held, so two simultaneous calls for one controller cannot create two
  // instances.
  auto ep = std::make_shared<RestoreEndpoints>(std::move(config));
  by_controller[controller] = ep;
  return ep;
}

void register_restore_routes(quil_http_server::HttpServer& server, std::shared_ptr<RestoreEndpoints> endpoints,
                             const std::optional<std::string>& token) {
  // Makes a handler for a tag. Each handler carries its own copy of the token and a share of the
  // endpoints, so neither depends on the caller's variables after registration.
  auto endpoint = [endpoints, token](restore_routes::RouteTag tag) -> quil_http_server::RouteHandler {
    return [endpoints, token, tag](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
      // Logs only the path, since the query can carry the access token.
      QLOG_DEBUG("recv request: {} {}", quil_async_h1::method_name(rr.request().method()), rr.request().url().path());
      // Comes before the body is read or a task is touched, so a refused request changes nothing.
      if (auto refused = token_refusal(token, rr.request().url())) co_return std::move(*refused);
      co_return co_await restore_routes::run_route(tag, endpoints, rr);
    };
  };
  using quil_async_h1::Method;
  at_with_slash(server, Method::Post, "/restore", endpoint(restore_routes::RouteTag::RestoreCreate));
  at_with_slash(server, Method::Get, "/restore/tasks", endpoint(restore_routes::RouteTag::RestoreListTasks));
  at_with_slash(server, Method::Get, "/restore/:task_id", endpoint(restore_routes::RouteTag::RestoreGetTask));
  // Shares its path with the status route; the method alone separates reading a task from
  // cancelling it.
  at_with_slash(server, Method::Delete, "/restore/:task_id", endpoint(restore_routes::RouteTag::RestoreCancelTask));
}

void register_restore_routes(quil_http_server::HttpServer& server, const std::shared_ptr<HoxController>& controller,
                             const std::optional<std::string>& token) {
  quil_backup::remote_restore::RemoteRestoreConfig config;
  // The controller's root folder: its identity files are under <root>/etc/desc.
  config.root = controller->desc_dir().parent_path().parent_path();
  config.allow_local_archive_hosts = controller->allow_local_archive_hosts();
  // Identity files that the restore brings wait beside etc/desc until the restore has
  // ended, and count as a bind only once checked.
  config.stage_root = controller->restore_stage_root();
  // The paths are relative to the root and must match the names that IdentityFiles::in looks for.
  for (const char* name : {"device.desc", "device.sec", "zone_owner.desc", "ext_info"})
    config.staged_paths.push_back(std::string("etc/desc/") + name);
  // Holds the controller weakly, because this config goes into the endpoints and a strong pointer
  // there would keep the controller alive for as long as they exist.
  config.after_restore = [weak = std::weak_ptr<HoxController>(controller)](
                             const quil_backup::restore::RestoreResultInfo&,
                             const std::filesystem::path& staged) -> quil_base::Result<void> {
    auto c = weak.lock();
    // With the controller already gone there is nothing to adopt the files, and the hook reports
    // success.
    if (!c) return {};
    return c->adopt_restored_identity(staged);
  };
  // Keyed by the raw controller pointer, so find_endpoints with the same pointer returns the
  // endpoints these routes use.
  register_restore_routes(server, endpoints_for(controller.get(), std::move(config)), token);
  // The status reads that apps poll are logged as routine.
  for (const char* path : {"/restore/tasks", "/restore/:task_id"}) server.log_routine(quil_async_h1::Method::Get, path);
}

}  // namespace hox_control::restore
