/*
 * Serves get_chunk, set_chunk and get_file requests from in-memory maps and can spoil each answer
 * on demand for tests. Two accept loops, one for TCP on a private io thread and one for pooled
 * streams on the stack's executor, hand every connection to serve_conn, which passes its requests
 * through handle_weak to handle. There a request is matched to a route, counted and recorded, its
 * content is looked up, and answer applies the route's fault. Test calls and requests share the
 * Impl state under one mutex. start brings up the io thread before the listeners and the stack,
 * and stop takes them down again.
 */
#include "quil_testing/named_data/holder_node.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "quil_async_h1/server/server.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/unique_id.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_chunk_client/chunk_request.h"
#include "quil_base/async/timer.h"

namespace quil_testing::named_data {

namespace {

constexpr std::string_view kLogTarget = "quil_testing::named_data::holder";
using quil_async_h1::Body;
using quil_async_h1::BodyReader;
using quil_async_h1::HttpResult;
using quil_async_h1::IoResult;
using quil_async_h1::Request;
using quil_async_h1::Response;

}  // namespace

namespace named_data_holder_node {
namespace {

// Yields `data`; after `pause_at` bytes it sleeps `pause` on the project clock, or
// fails the connection (`fail_at_pause`).
class ScriptedReader final : public BodyReader {
 public:
  ScriptedReader(Bytes data, size_t pause_at, std::optional<std::chrono::nanoseconds> pause, bool fail_at_pause)
      : data_(std::move(data)), pause_at_(pause_at), pause_(pause), fail_(fail_at_pause) {}

  asio::awaitable<IoResult<size_t>> read(std::span<uint8_t> buf) override {
    // The pause happens once, when exactly pause_at_ bytes have gone out. With 10 bytes and
    // pause_at 5, the first reads hand out 5 bytes, the next one sleeps or fails, and after a
    // sleep the remaining 5 follow. With pause_at 0 it comes before the first byte.
    if (pos_ == pause_at_ && !paused_) {
      paused_ = true;
      if (fail_) co_return quil_async_h1::io_fail(quil_base::IoErrorKind::ConnectionReset, "closed mid-body");
      if (pause_) co_await quil_base::async::sleep_for(*pause_);
    }
    // Until the pause has happened a read stops at pause_at_, even if the buffer has room for
    // more, so the position can't jump over the pause point. After the last byte n is 0, which
    // tells the caller that the body has ended.
    const size_t end = pos_ < pause_at_ && !paused_ ? pause_at_ : data_.size();
    const size_t n = std::min(buf.size(), end - pos_);
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }

 private:
  Bytes data_;
  size_t pos_ = 0;
  size_t pause_at_;
  std::optional<std::chrono::nanoseconds> pause_;
  bool fail_;
  bool paused_ = false;
};

Response bytes_response(uint16_t status, const Bytes& data) {
  Response r(status);
  // Empty data leaves the response without a body instead of attaching one of zero bytes.
  if (!data.empty()) r.set_body(Body::from_bytes(std::string(data.begin(), data.end())));
  return r;
}

Response empty_response(uint16_t status) { return Response(status); }

std::string route_name(Route r) {
  switch (r) {
    case Route::GetChunk: return "get_chunk";
    case Route::SetChunk: return "set_chunk";
    case Route::GetFile: return "get_file";
  }
  return "?";
}

}  // namespace
}  // namespace named_data_holder_node

struct HolderNode::Impl : std::enable_shared_from_this<HolderNode::Impl> {
  // Guards the content maps, faults, counters, seen, gate and conns. It is not recursive, so
  // fault_of and track, which lock it themselves, must not be called with it held. No coroutine
  // here suspends while holding it, because other requests on the same thread need it too.
  mutable std::mutex mu;
  // Held chunks as shared immutable bytes: a fault-free answer sends them without a copy.
  std::map<ChunkId, std::shared_ptr<const std::string>> chunks;
  std::map<ObjectId, Bytes> objects;
  // What set_chunk requests delivered, kept apart from `chunks`: get_chunk does not look here, so
  // a chunk that a client has set is not served back until the test puts it in itself.
  std::map<ChunkId, Bytes> stored;
  std::map<Route, FaultSettings> faults;
  HolderCounters counters;
  std::vector<SeenRequest> seen;
  DeviceId own_id;

  // The get_chunk gate (HolderNode::gate_get_chunk): while closed, a request past the
  // first `pass_first` waits on its own timer (made on the executor it runs on, so only
  // a handler posted there touches it) until `width` requests wait at once.
  struct Gate {
    bool open = true;
    size_t pass_first = 0;
    size_t width = 0;
    // Counts arrivals while the gate is closed; requests that come through an open gate leave it
    // alone.
    size_t seen = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  };
  Gate gate;

  // Opens the gate for good and wakes whoever waits at it. Called under `mu`.
  void open_gate_locked() {
    gate.open = true;
    // Each cancel is posted to the timer's own executor instead of being called here, since the
    // caller may be on another thread and a timer must not be used from two threads at once. The
    // handler's copy of the shared_ptr keeps the timer alive until it has run.
    for (auto& w : gate.waiting) asio::post(w->get_executor(), [w] { w->cancel(); });
    gate.waiting.clear();
  }

  asio::awaitable<void> through_gate() {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> wait;
    {
      std::lock_guard g(mu);
      // The order of the two tests matters, as an open gate skips the increment. With pass_first 1
      // and width 2, the first request sees 0 < 1 and passes, the second waits, and the third
      // finds one waiting, opens the gate and releases both.
      if (gate.open || gate.seen++ < gate.pass_first) co_return;
      // The request that completes the width never waits itself, hence the + 1 for it.
      if (gate.waiting.size() + 1 >= gate.width) {
        open_gate_locked();
        co_return;
      }
      // The timer never expires by itself, so it ends through the cancel in open_gate_locked. A
      // cancel posted right after the lock is released can't run before the wait has begun,
      // because this coroutine's executor runs one handler at a time and there is no suspension in
      // between. as_tuple turns the cancellation into a plain result instead of an exception.
      wait = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      gate.waiting.push_back(wait);
    }
    (void)co_await wait->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

  // The TCP side runs on one thread of its own. Once that thread is joined, `shutdown`
  // destroys what still waits on the context: a request held on a timer (a late head)
  // keeps the holder alive from its frame, so a frame left queued would leak the holder.
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    using asio::io_context::shutdown;
  };
  Io io{1};
  // Keeps io.run() from returning while no accept or connection is pending, as is the case between
  // the start of the thread and the first listen.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  // Open connections, each with the transport it came over: a TCP connection is served
  // on `io` and must be closed there too (a socket is not safe to close from two threads).
  std::vector<std::pair<std::weak_ptr<quil_async_h1::AsyncStream>, Transport>> conns;

  std::optional<quil_zav::stack::StackGuard> stack;
  quil_zav::utils::StreamPool pool;
  std::atomic<bool> stopped{false};

  explicit Impl(DeviceId id) : own_id(std::move(id)) {}

  // Returns a copy, so a later set_fault does not change a request that has already read its
  // settings.
  FaultSettings fault_of(Route r) const {
    std::lock_guard g(mu);
    auto it = faults.find(r);
    return it == faults.end() ? FaultSettings{} : it->second;
  }

  void track(const quil_async_h1::StreamPtr& c, Transport t) {
    std::lock_guard g(mu);
    // Entries of connections that are gone are dropped whenever a new one arrives, so the list
    // does not grow with every connection a long test makes.
    std::erase_if(conns, [](const auto& w) { return w.first.expired(); });
    conns.emplace_back(c, t);
  }

  // The answer for a route whose content is `data` (nullopt: not held), after its fault.
  // A late head counts from the request's arrival, so a test that moves the manual clock
  // once it sees the request counted moves it past the right instant.
  static asio::awaitable<Response> answer(FaultSettings f, std::optional<Bytes> data,
                                          quil_base::async::MonoTime arrived) {
    // A late head only delays: neither switch below has a case for it, so the usual answer
    // follows, including a 404 for content that is not held.
    if (f.fault == Fault::LateHead) co_await quil_base::async::sleep_until(arrived + f.late_head);
    // These faults replace the answer completely and therefore come before the check for held
    // content: Status500 answers 500 even for an unknown chunk.
    switch (f.fault) {
      case Fault::Status500: co_return named_data_holder_node::empty_response(500);
      case Fault::Status204: co_return named_data_holder_node::empty_response(204);
      case Fault::Status300: co_return named_data_holder_node::empty_response(300);
      case Fault::NotFoundHtml: {
        Response r(404);
        Body b = Body::from_bytes("<html><body><h1>404 Not Found</h1></body></html>");
        b.set_mime("text/html");
        r.set_body(std::move(b));
        co_return r;
      }
      case Fault::CustomBody: co_return named_data_holder_node::bytes_response(200, f.custom_body);
      default: break;
    }
    // The faults below alter real content, so content that is not held gets a plain 404 whatever
    // the fault.
    if (!data) co_return named_data_holder_node::empty_response(404);
    Bytes d = std::move(*data);
    switch (f.fault) {
      case Fault::WrongBytes:
        if (!d.empty()) d[0] ^= 0xFF;
        co_return named_data_holder_node::bytes_response(200, d);
      case Fault::StallBody: {
        Response r(200);
        const size_t n = d.size();
        // The length is taken before `d` is moved into the reader and is declared in full, so the
        // client sees a normal head and then waits halfway. For 7 bytes the pause comes after 3;
        // for a single byte it comes before any data.
        r.set_body(Body::from_reader(std::make_unique<named_data_holder_node::ScriptedReader>(std::move(d), n / 2, f.stall, false), n));
        co_return r;
      }
      case Fault::CloseMidBody: {
        Response r(200);
        const size_t n = d.size();
        // Declares all n bytes, but the reader fails at n / 2: of 10 promised bytes the client
        // gets 5 before the connection breaks.
        r.set_body(Body::from_reader(std::make_unique<named_data_holder_node::ScriptedReader>(std::move(d), n / 2, std::nullopt, true), n));
        co_return r;
      }
      case Fault::OversizeBody:
        // The padding is part of the body before its length is taken, so 10 bytes with an extra of
        // 1 go out as a consistent 11-byte answer. The client can notice the excess from the head
        // alone.
        d.resize(d.size() + f.oversize_extra, 0x5A);
        co_return named_data_holder_node::bytes_response(200, d);
      case Fault::OversizeChunked: {
        d.resize(d.size() + f.oversize_extra, 0x5A);
        Response r(200);
        // Without a declared length the client has to count the bytes as they come. Pause point 0
        // with neither a pause nor a failure makes the reader a plain source of all the data.
        r.set_body(Body::from_reader(std::make_unique<named_data_holder_node::ScriptedReader>(std::move(d), 0, std::nullopt, false),
                                     std::nullopt));
        co_return r;
      }
      default: break;
    }
    co_return named_data_holder_node::bytes_response(200, d);
  }

  asio::awaitable<HttpResult<Response>> handle(Request req, Transport transport, bool chunk_routes,
                                               bool file_routes) {
    // Taken before the body is read, so the time a slow upload needs counts towards a late head.
    const auto arrived = quil_base::async::mono_now();
    SeenRequest s;
    s.transport = transport;
    s.method = std::string(quil_async_h1::method_name(req.method()));
    s.path = std::string(req.url().path());
    if (auto q = req.url().query()) s.query = std::string(*q);
    s.host = std::string(req.headers().first("host").value_or(""));
    s.content_type = std::string(req.headers().first("content-type").value_or(""));
    if (auto l = req.headers().first("content-length")) s.content_length = std::string(*l);
    auto body = co_await req.body().read_to_string(1 << 26);
    // A request whose body can't be read ends here, before it is counted or recorded, so the
    // counters hold requests that arrived whole.
    if (!body) co_return std::unexpected(quil_async_h1::HttpError::from_io(body.error()));
    s.body.assign(body->begin(), body->end());

    // The same routes have different paths per transport: "/chunk_manager/get_chunk" matches on a
    // stream and "/get_chunk" on TCP. The form of the other transport matches nothing and gets a
    // 404.
    const std::string prefix_chunk = transport == Transport::Stream ? "/chunk_manager" : "";
    const std::string prefix_file = transport == Transport::Stream ? "/file_manager" : "";
    std::optional<Route> route;
    if (chunk_routes && req.method() == quil_async_h1::Method::Post) {
      if (s.path == prefix_chunk + "/get_chunk") route = Route::GetChunk;
      if (s.path == prefix_chunk + "/set_chunk") route = Route::SetChunk;
    }
    if (file_routes && req.method() == quil_async_h1::Method::Get && s.path == prefix_file + "/get_file")
      route = Route::GetFile;

    std::optional<Bytes> data;
    {
      std::lock_guard g(mu);
      (transport == Transport::Stream ? counters.stream_requests : counters.tcp_requests)++;
      // A request without a route still counts for its transport and is recorded, but raises none
      // of the per-route counters.
      if (route == Route::GetChunk) counters.get_chunk++;
      if (route == Route::SetChunk) counters.set_chunk++;
      if (route == Route::GetFile) counters.get_file++;
      seen.push_back(s);
      // Keeps the newest 256 requests by dropping the oldest.
      if (seen.size() > 256) seen.erase(seen.begin());
    }
    if (!route) co_return named_data_holder_node::empty_response(404);
    // The fault is fixed here, before the gate. A set_fault made while a get_chunk waits at the
    // gate affects later requests, not that one.
    const FaultSettings fault = fault_of(*route);
    QLOG_DEBUG("holder {} {} via {}", named_data_holder_node::route_name(*route), s.path, transport == Transport::Stream ? "stream" : "tcp");

    switch (*route) {
      case Route::GetChunk: {
        auto r = quil_chunk_client::ChunkGetRequest::raw_decode(s.body);
        // An undecodable request gets 400 whatever fault is set, and it neither passes nor fills
        // the gate.
        if (!r) co_return named_data_holder_node::empty_response(400);
        // The chunk is looked up after the gate, so one that is put or removed while the request
        // waits is seen in its new state.
        co_await through_gate();
        std::shared_ptr<const std::string> held;
        {
          std::lock_guard g(mu);
          auto it = chunks.find(r->first.chunk_id);
          if (it != chunks.end()) held = it->second;
        }
        // The shortcut shares the stored bytes with the response. Every fault takes the path below
        // with a copy of its own, because answer may change the bytes and the stored chunk must
        // stay as it is.
        if (held && fault.fault == Fault::None) {
          Response resp(200);
          if (!held->empty()) resp.set_body(Body::from_shared(std::move(held)));
          co_return resp;
        }
        if (held) data = Bytes(held->begin(), held->end());
        break;
      }
      case Route::SetChunk: {
        auto r = quil_chunk_client::chunk_set_seq_decode(s.body);
        if (!r) co_return named_data_holder_node::empty_response(400);
        quil_chunk_client::ChunkSetResponse reply{own_id, r->first.chunk_id, 0};
        {
          std::lock_guard g(mu);
          // Stored before the fault is applied, so even a request that is answered with Status500
          // leaves its data in stored_chunk. A repeated id overwrites the earlier data.
          stored[r->first.chunk_id] = r->first.data;
        }
        auto enc = quil_base::codec::encode_to_vec(reply);
        if (!enc) co_return named_data_holder_node::empty_response(500);
        // The encoded reply becomes the content that the fault works on: WrongBytes on set_chunk
        // flips the first byte of this reply, not of the chunk.
        data = std::move(*enc);
        break;
      }
      case Route::GetFile: {
        std::optional<std::string> fileid;
        // If fileid occurs more than once, the last one counts.
        for (auto& [k, v] : req.url().query_pairs())
          if (k == "fileid") fileid = v;
        if (!fileid) co_return named_data_holder_node::empty_response(400);
        auto id = ObjectId::from_str(*fileid);
        if (!id) co_return named_data_holder_node::empty_response(400);
        // The lock lasts until the break leaves this case, so it is released before answer can
        // sleep.
        std::lock_guard g(mu);
        auto it = objects.find(*id);
        if (it != objects.end()) data = it->second;
        break;
      }
    }
    auto op = answer(fault, std::move(data), arrived);
    co_return co_await std::move(op);
  }

  static asio::awaitable<HttpResult<Response>> handle_weak(std::weak_ptr<Impl> weak, Request req, Transport t,
                                                          bool chunk_routes, bool file_routes) {
    // The strong reference stays in this frame until the answer is made, which keeps Impl alive
    // while handle uses it. Once Impl is gone, a request on a surviving connection ends with an
    // error.
    auto s = weak.lock();
    if (!s) co_return quil_async_h1::http_fail("holder stopped");
    auto op = s->handle(std::move(req), t, chunk_routes, file_routes);
    co_return co_await std::move(op);
  }

  static asio::awaitable<void> serve_conn(std::shared_ptr<Impl> self, quil_async_h1::StreamPtr conn, Transport t,
                                          bool chunk_routes, bool file_routes) {
    self->track(conn, t);
    std::weak_ptr<Impl> weak = self;
    quil_async_h1::server::Endpoint ep = [weak, t, chunk_routes, file_routes](Request& req) {
      return handle_weak(weak, std::move(req), t, chunk_routes, file_routes);
    };
    // From here on the connection holds Impl weakly, so an idle keep-alive connection does not
    // keep the holder in memory. Each request takes its own reference in handle_weak.
    self.reset();
    auto r = co_await quil_async_h1::server::accept(conn, std::move(ep));
    if (!r) QLOG_DEBUG("holder connection ended: {}", r.error().message);
    conn->close();
  }

  static asio::awaitable<void> tcp_accept_loop(std::weak_ptr<Impl> weak, std::shared_ptr<asio::ip::tcp::acceptor> acc,
                                               bool chunk_routes, bool file_routes) {
    for (;;) {
      std::error_code ec;
      auto sock = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      auto self = weak.lock();
      // Closing the acceptor in stop completes the pending accept with an error, and that ends the
      // loop. Any other accept error ends it as well. `self` is local to one round, so no strong
      // reference is held while waiting for the next client.
      if (ec || !self || self->stopped) co_return;
      {
        std::lock_guard g(self->mu);
        self->counters.tcp_connections++;
      }
      auto conn = std::make_shared<quil_async_h1::TcpStream>(std::move(sock));
      asio::co_spawn(self->io, serve_conn(self, conn, Transport::Tcp, chunk_routes, file_routes), asio::detached);
    }
  }

  static asio::awaitable<void> stream_accept_loop(std::weak_ptr<Impl> weak, quil_zav::utils::StreamPool pool,
                                                  asio::any_io_executor ex) {
    for (;;) {
      auto s = co_await pool.accept();
      if (!s) co_return;
      auto self = weak.lock();
      if (!self || self->stopped) co_return;
      {
        std::lock_guard g(self->mu);
        self->counters.stream_connections++;
      }
      auto conn = quil_chunk_client::chunk_request::pooled_stream_adapter(std::move(*s));
      // Each stream gets a strand of its own, so that its handlers never overlap even if the
      // stack's executor has several threads. The gate's timers depend on this.
      asio::co_spawn(asio::make_strand(ex), serve_conn(self, conn, Transport::Stream, true, true), asio::detached);
    }
  }

  Result<uint16_t> listen(const std::string& address, uint16_t port, bool chunk_routes, bool file_routes) {
    auto acc = std::make_shared<asio::ip::tcp::acceptor>(io);
    std::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) return std::unexpected(quil_base::Error::from_error_code(ec));
    asio::ip::tcp::endpoint ep(ip, port);
    acc->open(ep.protocol(), ec);
    // Lets a fixed port be bound again while connections of an earlier holder still linger in the
    // system. Each step runs only if the previous ones succeeded, so `ec` keeps the first error.
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(64, ec);
    if (ec) return std::unexpected(quil_base::Error::from_error_code(ec));
    // Asked from the socket, because with port 0 the system has picked the number.
    const uint16_t bound = acc->local_endpoint().port();
    acceptors.push_back(acc);
    asio::co_spawn(io, tcp_accept_loop(weak_from_this(), acc, chunk_routes, file_routes), asio::detached);
    return bound;
  }
};

// ---- identities ----

Result<Device> sign_body(Device device, const quil_base::crypto::PrivateKey& key) {
  if (!device.body) return quil_base::err(quil_base::ErrorCode::InvalidParam, "device without body");
  // The signature covers the hash of the body as it is now, so every later change to the body
  // calls for a new signature; with_endpoints therefore ends in this function.
  QUIL_TRY(auto h, device.body->body_hash());
  QUIL_TRY(auto sig, key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)));
  device.signs.set_body_sign(std::move(sig));
  return device;
}

Result<Device> with_endpoints(const Device& device, const quil_base::crypto::PrivateKey& key,
                              const std::vector<quil_base::base::Endpoint>& endpoints) {
  // Works on a copy; the caller's device keeps its old endpoints and signature.
  Device d = device;
  if (!d.body) return quil_base::err(quil_base::ErrorCode::InvalidParam, "device without body");
  d.body->content.mut_endpoints() = endpoints;
  return sign_body(std::move(d), key);
}

PeerIdentity PeerIdentity::make(std::string_view label, const std::vector<std::string>& endpoints) {
  auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& e : endpoints) eps.push_back(quil_base::base::Endpoint::from_str(e).value());
  // Shared by all identities of the process, so two peers with the label "holder" get the names
  // "holder-0" and "holder-1" and with them different unique ids.
  static std::atomic<int> n{0};
  const std::string unique = fmt::format("{}-{}", label, n++);
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(unique.data()), unique.size()));
  Device d = quil_base::objects::object_impl::device_new(std::nullopt, uid, std::move(eps), {}, {}, key.public_key(),
                                                         quil_base::objects::Area{}, 0)
                 .build();
  d = sign_body(std::move(d), key).value();
  // The id comes from the descriptor, not the body, so it stays the same when with_endpoints
  // changes the body.
  auto id = quil_base::objects::object_impl::device_id(d.desc).value();
  return PeerIdentity{std::move(key), std::move(d), std::move(id)};
}

// ---- holder ----

HolderNode::HolderNode(PeerIdentity identity)
    : identity_(std::move(identity)), impl_(std::make_shared<Impl>(identity_.id)) {}

Result<std::shared_ptr<HolderNode>> HolderNode::start(HolderOptions options) {
  std::vector<std::string> eps = options.stack ? options.stack_endpoints : std::vector<std::string>{};
  std::shared_ptr<HolderNode> node(new HolderNode(PeerIdentity::make(options.label, eps)));
  auto& impl = *node->impl_;
  // The work guard has to exist before the thread starts, or run() could find nothing to do and
  // return at once.
  impl.work.emplace(impl.io.get_executor());
  // The thread refers to Impl without owning it, so Impl must outlive it; the destructor
  // guarantees this by calling stop, which joins the thread.
  impl.thread = std::thread([&impl] { impl.io.run(); });
  if (options.chunk_port) {
    // The chunk port serves the chunk routes alone and the file port below the file route alone,
    // so get_file on the chunk port is a 404.
    auto p = impl.listen(options.tcp_bind, *options.chunk_port, true, false);
    if (!p) {
      // Everything started so far, including the io thread, is taken down before the error is
      // returned. The failure exits below do the same.
      node->stop();
      return std::unexpected(std::move(p.error()));
    }
    node->chunk_port_ = *p;
  }
  if (options.file_port) {
    auto p = impl.listen(options.tcp_bind, *options.file_port, false, true);
    if (!p) {
      node->stop();
      return std::unexpected(std::move(p.error()));
    }
    node->file_port_ = *p;
  }
  if (options.stack) {
    auto guard = quil_zav::stack::ZavStack::open(node->identity_.device, node->identity_.key,
                                                 quil_zav::stack::StackOpenParams::make());
    if (!guard) {
      node->stop();
      return std::unexpected(std::move(guard.error()));
    }
    auto stack = guard->stack();
    impl.stack.emplace(std::move(*guard));
    auto pool = quil_zav::utils::StreamPool::create(stack, 80, quil_zav::utils::StreamPoolConfig{});
    if (!pool) {
      node->stop();
      return std::unexpected(std::move(pool.error()));
    }
    impl.pool = *pool;
    auto ex = stack->executor();
    // The loop receives the Impl as a weak_ptr and a copy of the pool, so waiting for streams does
    // not keep the holder alive.
    asio::co_spawn(ex, Impl::stream_accept_loop(node->impl_, impl.pool, ex), asio::detached);
  }
  return node;
}

HolderNode::~HolderNode() { stop(); }

void HolderNode::stop() {
  auto& impl = *impl_;
  // The first caller does the work. Any later call, such as the one from the destructor after an
  // explicit stop, returns at once.
  if (impl.stopped.exchange(true)) return;
  {
    std::lock_guard g(impl.mu);
    // Requests parked at the gate have timers that never expire, so they are released first.
    impl.open_gate_locked();
  }
  std::vector<std::shared_ptr<quil_async_h1::AsyncStream>> tcp_open;
  {
    std::vector<std::shared_ptr<quil_async_h1::AsyncStream>> stream_open;
    {
      std::lock_guard g(impl.mu);
      // Strong references are collected under the lock and the closing happens after it is
      // released, so close() never runs with `mu` held.
      for (auto& [w, t] : impl.conns)
        if (auto c = w.lock()) (t == Transport::Tcp ? tcp_open : stream_open).push_back(std::move(c));
      impl.conns.clear();
    }
    // Pooled streams close from any thread.
    for (auto& c : stream_open) c->close();
  }
  // TCP connections and the acceptors close on the holder's own thread, before it stops.
  auto closed = asio::post(impl.io, asio::use_future([&impl, tcp_open = std::move(tcp_open)] {
                             for (auto& c : tcp_open) c->close();
                             for (auto& a : impl.acceptors) {
                               std::error_code ec;
                               a->close(ec);
                             }
                           }));
  const bool on_io = impl.thread.get_id() == std::this_thread::get_id();
  // The wait has to come before io.stop(), which makes run() return without working off the queue
  // and could leave the posted closes undone.
  if (impl.thread.joinable() && !on_io) closed.wait_for(std::chrono::seconds(10));
  impl.work.reset();
  impl.io.stop();
  if (impl.thread.joinable()) impl.thread.join();
  if (!on_io) impl.io.shutdown();
  // The pool was created on the stack, so the holder lets go of it before the stack.
  impl.pool = quil_zav::utils::StreamPool();
  impl.stack.reset();
}

ChunkId HolderNode::put_chunk(std::span<const uint8_t> data) {
  auto id = ChunkId::calculate(data).value();
  put_chunk_as(id, data);
  return id;
}
void HolderNode::put_chunk_as(const ChunkId& id, std::span<const uint8_t> data) {
  std::lock_guard g(impl_->mu);
  // Replaces the pointer and never edits the old string, so a response that is already sending the
  // previous bytes finishes with them unchanged.
  impl_->chunks[id] = std::make_shared<const std::string>(data.begin(), data.end());
}
void HolderNode::remove_chunk(const ChunkId& id) {
  std::lock_guard g(impl_->mu);
  impl_->chunks.erase(id);
}
void HolderNode::put_object(const ObjectId& id, std::span<const uint8_t> encoded) {
  std::lock_guard g(impl_->mu);
  // The bytes are neither decoded nor compared with the id, so a test can store an object that
  // does not match.
  impl_->objects[id] = Bytes(encoded.begin(), encoded.end());
}
std::optional<Bytes> HolderNode::stored_chunk(const ChunkId& id) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->stored.find(id);
  if (it == impl_->stored.end()) return std::nullopt;
  return it->second;
}
void HolderNode::set_fault(Route route, FaultSettings settings) {
  std::lock_guard g(impl_->mu);
  // Replaces the route's settings as a whole; values from an earlier call are not merged in.
  impl_->faults[route] = std::move(settings);
}
void HolderNode::gate_get_chunk(size_t pass_first, size_t width) {
  std::lock_guard g(impl_->mu);
  impl_->gate = Impl::Gate{};
  // A width of 0 or 1 leaves the gate open, since a single request would already fill it.
  impl_->gate.open = width <= 1;
  impl_->gate.pass_first = pass_first;
  impl_->gate.width = width;
}
void HolderNode::clear_faults() {
  std::lock_guard g(impl_->mu);
  // Resets the faults of all routes but leaves the get_chunk gate as it is.
  impl_->faults.clear();
}
HolderCounters HolderNode::counters() const {
  std::lock_guard g(impl_->mu);
  return impl_->counters;
}
std::vector<SeenRequest> HolderNode::seen() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}
void HolderNode::clear_seen() {
  std::lock_guard g(impl_->mu);
  // The counters are kept, so they can exceed what seen() shows afterwards.
  impl_->seen.clear();
}

Device HolderNode::device() const {
  // After stop() the stack is gone, and the identity's device with the endpoints as requested is
  // returned again.
  if (impl_->stack) return (*impl_->stack)->local_device();
  return identity_.device;
}

std::shared_ptr<quil_zav::stack::ZavStack> HolderNode::stack() const {
  if (impl_->stack) return impl_->stack->stack();
  return nullptr;
}

void HolderNode::serve(quil_async_h1::StreamPtr conn, Transport transport, bool chunk_routes, bool file_routes) {
  // The connection runs on the io thread whatever `transport` says; the value selects the path
  // prefixes, the request counter and the way stop closes it. The connection counters are raised
  // by the accept loops, so a connection handed in here does not show up in them, while its
  // requests do.
  asio::co_spawn(impl_->io, Impl::serve_conn(impl_, std::move(conn), transport, chunk_routes, file_routes),
                 asio::detached);
}

}  // namespace quil_testing::named_data
