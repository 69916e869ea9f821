#include "quil_client/named_data_client.h"

#include <asio/execution/execute.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "quil_base/async/blocking.h"
#include "quil_base/crypto/openssl_util.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_client/local_port.h"
#include "quil_platform/fs.h"
#include "quil_util/device/local_device.h"
#include "quil_util/net/get_if_addrs.h"
#include "quil_zav/tunnel/endpoint_policy.h"
#include "quil_zav/tunnel/verify_device.h"

namespace quil_client {

namespace {

constexpr std::string_view kLogTarget = "quil_client::named_data_client";

}  // namespace

namespace client_named_data_client {
namespace {

constexpr uint16_t kPoolVport = 80;
constexpr std::chrono::seconds kMetaTimeout{120};
constexpr size_t kClientThreads = 2;
// A peer names only a few endpoints worth trying.
constexpr size_t kMaxRouteEndpoints = 8;

std::string id_list(const std::vector<Device>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) {
    auto id = quil_base::objects::object_impl::device_id(d.desc);
    ids.push_back(id ? id->to_string() : "<no id>");
  }
  return fmt::format("[{}]", fmt::join(ids, ", "));
}

Error mismatch_error() { return Error(ErrorCode::NotMatch, "object id mismatch"); }

// A uniform value in [lo, hi] from the secure random source.
uint16_t secure_port(uint16_t lo, uint16_t hi) {
  const uint32_t span = uint32_t(hi) - lo + 1;
  const uint32_t limit = UINT32_MAX - UINT32_MAX % span;  // reject the biased tail
  for (;;) {
    uint32_t v = 0;
    quil_base::crypto::detail::secure_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
    if (v < limit) return uint16_t(lo + v % span);
  }
}
// A fresh identity's key: secp256k1. The key a fresh identity is asked for is a 1024-bit
// RSA one, which no longer protects a transport identity; an RSA key of a safe size
// takes a fifth of a second or more to make, before the first request can leave.
// secp256k1 is one of the device keys every node takes, at least as strong as RSA-3072,
// and made in microseconds.
quil_base::crypto::PrivateKey fresh_identity_key() { return quil_base::crypto::PrivateKey::generate_secp256k1(); }
}  // namespace
}  // namespace client_named_data_client

// ---- sinks ----

asio::awaitable<Result<void>> MemorySink::write_all(std::span<const uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  co_return Result<void>{};
}
asio::awaitable<Result<void>> MemorySink::flush() { co_return Result<void>{}; }

FileSink::FileSink(quil_platform::file::File file, WriteBack write_back)
    : state_(std::make_shared<State>(State{std::move(file), write_back})) {}

Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path, WriteBack write_back) {
  auto f = quil_platform::file::File::open_write_nofollow(path, 0644);
  if (!f) return std::unexpected(Error::from_error_code(f.error()));
  // Only a file that holds bytes is cut. Cutting an empty (just created) file to length
  // 0 is no change to it, but file systems that guard a file rewritten after a cut to 0
  // (ext4) then start writing back all of its dirty pages at its close, and the close
  // waits for their blocks to be allocated: tens of milliseconds for a download of a
  // few hundred MiB, on a file that was never meant to be made durable.
  auto len = f->size();
  if (!len) return std::unexpected(Error::from_error_code(len.error()));
  if (*len > 0) {
    if (auto r = f->set_len(0); !r) return std::unexpected(Error::from_error_code(r.error()));
  }
  return std::make_unique<FileSink>(std::move(*f), write_back);
}

asio::awaitable<Result<std::unique_ptr<FileSink>>> FileSink::open(std::filesystem::path path, WriteBack write_back) {
  auto job = [path = std::move(path), write_back] { return create(path, write_back); };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// From aligned memory: the caller's, else a copy kept for the next writes.
Result<size_t> FileSink::write_blocks_direct(State& s, std::span<const uint8_t> data) {
  using quil_platform::fs::kDirectWriteAlign;
  const size_t blocks = data.size() - data.size() % kDirectWriteAlign;
  if (!s.direct || blocks == 0 || s.written % kDirectWriteAlign != 0) return 0;
  std::span<const uint8_t> from = data.first(blocks);
  if (reinterpret_cast<uintptr_t>(data.data()) % kDirectWriteAlign != 0) {
    if (s.staging_len < blocks) {
      s.staging.reset(static_cast<uint8_t*>(std::aligned_alloc(kDirectWriteAlign, blocks)));
      s.staging_len = s.staging ? blocks : 0;
      if (!s.staging) return 0;
    }
    std::memcpy(s.staging.get(), data.data(), blocks);
    from = std::span<const uint8_t>(s.staging.get(), blocks);
  }
  auto r = quil_platform::fs::write_direct(s.file, s.written, from);
  if (!r) return std::unexpected(Error::from_error_code(r.error()));
  if (!*r) {
    // Not on this file system: every later write goes through the page cache.
    s.direct = false;
    return 0;
  }
  s.written += blocks;
  return blocks;
}

asio::awaitable<Result<void>> FileSink::write_all(std::span<const uint8_t> data) {
  auto job = [s = state_, data]() mutable -> Result<void> {
    if (s->write_back == WriteBack::AsWritten) {
      auto direct = write_blocks_direct(*s, data);
      if (!direct) return std::unexpected(std::move(direct.error()));
      data = data.subspan(*direct);
      if (data.empty()) return {};
    }
    if (auto r = s->file.write_all(data); !r) return std::unexpected(Error::from_error_code(r.error()));
    const uint64_t at = s->written;
    s->written += data.size();
    if (s->write_back == WriteBack::AsWritten) {
      if (auto r = quil_platform::fs::start_write_back(s->file, at, data.size()); !r)
        return std::unexpected(Error::from_error_code(r.error()));
    }
    return {};
  };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> FileSink::flush() {
  auto job = [s = state_]() -> Result<void> {
    if (auto r = s->file.sync(); !r) return std::unexpected(Error::from_error_code(r.error()));
    return {};
  };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> FileSink::close() {
  auto job = [s = state_]() -> Result<void> {
    if (auto r = s->file.close(); !r) return std::unexpected(Error::from_error_code(r.error()));
    return {};
  };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

// ---- configuration ----

ConnStrategy effective_strategy(ConnStrategy s) {
  switch (s) {
    case ConnStrategy::TcpFirst:
    case ConnStrategy::TcpOnly:
      return s;
    default:
      return ConnStrategy::ZavOnly;
  }
}

// ---- the device store ----

ClientDeviceCache::ClientDeviceCache(std::shared_ptr<const quil_meta_lib::MetaClient> meta,
                                     std::optional<Error> meta_error)
    : s_(std::make_shared<Shared>()) {
  s_->meta = std::move(meta);
  s_->meta_error = std::move(meta_error);
}

asio::awaitable<void> ClientDeviceCache::add(DeviceId id, Device device) {
  std::unique_lock l(s_->mu);
  s_->map.insert_or_assign(id, std::move(device));
  co_return;
}

asio::awaitable<std::optional<Device>> ClientDeviceCache::get(DeviceId id) {
  QLOG_INFO("zav cache get id {}", id.to_string());
  auto found = co_await search(id);
  if (!found) co_return std::nullopt;
  // What the stack learns of a device's endpoints and SN list must be signed by it.
  if (!quil_zav::tunnel::verify_device(*found)) {
    QLOG_WARN("zav cache withholds device {}: body not verified", id.to_string());
    co_return std::nullopt;
  }
  co_return std::move(*found);
}

asio::awaitable<void> ClientDeviceCache::remove(DeviceId id) {
  std::unique_lock l(s_->mu);
  s_->map.erase(id);
  co_return;
}

asio::awaitable<Result<Device>> ClientDeviceCache::search(DeviceId id) {
  QLOG_INFO("zav cache search id {}", id.to_string());
  if (auto d = lookup(id)) co_return std::move(*d);
  std::shared_ptr<const quil_meta_lib::MetaClient> meta = s_->meta;
  if (!meta) co_return quil_base::err(s_->meta_error.value_or(Error::from_code(ErrorCode::NotInit)));
  const ObjectId oid = id.object_id();
  auto job = [meta, oid] { return meta->get_desc(oid); };
  auto op = quil_base::async::run_blocking(std::move(job));
  auto saved = co_await std::move(op);
  if (!saved) {
    // The meta client refuses an answer that is not the object asked for.
    if (saved.error().code() == ErrorCode::Unmatch) co_return quil_base::err(client_named_data_client::mismatch_error());
    co_return quil_base::err(std::move(saved.error()));
  }
  const Device* device = saved->get_if<quil_base_meta::SavedMetaObject::Device>();
  if (!device) co_return quil_base::err(Error::from_code(ErrorCode::NotMatch));
  auto got = quil_base::objects::object_impl::device_id(device->desc);
  if (!got || *got != id) co_return quil_base::err(client_named_data_client::mismatch_error());
  {
    std::unique_lock l(s_->mu);
    s_->map.insert_or_assign(id, *device);
  }
  co_return *device;
}

asio::awaitable<Result<void>> ClientDeviceCache::flush() { co_return Result<void>{}; }
asio::awaitable<Result<void>> ClientDeviceCache::gc() { co_return Result<void>{}; }

std::unique_ptr<quil_zav::finder::OuterDeviceCache> ClientDeviceCache::clone_cache() const {
  return std::unique_ptr<quil_zav::finder::OuterDeviceCache>(new ClientDeviceCache(s_));
}

std::optional<Device> ClientDeviceCache::lookup(const DeviceId& id) const {
  std::shared_lock l(s_->mu);
  auto it = s_->map.find(id);
  if (it == s_->map.end()) return std::nullopt;
  return it->second;
}

size_t ClientDeviceCache::size() const {
  std::shared_lock l(s_->mu);
  return s_->map.size();
}

// ---- the desc cache ----

std::optional<StandardObject> DescCache::get(const ObjectId& id) const {
  std::shared_lock l(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}
void DescCache::put(const ObjectId& id, StandardObject obj) {
  std::unique_lock l(mu_);
  map_.insert_or_assign(id, std::move(obj));
}
bool DescCache::contains(const ObjectId& id) const {
  std::shared_lock l(mu_);
  return map_.contains(id);
}
size_t DescCache::size() const {
  std::shared_lock l(mu_);
  return map_.size();
}

// ---- the client ----

struct NamedDataClient::InitLock {
  explicit InitLock(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(asio::error_code, int)> ch;

  asio::awaitable<void> take() {
    auto send = ch.async_send(asio::error_code{}, 0, asio::use_awaitable);
    co_await std::move(send);
  }
  void release() { ch.try_receive([](asio::error_code, int) {}); }
};

std::shared_ptr<NamedDataClient> NamedDataClient::make(NamedDataClientConfig config) {
  return std::make_shared<NamedDataClient>(std::move(config));
}

NamedDataClient::NamedDataClient(NamedDataClientConfig config) : config_(std::move(config)) {
  auto meta = quil_meta_lib::MetaClient::new_client(config_.meta_target);
  if (meta) {
    meta_client_ = std::make_shared<const quil_meta_lib::MetaClient>(meta->with_timeout(client_named_data_client::kMetaTimeout));
  } else {
    QLOG_WARN("named data client has no meta client: {}", meta.error().to_string());
    meta_error_ = std::move(meta.error());
  }
  device_store_ = std::make_shared<ClientDeviceCache>(meta_client_, meta_error_);
  rt_ = std::make_shared<Runtime>();
}

namespace client_named_data_client {
namespace {
// An executor of the runtime's context that shares the ownership of the runtime:
// whoever holds a copy keeps the context alive while it may still post to it. Once
// the runtime is closed, what is handed to it is destroyed at once, unrun, on the
// caller's thread (queued, it would keep the runtime alive through its own copy).
// Every property is the inner executor's.
template <class Owner, class Inner>
class OwningExecutor {
 public:
  OwningExecutor(std::shared_ptr<Owner> owner, Inner inner) noexcept : owner_(std::move(owner)), inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    if (!owner_->enter()) return;
    struct Leave {
      Owner& owner;
      ~Leave() { owner.leave(); }
    } leave{*owner_};
    asio::execution::execute(inner_, std::forward<F>(f));
  }
  template <class P>
    requires asio::can_query<const Inner&, P>::value
  typename asio::query_result<const Inner&, P>::type query(const P& p) const
      noexcept(asio::is_nothrow_query<const Inner&, P>::value) {
    return asio::query(inner_, p);
  }
  template <class P>
    requires asio::can_require<const Inner&, P>::value
  auto require(const P& p) const {
    using Next = std::decay_t<typename asio::require_result<const Inner&, P>::type>;
    return OwningExecutor<Owner, Next>(owner_, asio::require(inner_, p));
  }
  template <class P>
    requires asio::can_prefer<const Inner&, P>::value
  auto prefer(const P& p) const {
    using Next = std::decay_t<typename asio::prefer_result<const Inner&, P>::type>;
    return OwningExecutor<Owner, Next>(owner_, asio::prefer(inner_, p));
  }
  friend bool operator==(const OwningExecutor& a, const OwningExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const OwningExecutor& a, const OwningExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<Owner> owner_;
  Inner inner_;
};
}  // namespace
}  // namespace client_named_data_client

asio::any_io_executor NamedDataClient::executor() const {
  return client_named_data_client::OwningExecutor<Runtime, asio::io_context::executor_type>(rt_, rt_->io.get_executor());
}

NamedDataClient::Runtime::Runtime() {
  work.emplace(io.get_executor());
  init_lock = std::make_shared<InitLock>(io.get_executor());
  for (size_t i = 0; i < client_named_data_client::kClientThreads; ++i) threads.emplace_back([this] { io.run(); });
}

bool NamedDataClient::Runtime::enter() {
  posting.fetch_add(1);
  if (!closed.load()) return true;
  leave();
  return false;
}

void NamedDataClient::Runtime::leave() {
  if (posting.fetch_sub(1) == 1 && closed.load()) posting.notify_all();
}

void NamedDataClient::Runtime::wind_down() {
  work.reset();
  io.stop();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // Bound to the context: goes before it.
  init_lock.reset();
  // The blocking calls still away complete into the queue (through the executor, which
  // still takes work).
  asio::use_service<quil_base::async::BlockingCalls>(io).wait_idle();
  // Posts from now on are dropped; the ones that were under way have reached the queue
  // once none is left. Only then may the shutdown take the queue apart: it does so
  // without the scheduler's lock. It destroys the frames of the tasks still pending
  // (and the executor copies they hold) and the completions queued.
  closed.store(true);
  for (size_t n = posting.load(); n != 0; n = posting.load()) posting.wait(n);
  io.shutdown();
}

NamedDataClient::Runtime::~Runtime() { wind_down(); }

NamedDataClient::~NamedDataClient() {
  // The pool holds the stack strongly: it goes first, then the guard closes the stack.
  pool_ = StreamPool();
  stack_.reset();
  if (!on_own_thread()) {
    rt_->wind_down();
    rt_.reset();
    return;
  }
  // This thread cannot join itself nor shut down the context it is running: the other
  // threads stop now, and a thread of its own joins them all (this one once it has
  // left the context) and winds the rest down. The runtime itself goes with its last
  // owner: that thread, or an executor copy held elsewhere.
  rt_->work.reset();
  rt_->io.stop();
  std::thread([rt = std::move(rt_)]() mutable {
    rt->wind_down();
    rt.reset();
  }).detach();
}

bool NamedDataClient::on_own_thread() const {
  const auto self = std::this_thread::get_id();
  for (const auto& t : rt_->threads)
    if (t.get_id() == self) return true;
  return false;
}

asio::awaitable<Result<void>> NamedDataClient::init() {
  std::weak_ptr<InitLock> lock = rt_->init_lock;
  co_await rt_->init_lock->take();
  struct Release {
    std::weak_ptr<InitLock> lock;
    ~Release() {
      if (auto l = lock.lock()) l->release();
    }
  } release{std::move(lock)};
  if (initialized()) co_return Result<void>{};

  // 2. The identity.
  Device device;
  std::optional<quil_base::crypto::PrivateKey> key;
  if (config_.peer_desc) {
    device = config_.peer_desc->first;
    key = config_.peer_desc->second;
  } else {
    QLOG_INFO("no input peerdesc, create random one.");
    // The key is made in microseconds, so the identity is made here, not on the
    // blocking pool.
    auto k = client_named_data_client::fresh_identity_key();
    std::array<uint8_t, 16> unique{};
    quil_base::crypto::detail::secure_random(unique);
    device = quil_base::objects::object_impl::device_new(
                 std::nullopt, quil_base::objects::UniqueId::from_bytes_padded(unique), {}, {}, {}, k.public_key(),
                 config_.area.value_or(quil_base::objects::Area{}), 2)
                 .build();
    key = std::move(k);
  }
  // 3.
  auto device_id = quil_base::objects::object_impl::device_id(device.desc);
  if (!device_id) co_return quil_base::err(std::move(device_id.error()));
  QLOG_INFO("current device_id: {}", device_id->to_string());
  // 4. Endpoints: one random port on every IPv4 address of the machine, else loopback.
  if (!device.body) co_return quil_base::err(ErrorCode::InvalidParam, "peer desc has no body");
  if (device.body->content.endpoints().empty()) {
    auto job = [source = config_.interface_ips] {
      return source ? source() : quil_util::net::get_all_ips();
    };
    auto op = quil_base::async::run_blocking(std::move(job));
    auto ips = co_await std::move(op);
    if (!ips) co_return quil_base::err(std::move(ips.error()));
    std::vector<quil_base::codec::IpAddr> v4;
    for (const auto& ip : *ips)
      if (ip.is_v4()) v4.push_back(ip);
    // A host with no IPv4 address but loopback (the enumeration leaves loopback out)
    // still has its own chunk manager and peers to reach: the stack opens on loopback
    // instead of failing for want of an endpoint.
    if (v4.empty()) {
      QLOG_INFO("no ipv4 interface address, named data client binds loopback");
      v4.push_back(quil_base::codec::IpAddr::v4(127, 0, 0, 1));
    }
    // A port another socket holds on one of the addresses is drawn again.
    auto draw = quil_base::async::run_blocking([v4] { return draw_local_port(v4, [] { return client_named_data_client::secure_port(30000, 49999); }); });
    const uint16_t port = co_await std::move(draw);
    auto& eps = device.body->content.mut_endpoints();
    for (const auto& ip : v4)
      eps.push_back(quil_base::base::Endpoint(quil_base::base::EndpointArea::Lan,
                                              quil_base::base::EndpointProtocol::Udp,
                                              quil_base::base::SocketAddr(ip, port)));
  }
  // 5-6.
  auto params = quil_zav::stack::StackOpenParams::make();
  if (config_.stack_config) params.config = *config_.stack_config;
  params.outer_cache = std::shared_ptr<quil_zav::finder::OuterDeviceCache>(device_store_->clone_cache());
  if (config_.sn_list) {
    QLOG_INFO("named data client use param`s sn list {}", client_named_data_client::id_list(*config_.sn_list));
    params.known_sn = *config_.sn_list;
  }
  // 7. Binding, signing and thread start block: the blocking pool runs them.
  auto job = [device = std::move(device), key = std::move(*key), params = std::move(params)]() mutable {
    return quil_zav::stack::ZavStack::open(std::move(device), std::move(key), std::move(params));
  };
  auto op = quil_base::async::run_blocking(std::move(job));
  auto opened = co_await std::move(op);
  if (!opened) co_return quil_base::err(std::move(opened.error()));
  // 8.
  quil_zav::utils::StreamPoolConfig pool_config;
  pool_config.capacity = 10;
  pool_config.backlog = 10;
  pool_config.atomic_interval = std::chrono::seconds(5);
  pool_config.timeout = std::chrono::seconds(60);
  auto pool = StreamPool::create(opened->stack(), client_named_data_client::kPoolVport, pool_config);
  if (!pool) {
    // The guard closes the stack; off the io threads, as closing joins.
    auto closing = quil_base::async::run_blocking([g = std::make_shared<quil_zav::stack::StackGuard>(std::move(*opened))]() mutable {
      g.reset();
      return true;
    });
    co_await std::move(closing);
    co_return quil_base::err(std::move(pool.error()));
  }
  // 9-10.
  QLOG_INFO("zav stack created");
  pool_ = std::move(*pool);
  stack_.emplace(std::move(*opened));
  ready_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

Result<void> NamedDataClient::reset_sn_list(std::vector<Device> sns) {
  auto s = stack();
  if (!s) return quil_base::err(Error::from_code(ErrorCode::NotInit));
  QLOG_INFO("named data client reset sn list {}", client_named_data_client::id_list(sns));
  s->reset_known_sn_list(sns);
  return {};
}

std::shared_ptr<quil_zav::stack::ZavStack> NamedDataClient::stack() const {
  if (!initialized()) return nullptr;
  return stack_->stack();
}

StreamPool NamedDataClient::stream_pool() const {
  if (!initialized()) return StreamPool();
  return pool_;
}

std::optional<quil_base::base::Endpoint> NamedDataClient::tcp_route_endpoint(const StandardObject& holder) const {
  const Device* device = holder.get_if<Device>();
  if (!device || !device->body) return std::nullopt;
  std::vector<quil_base::base::Endpoint> locals;
  if (auto s = stack())
    if (auto local = s->local_device(); local.body) locals = local.body->content.endpoints();
  const quil_zav::tunnel::EndpointPolicy policy(locals, client_named_data_client::kMaxRouteEndpoints);
  for (const auto& ep : device->body->content.endpoints()) {
    if (!ep.is_static_wan() || !ep.is_tcp() || !ep.addr().is_ipv4()) continue;
    if (auto why = policy.refuse_reason(ep)) {
      QLOG_DEBUG("named data client skips endpoint {}: {}", ep.to_string(), *why);
      continue;
    }
    return ep;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::pair<Device, quil_base::crypto::PrivateKey>>> NamedDataClient::local_identity() {
  {
    std::lock_guard l(identity_mu_);
    if (identity_loaded_) co_return identity_;
  }
  auto root = config_.root;
  auto job = 
      [root]() -> Result<std::pair<Device, quil_base::crypto::PrivateKey>> {
        if (!root) return quil_util::device::get_default_device_desc();
        const auto dir = *root / "etc" / "desc";
        return quil_util::device::load_device(dir / "device.desc", dir / "device.sec");
      };
  auto op = quil_base::async::run_blocking(std::move(job));
  auto loaded = co_await std::move(op);
  std::lock_guard l(identity_mu_);
  if (!identity_loaded_) {
    identity_loaded_ = true;
    if (loaded) identity_ = std::move(*loaded);
  }
  co_return identity_;
}

asio::awaitable<Result<quil_base_meta::SavedMetaObject>> NamedDataClient::meta_get_desc(ObjectId id) {
  std::shared_ptr<const quil_meta_lib::MetaClient> meta = meta_client_;
  if (!meta) co_return quil_base::err(meta_error_.value_or(Error::from_code(ErrorCode::NotInit)));
  auto job = [meta, id] { return meta->get_desc(id); };
  auto op = quil_base::async::run_blocking(std::move(job));
  co_return co_await std::move(op);
}

asio::awaitable<Result<PooledStream>> get_stream(const NamedDataClient& client, DeviceId device) {
  QLOG_DEBUG("get zav connection to {}:80", device.to_string());
  StreamPool pool = client.stream_pool();
  if (!pool) co_return quil_base::err(Error::from_code(ErrorCode::NotInit));
  co_return co_await pool.connect(device);
}

}  // namespace quil_client
