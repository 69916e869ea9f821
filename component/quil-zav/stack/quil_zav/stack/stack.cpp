#include "quil_zav/stack/stack.h"

#include <random>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_base/base/time.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/log/log.h"
#include "quil_zav/debug/stub.h"
#include "quil_zav/stack/impl.h"
#include "quil_base/async/timer.h"

namespace quil_zav::stack {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stack";

}  // namespace

using quil_base::ErrorCode;

namespace stack_stack {
namespace {
constexpr std::string_view kObjectTarget = "quil_base::objects::object";
// The executor's threads. One: a flow's work is one chain (a receive pass, the stream it
// feeds, the reader it wakes, the acknowledgement), and on two threads each step woke
// the other thread and found its data in the other core's cache. The system's send
// work leaves on the interfaces' send threads, file work on the blocking pool.
constexpr size_t kThreads = 1;
// How much close lets the woken tasks run on, at most, before the pending ones are
// destroyed (a task that keeps posting itself would otherwise hold close for ever): a
// number of handlers, which a loaded machine's preemption does not eat into, and a time
// only a runaway handler reaches.
constexpr size_t kCloseDrainHandlers = 100000;
constexpr std::chrono::seconds kCloseDrainLimit{5};

uint32_t random_u32(uint32_t low, uint32_t high) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(low, high)(rng);
}

// Ends once the stop signal is stopped (at once if it is already). The registration
// goes with the frame: a wait that loses its race leaves nothing behind.
asio::awaitable<void> wait_stop(std::shared_ptr<StopSignal> stop) {
  uint64_t id = 0;
  auto waiter = stop->join(id);
  if (!waiter) co_return;
  struct Leave {
    StopSignal& s;
    uint64_t id;
    ~Leave() { s.leave(id); }
  } leave{*stop, id};
  auto woken = waiter->wait();
  co_await std::move(woken);
}

asio::awaitable<bool> sleep_until_or_stop(std::shared_ptr<StopSignal> stop, quil_base::async::MonoTime deadline) {
  if (stop->stopped()) co_return false;
  auto raced = quil_base::async::race(quil_base::async::sleep_until(deadline), wait_stop(stop));
  auto r = co_await std::move(raced);
  co_return r.index() == 0 && !stop->stopped();
}
// The deadline is taken when this is called.
asio::awaitable<bool> sleep_or_stop_on(std::shared_ptr<StopSignal> stop, std::chrono::nanoseconds d) {
  return sleep_until_or_stop(std::move(stop),
                             quil_base::async::mono_now() + std::chrono::duration_cast<quil_base::async::MonoTime::duration>(d));
}

// The statistic line at once, then every `statistic_interval`. Holds the stack only
// while it writes the line.
asio::awaitable<void> statistic_loop(std::weak_ptr<ZavStack> weak, std::shared_ptr<StopSignal> stop) {
  while (!stop->stopped()) {
    quil_base::async::MonoTime next{};
    {
      auto s = weak.lock();
      if (!s || s->stopping()) co_return;
      // The next line is due one interval after this one, counted before it is written.
      next = quil_base::async::mono_now() +
             std::chrono::duration_cast<quil_base::async::MonoTime::duration>(s->config().statistic_interval);
      if (quil_base::log::level_enabled(quil_base::log::Level::Info))
        QLOG_INFO("{} statistic: {}", s->to_string(), s->statistic());
    }
    auto wait = sleep_until_or_stop(stop, next);
    if (!co_await std::move(wait)) co_return;
  }
}

// What the local device publishes: every IPv4 local endpoint with the port the system
// gave it (a configured port 0 becomes the bound one), and every known outer endpoint,
// in the listener's order.
std::vector<quil_base::base::Endpoint> published_endpoints(const interface::NetListener& listener) {
  std::vector<quil_base::base::Endpoint> out;
  auto add = [&](quil_base::base::Endpoint local, uint16_t bound, const std::optional<quil_base::base::Endpoint>& outer) {
    if (local.addr().is_ipv4()) {
      local.set_port(bound);
      out.push_back(std::move(local));
    }
    if (outer) out.push_back(*outer);
  };
  for (const auto& u : listener.udp()) add(u->local(), u->bound_port(), u->outer());
  for (const auto& t : listener.tcp()) add(t->local(), t->bound_port(), t->outer());
  return out;
}

// The device the stack publishes: `local` with the bound endpoints, the passive PNs and
// a fresh update time (one past the stored one when that lies ahead of the clock), under
// one body signature (RefIndex 255).
Result<Device> published_device(const Device& local, const interface::NetListener& listener,
                                const std::vector<Device>& passive_pn, quil_base::crypto::Signer& signer) {
  Device device = local;
  device.body->content.mut_endpoints() = published_endpoints(listener);
  for (const auto& pn : passive_pn) {
    auto id = quil_base::objects::object_impl::device_id(pn.desc);
    if (!id) return quil_base::err(ErrorCode::InvalidParam, "passive_pn: " + id.error().to_string());
    device.body->content.mut_passive_pn_list().push_back(*id);
  }
  const uint64_t now = quil_base::base::time::node_time_now();
  const uint64_t old = device.body->update_time;
  if (old > now) {
    QLOG_TARGET(quil_base::log::Level::Warn, kObjectTarget,
                "object body new time is older than current time! now={}, cur={}", now, old);
    device.body->update_time = old + 1;
  } else {
    device.body->update_time = now;
  }
  QUIL_TRY(auto hash, device.body->body_hash());
  QUIL_TRY(auto sign, signer.sign(hash.as_slice(), quil_base::crypto::SignatureSource::RefIndex(255)));
  device.signs.set_body_sign(std::move(sign));
  return device;
}

// The proxy manager over the device cache; a proxy's answer goes to the container of
// the device it names, while the stack and its tunnel manager live.
std::shared_ptr<pn::client::ProxyManager> make_proxy_manager(const std::shared_ptr<finder::DeviceCache>& cache,
                                                             const std::shared_ptr<StackHost>& host) {
  return std::make_shared<pn::client::ProxyManager>(
      std::weak_ptr<finder::DeviceCache>(cache),
      [weak = std::weak_ptr<StackHost>(host)](const protocol::AckProxy& ack,
                                              const DeviceId& from) -> std::optional<Result<void>> {
        auto h = weak.lock();
        if (!h) return std::nullopt;
        auto tm = h->tunnel_manager();
        if (!tm) return std::nullopt;
        auto guard = tm->container_of(ack.to_peer_id);
        if (!guard) return std::nullopt;
        return (*guard)->on_package(ack, from);
      });
}

// The devices the caller knows, as static entries of the cache.
Result<void> add_known_devices(finder::DeviceCache& cache, const std::vector<Device>& known) {
  for (const auto& d : known) {
    auto id = quil_base::objects::object_impl::device_id(d.desc);
    if (!id) return quil_base::err(ErrorCode::InvalidParam, "known_device: " + id.error().to_string());
    cache.add_static(*id, d);
  }
  return {};
}
}  // namespace
}  // namespace stack_stack

std::string_view to_string(StackState s) {
  switch (s) {
    case StackState::Open:
      return "Open";
    case StackState::Closing:
      return "Closing";
    case StackState::Closed:
      return "Closed";
  }
  return "Closed";
}

// ---- StopSignal ----

void StopSignal::stop() {
  std::map<uint64_t, types::WaiterSignal> woken;
  {
    std::lock_guard l(mu_);
    // Under the lock a joining task checks the flag under: it either sees the flag or
    // is on the list taken here.
    stopped_.store(true, std::memory_order_release);
    woken.swap(waiters_);
  }
  // Dropping each signal wakes its waiter.
}

std::optional<types::Waiter> StopSignal::join(uint64_t& id) {
  std::lock_guard l(mu_);
  if (stopped_.load(std::memory_order_acquire)) return std::nullopt;
  auto [signal, waiter] = types::WaiterSignal::make();
  id = next_id_++;
  waiters_.emplace(id, std::move(signal));
  return waiter;
}

void StopSignal::leave(uint64_t id) {
  std::optional<types::WaiterSignal> gone;
  {
    std::lock_guard l(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    gone.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  // Signalled outside the lock, on a cell nobody waits on any more.
}

// ---- StackGuard ----

StackGuard::StackGuard(std::shared_ptr<ZavStack> stack) : stack_(std::move(stack)) {}
StackGuard::~StackGuard() {
  if (stack_) stack_->close();
}
StackGuard& StackGuard::operator=(StackGuard&& o) noexcept {
  if (this != &o) {
    if (stack_) stack_->close();
    stack_ = std::move(o.stack_);
  }
  return *this;
}

// ---- StackHost ----

void StackHost::install(StackComponents c) {
  std::unique_lock l(mu_);
  c_ = std::move(c);
}
StackComponents StackHost::take() {
  std::unique_lock l(mu_);
  return std::exchange(c_, StackComponents{});
}
StackComponents StackHost::components() const {
  std::shared_lock l(mu_);
  return c_;
}
std::shared_ptr<tunnel::TunnelManager> StackHost::tunnel_manager() const {
  std::shared_lock l(mu_);
  return c_.tunnel_manager;
}
std::shared_ptr<tunnel::StreamSeam> StackHost::streams() const {
  std::shared_lock l(mu_);
  return c_.stream_manager;
}
std::shared_ptr<tunnel::BuilderSeam> StackHost::builders() const {
  std::shared_lock l(mu_);
  return c_.builders;
}
std::shared_ptr<tunnel::DatagramSink> StackHost::datagrams() const {
  std::shared_lock l(mu_);
  return c_.datagram_manager;
}
std::shared_ptr<tunnel::ChannelSink> StackHost::channels() const {
  std::shared_lock l(mu_);
  return c_.ndn ? c_.ndn->channel_manager() : nullptr;
}
std::vector<DeviceId> StackHost::active_pn_list() const {
  std::shared_lock l(mu_);
  return c_.proxy_manager ? c_.proxy_manager->active_proxies() : std::vector<DeviceId>{};
}
std::shared_ptr<tunnel::ReverseConnectCaller> StackHost::sn_call_manager() const { return call_manager(); }
std::shared_ptr<sn::client::call::CallManager> StackHost::call_manager() const {
  std::shared_lock l(mu_);
  return c_.sn_client ? c_.sn_client->call() : nullptr;
}
sn::client::SnCalledHandoff StackHost::called_handoff() const {
  return [weak = stack_](const protocol::SnCalled& called, const protocol::PackageBox&) -> Result<void> {
    auto s = ZavStack::from_weak(weak);
    if (!s) return std::unexpected(std::move(s.error()));
    return (*s)->on_called(called);
  };
}

// ---- StackSnSeam ----

std::shared_ptr<sn::client::call::CallManager> StackSnSeam::call_manager() const {
  auto h = host_.lock();
  return h ? h->call_manager() : nullptr;
}
std::shared_ptr<sn::client::SnCache> StackSnSeam::sn_cache() const {
  auto h = host_.lock();
  if (!h) return nullptr;
  auto sn = h->components().sn_client;
  return sn ? sn->cache() : nullptr;
}
Device StackSnSeam::local_device() const {
  auto h = host_.lock();
  if (!h) return Device{};
  if (auto sn = h->components().sn_client)
    if (auto ping = sn->ping()) return ping->local_device();
  return h->local_device();
}
std::vector<DeviceId> StackSnSeam::active_pn_list() const {
  auto h = host_.lock();
  return h ? h->active_pn_list() : std::vector<DeviceId>{};
}
std::vector<DeviceId> StackSnSeam::passive_pn_list() const {
  auto h = host_.lock();
  if (!h) return {};
  auto pn = h->components().proxy_manager;
  return pn ? pn->passive_proxies() : std::vector<DeviceId>{};
}

// ---- ZavStack ----

ZavStack::ZavStack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZavStack::~ZavStack() {
  close();
  // Pending task frames go before the components they may hold.
  if (impl_->io) impl_->io->destroy_pending();
  impl_->stream_host.reset();
}

Result<StackGuard> ZavStack::open(quil_base::objects::Device local, quil_base::crypto::PrivateKey key,
                                  StackOpenParams params) {
  if (auto r = params.config.validate(); !r) return std::unexpected(std::move(r.error()));
  if (!local.body) return quil_base::err(ErrorCode::InvalidParam, "local device has no body");
  QUIL_TRY(const DeviceId local_id, quil_base::objects::object_impl::device_id(local.desc));
  // The interfaces, bound (their threads start later).
  auto mapping = std::move(params.tcp_port_mapping);
  params.tcp_port_mapping.reset();
  QUIL_TRY(auto listener, interface::NetListener::bind(local_id, params.config.interface,
                                                       local.body->content.endpoints(), mapping));
  quil_base::crypto::Signer signer(local.desc.public_key, key);
  std::vector<Device> passive_pn = params.passive_pn ? std::move(*params.passive_pn) : std::vector<Device>{};
  params.passive_pn.reset();
  QUIL_TRY(Device device, stack_stack::published_device(local, *listener, passive_pn, signer));
  history::Keystore keystore(key, signer, params.config.keystore);

  // The stack block (its executor runs the device cache's adds to the outer store).
  auto impl = std::make_unique<Impl>(keystore, local_id);
  std::unique_ptr<finder::OuterDeviceCache> outer;
  if (params.outer_cache) outer = params.outer_cache->clone_cache();
  params.outer_cache.reset();
  auto cache = std::make_shared<finder::DeviceCache>(params.config.device_cache, std::move(outer),
                                                     impl->io->get_executor());
  impl->config = std::make_shared<const StackConfig>(params.config);
  impl->local_device = device;
  impl->device_cache = cache;
  impl->net_listener = listener;
  impl->display = "ZavStack{local:" + local_id.to_string() + "}";
  impl->work.emplace(impl->io->get_executor());
  auto stack = std::shared_ptr<ZavStack>(new ZavStack(std::move(impl)));
  Impl& im = *stack->impl_;
  im.host = std::make_shared<StackHost>(
      stack, StackHost::Identity{im.config, im.io->get_executor(), local_id, device, keystore, cache, listener});
  // Anything failing from here on releases what was made.
  auto fail = [&](Error e) -> Result<StackGuard> {
    stack->close();
    return std::unexpected(std::move(e));
  };

  auto c = stack->build_components(params, passive_pn);
  if (!c) return fail(std::move(c.error()));
  if (params.known_device)
    if (auto r = stack_stack::add_known_devices(*cache, *params.known_device); !r) return fail(std::move(r.error()));
  params.known_device.reset();
  // The ping responder's vport, bound now: nothing that can fail comes after the threads start.
  if (auto r = c->debug_ping->bind(); !r) return fail(std::move(r.error()));
  stack->start(*c, params.known_sn ? *params.known_sn : std::vector<Device>{});
  params.known_sn.reset();
  QLOG_INFO("{}: opened, version 0.5.4", stack->to_string());
  return StackGuard(std::move(stack));
}

Result<StackComponents> ZavStack::build_components(StackOpenParams& params, const std::vector<Device>& passive_pn) {
  Impl& im = *impl_;
  const auto& host = im.host;
  StackComponents c;
  QUIL_TRY(c.datagram_manager, datagram::DatagramManager::create(std::weak_ptr<tunnel::TunnelHost>(host)));
  c.proxy_manager = stack_stack::make_proxy_manager(im.device_cache, host);
  if (params.active_pn)
    for (const auto& pn : *params.active_pn) QUIL_TRY_VOID(c.proxy_manager->add_active_proxy(pn));
  params.active_pn.reset();
  for (const auto& pn : passive_pn) QUIL_TRY_VOID(c.proxy_manager->add_passive_proxy(pn));
  if (im.config->debug) {
    QUIL_TRY(c.debug_console, debug::DebugStub::open(shared_from_this(), *im.config->debug));
  }
  c.debug_ping = debug::DebugPing::create(shared_from_this());
  c.sn_client = sn::client::SnClientManager::make(std::weak_ptr<sn::client::SnClientHost>(host), im.net_listener,
                                                  im.local_device);
  // The tunnel and stream managers (the stream manager over a stream host with the
  // stack's id counter, and the builders over the SN and PN clients).
  c.tunnel_manager = tunnel::TunnelManager::create(std::weak_ptr<tunnel::TunnelHost>(host));
  auto sn_seam = std::make_shared<StackSnSeam>(host);
  c.builders = tunnel::builder::make_builder_seam(std::weak_ptr<tunnel::TunnelHost>(host), sn_seam);
  c.stream_host = stream::BasicStreamHost::create(std::weak_ptr<tunnel::TunnelHost>(host), im.config->stream, sn_seam,
                                                  stack_stack::random_u32(1, 2147483646));
  c.stream_manager = stream::StreamManager::create(std::weak_ptr<stream::StreamHost>(c.stream_host));
  c.stream_host->set_stream_manager(c.stream_manager);
  im.stream_host = c.stream_host;
  // All at once; named data is built over them and installed beside them.
  host->install(c);
  auto store = std::move(params.chunk_store);
  auto handler = std::move(params.ndn_event);
  QUIL_TRY(c.ndn, build_ndn(host, c.datagram_manager, std::move(store), std::move(handler)));
  host->install(c);
  return c;
}

void ZavStack::start(const StackComponents& c, const std::vector<Device>& known_sn) {
  Impl& im = *impl_;
  for (size_t i = 0; i < stack_stack::kThreads; ++i) im.threads.emplace_back([io = im.io.get()] { io->run(); });
  im.net_listener->start(std::weak_ptr<interface::InterfaceHost>(im.host));
  c.tunnel_manager->start();
  reset_known_sn_list(known_sn);
  c.ndn->start_timer();
  if (c.debug_console) c.debug_console->start();
  c.debug_ping->start();
  asio::co_spawn(im.io->get_executor(), stack_stack::statistic_loop(weak_from_this(), im.stop), asio::detached);
}

Result<std::shared_ptr<ZavStack>> ZavStack::from_weak(const std::weak_ptr<ZavStack>& weak) {
  auto s = weak.lock();
  if (!s || s->state() != StackState::Open) return quil_base::err(ErrorCode::ErrorState, "stack closed");
  return s;
}

void ZavStack::close() {
  Impl& im = *impl_;
  {
    auto expected = StackState::Open;
    if (!im.state.compare_exchange_strong(expected, StackState::Closing)) return;
  }
  const auto self_id = std::this_thread::get_id();
  for (const auto& t : im.threads) {
    if (t.get_id() != self_id) continue;
    // On one of the stack's own threads, which cannot join itself: the rest runs on a
    // thread of its own that keeps the stack alive until it is done.
    if (auto self = weak_from_this().lock()) {
      std::thread([self] { self->finish_close(); }).detach();
      return;
    }
    // The last handle went on a stack thread (the stack is being destroyed): stop
    // everything, let the threads run out, and leave the executor to them.
    im.stop->stop();
    if (im.net_listener) im.net_listener->stop();
    StackComponents c = im.host ? im.host->take() : StackComponents{};
    if (c.debug_console) c.debug_console->stop();
    if (c.sn_client) c.sn_client->stop();
    if (c.ndn) c.ndn->stop();
    if (c.stream_manager) c.stream_manager->close();
    if (c.stream_host) c.stream_host->clear_stream_manager();
    if (c.tunnel_manager) c.tunnel_manager->stop();
    im.work.reset();
    im.io->stop();
    for (auto& th : im.threads) th.detach();
    im.threads.clear();
    (void)im.io.release();
    im.host.reset();
    im.state = StackState::Closed;
    return;
  }
  finish_close();
}

void ZavStack::finish_close() {
  Impl& im = *impl_;
  std::lock_guard l(im.close_mu);
  // Every task waiting on the stop signal is woken now.
  im.stop->stop();
  // Nothing new arrives.
  if (im.net_listener) im.net_listener->stop();
  StackComponents c = im.host ? im.host->take() : StackComponents{};
  if (c.debug_console) c.debug_console->stop();
  if (c.sn_client) c.sn_client->stop();
  if (c.ndn) c.ndn->stop();
  if (c.stream_manager) c.stream_manager->close();
  if (c.stream_host) c.stream_host->clear_stream_manager();
  if (c.tunnel_manager) {
    c.tunnel_manager->stop();
    c.tunnel_manager->release_all();
  }
  // The executor: its threads end (after the handler each is running), then this thread
  // runs whatever is ready until nothing is, so the tasks woken above end on their own
  // and let go of what they hold (a tunnel whose waiter list holds a task frame). Every
  // task frame still pending (a sleep that does not watch the stop signal) is then
  // destroyed while the components exist.
  im.work.reset();
  im.io->stop();
  for (auto& t : im.threads)
    if (t.joinable()) t.join();
  im.threads.clear();
  im.io->restart();
  const auto drain_end = std::chrono::steady_clock::now() + stack_stack::kCloseDrainLimit;
  for (size_t ran = 0; ran < stack_stack::kCloseDrainHandlers && std::chrono::steady_clock::now() < drain_end &&
                       im.io->poll_one() > 0;
       ++ran) {
  }
  im.io->destroy_pending();
  if (c.tunnel_manager) c.tunnel_manager->release_all();
  if (c.debug_console) c.debug_console->release();
  c = StackComponents{};
  im.host.reset();
  im.state = StackState::Closed;
}

StackState ZavStack::state() const { return impl_->state.load(); }

const StackConfig& ZavStack::config() const { return *impl_->config; }
DeviceId ZavStack::local_device_id() const { return impl_->local_id; }
quil_base::objects::Device ZavStack::local_device() const { return impl_->local_device; }
history::Keystore ZavStack::keystore() const { return impl_->keystore; }
std::shared_ptr<finder::DeviceCache> ZavStack::device_cache() const { return impl_->device_cache; }
std::shared_ptr<interface::NetListener> ZavStack::net_listener() const { return impl_->net_listener; }

namespace stack_stack {
namespace {
template <class T>
std::shared_ptr<T> component_of(const std::shared_ptr<StackHost>& host, std::shared_ptr<T> StackComponents::*which) {
  return host ? host->component(which) : nullptr;
}
}  // namespace
}  // namespace stack_stack

stream::IncreaseIdGenerator& ZavStack::sequence_generator() const { return impl_->stream_host->sequence_generator(); }
std::shared_ptr<tunnel::TunnelManager> ZavStack::tunnel_manager() const {
  auto h = impl_->host;
  return h ? h->tunnel_manager() : nullptr;
}
std::shared_ptr<stream::StreamManager> ZavStack::stream_manager() const {
  return stack_stack::component_of(impl_->host, &StackComponents::stream_manager);
}
std::shared_ptr<datagram::DatagramManager> ZavStack::datagram_manager() const {
  return stack_stack::component_of(impl_->host, &StackComponents::datagram_manager);
}
std::shared_ptr<pn::client::ProxyManager> ZavStack::proxy_manager() const {
  return stack_stack::component_of(impl_->host, &StackComponents::proxy_manager);
}
std::shared_ptr<sn::client::SnClientManager> ZavStack::sn_client() const {
  return stack_stack::component_of(impl_->host, &StackComponents::sn_client);
}
std::shared_ptr<ndn::NdnStack> ZavStack::ndn() const { return stack_stack::component_of(impl_->host, &StackComponents::ndn); }
std::shared_ptr<debug::DebugStub> ZavStack::debug_stub() const { return stack_stack::component_of(impl_->host, &StackComponents::debug_console); }
asio::any_io_executor ZavStack::executor() const {
  return impl_->io ? asio::any_io_executor(impl_->io->get_executor()) : asio::any_io_executor();
}

void ZavStack::reset_known_sn_list(const std::vector<quil_base::objects::Device>& sns) {
  std::vector<DeviceId> ids;
  ids.reserve(sns.size());
  std::vector<const Device*> with_id;
  for (const auto& d : sns) {
    auto id = quil_base::objects::object_impl::device_id(d.desc);
    if (!id) {
      QLOG_WARN("{} reset_known_sn_list skips a device without id: {}", to_string(), id.error().to_string());
      continue;
    }
    ids.push_back(*id);
    with_id.push_back(&d);
  }
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) list += ", ";
    list += ids[i].to_string();
  }
  list += "]";
  QLOG_INFO("{} reset_known_sn_list {}", to_string(), list);
  // The SN list is the node's own configuration, not a peer's word: no body signature needed.
  for (size_t i = 0; i < ids.size(); ++i) impl_->device_cache->add_static(ids[i], *with_id[i]);
  if (auto sn = sn_client()) sn->cache()->reset_known_sn(ids);
}

asio::awaitable<bool> ZavStack::sleep_or_stop(std::chrono::nanoseconds d) const {
  return stack_stack::sleep_or_stop_on(impl_->stop, d);
}

std::string ZavStack::to_string() const { return impl_->display; }

std::string ZavStack::statistic() const {
  const auto c = impl_->host ? impl_->host->components() : StackComponents{};
  std::string out = c.tunnel_manager ? c.tunnel_manager->statistic() : "TunnelCount: 0";
  out += ", ";
  out += c.stream_manager ? c.stream_manager->statistic() : "StreamCount: 0";
  out += ", ";
  out += c.ndn ? ndn_statistic(c.ndn)
               : "ChannelCount: 0, UploadSessionCount:0, DownloadSessionCount:0, ChunkCacheCount:0, UsedMem: 0";
  return out;
}

}  // namespace quil_zav::stack
