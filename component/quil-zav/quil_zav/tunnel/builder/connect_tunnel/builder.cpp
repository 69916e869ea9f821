/*
 * Drives the connecting side of a tunnel, from the first package box to the last SN call. A build
 * runs once and makes one box that its steps share: known endpoints first, then the nearest SN,
 * then the remaining SNs. Each SN call runs in a task of its own and reports through a one-result
 * slot, so an attempt that stops waiting does not stop the call. Answers from SNs feed proxy
 * attempts and further endpoint attempts. The shared state cell ties this together: once it leaves
 * Connecting, running calls are interrupted and the build stops at its next check.
 */
#include "quil_zav/tunnel/builder/connect_tunnel/builder.h"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/ranges.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/udp_box.h"
#include "quil_zav/protocol/common.h"
#include "quil_zav/protocol/package.h"
#include "quil_zav/sn/client/cache.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/tunnel/builder/proxy.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_zav/utils/timer.h"

namespace quil_zav::tunnel::builder::connect_tunnel {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::tunnel::builder::connect_tunnel::builder";
using quil_base::ErrorCode;
using quil_base::err;

std::string ids_text(const std::vector<DeviceId>& list) {
  std::vector<std::string> parts;
  for (const auto& id : list) parts.push_back(id.to_string());
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// A device without a body prints the same "[]" as one whose body lists no endpoints.
std::string endpoints_text(const Device& device) {
  if (!device.body) return "[]";
  return fmt::format("[{}]", fmt::join(device.body->content.endpoints(), ", "));
}

// The one result of an SN call task, handed to the attempt that waits for it.
struct AttemptSlot {
  std::mutex mu;
  std::optional<Result<void>> result;
  types::WaiterSignal signal;
  explicit AttemptSlot(types::WaiterSignal s) : signal(std::move(s)) {}
  void put(Result<void> r) {
    {
      std::lock_guard l(mu);
      // The first result wins; a later put neither replaces it nor signals again.
      if (result) return;
      result = std::move(r);
    }
    // Signalled after the result is stored and the lock released, so the woken attempt finds the
    // result and does not block on mu.
    signal.signal();
  }
  std::optional<Result<void>> take() {
    std::lock_guard l(mu);
    // Moving out of an optional leaves it engaged, so a second take would return a moved-from
    // result. call_sn_attempt takes once.
    return std::move(result);
  }
};

// Completes once the builder left Connecting, whatever the outcome.
asio::awaitable<void> abort_on_finish(std::shared_ptr<BuilderStateCell> cell) {
  (void)co_await BuilderStateCell::wait_establish(std::move(cell));
}

// Runs the calls until they end or the builder leaves Connecting, then hands the one
// result to the attempt (which may have gone already).
asio::awaitable<void> call_sn_task(std::shared_ptr<ConnectTunnelBuilder> builder, std::vector<DeviceId> sn_list,
                                   std::shared_ptr<const PackageBox> first_box, std::shared_ptr<AttemptSlot> slot) {
  using namespace asio::experimental::awaitable_operators;
  Result<void> result;
  // Spawning only queues this task, so the builder may have finished before it starts. Checking
  // first avoids encoding and sending calls nobody needs.
  if (builder->state() != TunnelBuilderState::Connecting) {
    QLOG_INFO("{} call sn interrupted, sn={}", builder->to_string(), ids_text(sn_list));
    result = err(ErrorCode::Interrupted, "canceled");
  } else {
    // The side that completes first cancels the other. An error Result is still an ordinary value,
    // so a failed call also ends the race with index 0; the other index means the builder left
    // Connecting.
    auto r = co_await (builder->call_sn_inner(sn_list, first_box) || abort_on_finish(builder->cell()));
    if (r.index() == 0) {
      result = std::move(std::get<0>(r));
    } else {
      QLOG_INFO("{} call sn interrupted, sn={}", builder->to_string(), ids_text(sn_list));
      result = err(ErrorCode::Interrupted, "canceled");
    }
  }
  // Both branches end here, because the attempt sleeps until the slot is signalled.
  slot->put(std::move(result));
}

// Makes a box of its own instead of taking the one from build(), since the two run independently.
// It then gets the cell's proxy builder or creates it; nobody waits for this task, so failures are
// only logged or dropped.
asio::awaitable<void> on_sn_called_task(std::shared_ptr<ConnectTunnelBuilder> builder,
                                        std::shared_ptr<BuilderSnSeam> sn, uint64_t remote_timestamp) {
  auto host = builder->container()->host();
  if (!host) co_return;
  auto local = sn ? sn->local_device() : host->local_device();
  auto box = builder->first_box(local);
  if (!box) {
    QLOG_ERROR("{} make first box for proxy failed for {}", builder->to_string(), box.error().to_string());
    co_return;
  }
  auto container = builder->container();
  auto [proxy, created] = proxy_builder_of(*builder->cell(), container, remote_timestamp, *box, sn);
  if (created) QLOG_DEBUG("{} create proxy builder", builder->to_string());
}

}  // namespace

// ---- lifecycle ----

ConnectTunnelBuilder::ConnectTunnelBuilder(std::weak_ptr<TunnelHost> host, std::shared_ptr<BuilderSnSeam> sn,
                                           std::shared_ptr<TunnelContainer> container, BuildTunnelParams params)
    : params_(std::move(params)),
      start_at_(quil_base::base::time::node_time_now()),
      start_mono_(utils::mono_now()),
      cell_(BuilderStateCell::create(fmt::format("ConnectTunnelBuilder{{tunnel:{}}}", container->to_string()))),
      host_(std::move(host)),
      sn_(std::move(sn)),
      container_(std::move(container)),
      sequence_(container_->sequence().generate()) {}

// Builders must be owned by a shared_ptr: build(), the SN calls and on_sn_called all use
// shared_from_this() to stay alive across suspensions and in spawned tasks.
std::shared_ptr<ConnectTunnelBuilder> ConnectTunnelBuilder::create(std::weak_ptr<TunnelHost> host,
                                                                   std::shared_ptr<BuilderSnSeam> sn,
                                                                   std::shared_ptr<TunnelContainer> container,
                                                                   BuildTunnelParams params) {
  return std::make_shared<ConnectTunnelBuilder>(std::move(host), std::move(sn), std::move(container),
                                                std::move(params));
}

// The cell is shared with the watcher and with pending waits, so it can outlive the builder and
// has to be told that the builder is gone.
ConnectTunnelBuilder::~ConnectTunnelBuilder() { cell_->close_on_drop(); }

// ---- first box ----

Result<PackageBox> ConnectTunnelBuilder::first_box(const Device& local_device) const {
  // The host is held weakly so that a builder does not keep the stack alive; every use has to lock
  // it and handle a stack that is gone.
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  auto keystore = host->keystore();
  auto key = keystore.create_key(container_->remote_device().device(), true);
  if (!key) return std::unexpected(std::move(key.error()));
  auto local = protocol::SharedDevice::make(local_device);
  if (!local) return std::unexpected(std::move(local.error()));
  // The sequence was drawn once in the constructor, so every first box of this builder carries the
  // same one, including the box made for an SnCalled. Only the send time differs from box to box.
  protocol::SynTunnel syn{0, 0, sequence_, container_->remote(), *local, quil_base::base::time::node_time_now()};
  PackageBox box(container_->remote(), key->key);
  // With an unconfirmed key the box becomes Exchange then SynTunnel, the Exchange carrying the
  // encrypted key. With a confirmed key it holds the SynTunnel alone.
  if (key->encrypted.is_unconfirmed()) {
    auto ex = protocol::Exchange::from(syn, key->encrypted.bytes, key->key.mix_key);
    // Never an unsigned Exchange: a signing failure ends the build.
    if (auto s = protocol::sign_package(ex, keystore.signer()); !s) return std::unexpected(std::move(s.error()));
    box.push(std::move(ex));
  }
  // Pushed last: an Exchange is expected at the front of a box, with the real packages behind it.
  box.push(std::move(syn));
  return box;
}

// ---- build ----

std::optional<Device> ConnectTunnelBuilder::remote_device() const {
  auto host = host_.lock();
  const DeviceId& remote = container_->remote();
  // The id is computed from the description and compared with the remote's, so a device filed
  // under the wrong id is refused even if its body verifies.
  auto usable = [&](const Device& d) {
    auto id = quil_base::objects::object_impl::device_id(d.desc);
    return id && *id == remote && verify_device(d);
  };
  if (host && host->device_cache()) {
    // A cached device that fails the check does not end the search; the one from the build
    // parameters still gets its turn.
    if (auto d = host->device_cache()->get_inner(remote); d && usable(*d)) return d;
  }
  if (params_.remote_desc && usable(*params_.remote_desc)) return params_.remote_desc;
  return std::nullopt;
}

// Returns how many attempts were started, not how many succeeded. Zero also covers a stack or
// listener that is gone, and build() reads it as a reason to go on to the SNs.
size_t ConnectTunnelBuilder::explore(const Device& device, const PackageBox& first_box, bool static_wan_only) const {
  auto host = host_.lock();
  if (!host || !host->net_listener()) return 0;
  auto eps = trusted_endpoints(device, container_->remote(), local_endpoints(*host->net_listener()), to_string());
  auto actions = explore_endpoint_pair(container_, eps, first_box, ExploreOptions{static_wan_only, true});
  for (const auto& a : actions) QLOG_DEBUG("{} started {}", to_string(), a.to_string());
  return actions.size();
}

// Returns no result: the outcome of a build is read from the state cell, and an early return only
// means this coroutine has nothing more to start.
asio::awaitable<void> ConnectTunnelBuilder::build() {
  auto self = shared_from_this();
  // fetch_add returns the old count, so the first caller sees 0 and builds, while a second one
  // sees 1 and leaves, even when both arrive together.
  if (build_count_.fetch_add(1) != 0) co_return;
  // Started before the first early return, so that a build which ends at once is watched too.
  start_watcher(cell_, container_);
  auto host = host_.lock();
  if (!host) {
    QLOG_ERROR("{} build without stack", to_string());
    co_return;
  }
  const Device local = sn_ ? sn_->local_device() : host->local_device();
  auto made = first_box(local);
  if (!made) {
    QLOG_ERROR("{} build failed for {}", to_string(), made.error().to_string());
    co_return;
  }
  // Shared and const because a timed-out call may still be reading the box in its task while the
  // retry below uses it as well.
  auto box = std::make_shared<const PackageBox>(std::move(*made));
  QLOG_INFO("{} build with key {}", to_string(), box->key().to_string());

  const auto remote = remote_device();
  if (remote) {
    QLOG_INFO("{} explore_endpoint_pair with known remote {}", to_string(), endpoints_text(*remote));
    // Here only static WAN endpoints count. One started attempt ends the build; the SNs are called
    // only when none was started or no usable remote device is known.
    if (explore(*remote, *box, true) > 0) co_return;
  }

  auto cache = sn_ ? sn_->sn_cache() : nullptr;
  // Stays empty without a cache, so every path past the check below has a non-null cache and may
  // use it again for the retry list.
  std::optional<DeviceId> nearest;
  if (cache)
    nearest = cache->nearest_sn(container_->remote(), host->device_cache().get(), remote ? remote : std::nullopt,
                                params_.remote_sn);
  // The stack is not held across a wait.
  host.reset();
  // With no SN to ask, the known endpoints are the last resort, this time without the static WAN
  // limit.
  if (!nearest) {
    if (!remote) {
      QLOG_WARN("{} no sn and unkown remote", to_string());
      co_return;
    }
    QLOG_INFO("{} explore_endpoint_pair with known remote {} again", to_string(), endpoints_text(*remote));
    explore(*remote, *box, false);
    co_return;
  }
  const DeviceId sn = *nearest;
  const auto wait = container_->config().sn_call_wait;
  QLOG_INFO("{} call nearest sn, sn={}", to_string(), sn);
  std::vector<DeviceId> first_list(1, sn);
  auto attempt = call_sn_attempt(std::move(first_list), box);
  // Three outcomes: nothing on a time-out, a success when an SN answered, or an error. The
  // time-out cancels only the waiting coroutine.
  auto outcome = co_await utils::with_timeout(std::move(attempt), wait);
  // Zero means that the other SNs are tried without further waiting. It stays zero after a
  // time-out or a failed call.
  std::chrono::nanoseconds remaining{0};
  if (!outcome) {
    // The call goes on in its task; the endpoints are tried once more, then the others.
    QLOG_WARN("{} call nearest sn timeout {}", to_string(), sn);
    if (remote) {
      QLOG_INFO("{} explore_endpoint_pair with known remote {} again", to_string(), endpoints_text(*remote));
      explore(*remote, *box, false);
    }
  } else if (*outcome) {
    QLOG_INFO("{} call nearest sn finished, sn={}", to_string(), sn);
    // A finished call means that an SN answered, not that the tunnel is up, so the state is
    // checked separately.
    if (state() == TunnelBuilderState::Establish) co_return;
    // Counted from the builder's construction, not from the start of the call. With a wait of 3 s
    // and an answer 1 s after construction, 2 s remain for the tunnel to come up; after 3 s or
    // more nothing remains.
    auto elapsed = utils::mono_now() - start_mono_;
    // A negative value would stretch the wait: -1 s against a limit of 3 s would give 4 s.
    if (elapsed < decltype(elapsed)::zero()) elapsed = decltype(elapsed)::zero();
    if (elapsed < wait) remaining = wait - elapsed;
  } else if (outcome->error().code() == ErrorCode::Interrupted) {
    // Interrupted is what call_sn_task reports once the builder has left Connecting, so a retry
    // would have no purpose.
    QLOG_INFO("{} call nearest sn canceled, sn={}", to_string(), sn);
    co_return;
  } else {
    QLOG_ERROR("{} call nearest sn failed, sn={}, err={}", to_string(), sn, outcome->error().to_string());
  }

  if (remaining > std::chrono::nanoseconds::zero()) {
    // If this wait ends in time the build is over; only running out of time leads on to the other
    // SNs.
    auto waited = co_await utils::with_timeout(wait_establish(), remaining);
    if (waited) co_return;
  } else if (state() != TunnelBuilderState::Connecting) {
    co_return;
  }

  // The SN just called is left out. From a given list {A, B} with A called, {B} remains; from {A}
  // nothing remains and the build ends.
  auto list = cache->sn_list_for(params_.remote_sn, sn);
  if (list.empty()) co_return;
  QLOG_INFO("{} retry sn list call, sn={}", to_string(), ids_text(list));
  (void)co_await call_sn_attempt(std::move(list), box);
}

// ---- SN calls ----

asio::awaitable<Result<void>> ConnectTunnelBuilder::call_sn_attempt(std::vector<DeviceId> sn_list,
                                                                    std::shared_ptr<const PackageBox> first_box) {
  // Keeps the builder alive while this coroutine is suspended, whatever its caller does with its
  // own handle.
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return err(ErrorCode::ErrorState, "stack gone");
  // The waiter exists before the task is spawned, so a task that finishes at once cannot signal
  // into nothing.
  auto [signal, waiter] = types::WaiterSignal::make();
  auto slot = std::make_shared<AttemptSlot>(std::move(signal));
  // Spawned instead of awaited, so that cancelling this coroutine leaves the call running. The
  // task owns the builder, the box and the slot by itself.
  asio::co_spawn(host->executor(), call_sn_task(self, std::move(sn_list), std::move(first_box), slot),
                 asio::detached);
  host.reset();
  co_await waiter.wait();
  auto r = slot->take();
  if (!r) co_return err(ErrorCode::InternalError, "sn call ended without result");
  co_return std::move(*r);
}

// Sends one call per SN and handles the answers in the order in which sessions finish. Succeeds if
// at least one SN answered with a device; a single failed SN does not stop the loop.
asio::awaitable<Result<void>> ConnectTunnelBuilder::call_sn_inner(std::vector<DeviceId> sn_list,
                                                                  std::shared_ptr<const PackageBox> first_box) {
  auto self = shared_from_this();
  const std::string list_text = ids_text(sn_list);
  auto manager = sn_ ? sn_->call_manager() : nullptr;
  if (!manager) co_return err(ErrorCode::NotSupport, "no sn call manager");

  // The payload: the first box under the call's merge context, at most kMaxCallPayload;
  // a box that does not fit fails the whole call before anything is sent.
  auto make_payload = [this, first_box](const protocol::SnCall& call) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> buf(kMaxCallPayload);
    interface::PackageBoxEncodeContext ctx;
    ctx.merge_context = protocol::MergeContext::from(call);
    auto rest = interface::encode_udp_box(*first_box, std::span<uint8_t>(buf), ctx);
    if (!rest) return err(ErrorCode::OutOfLimit, "first box does not fit in sn call: " + rest.error().to_string());
    // The encoder returns the unused tail of the buffer, so the length is the difference: of 1000
    // bytes with 400 left over, 600 are kept.
    buf.resize(buf.size() - rest->size());
    QLOG_INFO("{} encode first box to sn call, len: {}, package_box {}", to_string(), buf.size(),
              first_box->to_string());
    return buf;
  };
  // make_payload runs inside this call, once per SN, and is not needed afterwards; that is why it
  // may capture this.
  auto group = manager->call(std::nullopt, container_->remote(), sn_list, make_payload);
  if (!group) {
    QLOG_ERROR("{} call sn failed, sn={}, err={}", to_string(), list_text, group.error().to_string());
    co_return std::unexpected(std::move(group.error()));
  }

  bool answered = false;
  // The first next() starts the sessions; each later one waits for another session to finish, and
  // null means all have been handed out.
  for (;;) {
    auto next = co_await (*group)->next();
    if (!next) break;
    const auto& session = *next;
    auto device = session->remote_device();
    // An empty optional is a session without an outcome, an error is a failed one. Either way the
    // remaining SNs can still answer.
    if (!device || !*device) {
      QLOG_ERROR("{} call sn session failed, sn={}, err={}", to_string(), session->sn(),
                 device ? device->error().to_string() : std::string("no answer"));
      continue;
    }
    const Device& remote = **device;
    QLOG_INFO("{} call sn session responsed, sn={}, endpoints={}", to_string(), session->sn(), endpoints_text(remote));
    co_await proxy_attempts(remote, first_box);
    answered = true;
    // Every answer is explored, not just the first, and without the static WAN limit that the
    // first try in build() had.
    explore(remote, *first_box, false);
  }
  if (answered) co_return Result<void>{};
  QLOG_ERROR("{} call sn session failed, sn={}", to_string(), list_text);
  co_return err(ErrorCode::Failed, "all failed");
}

asio::awaitable<void> ConnectTunnelBuilder::proxy_attempts(const Device& remote,
                                                           std::shared_ptr<const PackageBox> first_box) {
  // The answer's device counts only when it is the remote's and its body verifies.
  auto id = quil_base::objects::object_impl::device_id(remote.desc);
  const bool trusted = id && *id == container_->remote() && verify_device(remote);
  // An answer that does not count contributes timestamp 0 and no passive proxies, but the local
  // active proxies below are still tried.
  const uint64_t ts = trusted ? remote_timestamp_of(remote) : 0;
  auto [proxy, created] = proxy_builder_of(*cell_, container_, ts, *first_box, sn_);
  if (!proxy) {
    QLOG_DEBUG("{} ignore proxy builder for not in connecting state", to_string());
    co_return;
  }
  if (created) QLOG_DEBUG("{} create proxy builder", to_string());
  if (sn_) {
    // The proxies are tried one after another, and a failed one does not keep the next from its
    // turn.
    for (const auto& pn : sn_->active_pn_list()) (void)co_await proxy->syn_proxy(ProxyType::active(pn));
  }
  if (trusted) {
    const auto& passive = remote.body->content.passive_pn_list();
    // The list comes from the remote, so kMaxCallerPns bounds the work it can cause here.
    for (size_t i = 0; i < passive.size() && i < kMaxCallerPns; ++i)
      (void)co_await proxy->syn_proxy(ProxyType::passive(passive[i]));
  }
}

// ---- handlers ----

Result<void> ConnectTunnelBuilder::on_ack_proxy(const protocol::AckProxy& ack, const DeviceId& proxy) {
  return cell_->on_ack_proxy(ack, proxy);
}

// Success means that the work was scheduled, not that a proxy builder exists; the box is made
// later on the host's executor.
Result<void> ConnectTunnelBuilder::on_sn_called(const protocol::SnCalled& called) {
  auto host = host_.lock();
  if (!host) return err(ErrorCode::ErrorState, "stack gone");
  // Read before the spawn, because the called package is only borrowed for the length of this
  // method.
  const uint64_t ts = remote_timestamp_of(called.peer_info.device());
  asio::co_spawn(host->executor(), on_sn_called_task(shared_from_this(), sn_, ts), asio::detached);
  return {};
}

}  // namespace quil_zav::tunnel::builder::connect_tunnel
