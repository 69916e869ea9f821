#include "quil_http_server/http_listener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <optional>

#include <asio/co_spawn.hpp>
#include <fmt/compile.h>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quil_async_h1/process_timer.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/check/reentry_checked_mutex.h"
#include "quil_platform/poll.h"

namespace quil_http_server {

namespace {
constexpr std::string_view kLogTarget = "quil_util::interface::http_tcp_listener";
}  // namespace

using asio::ip::tcp;
using quil_async_h1::TcpStream;

struct ListenerFields {
  tcp::endpoint listen;
  std::shared_ptr<tcp::acceptor> acceptor;  // present once started: the loop's abort handle
  bool started = false;
  bool stopped = false;
  std::shared_ptr<const HttpServer> server;
  ListenerOptions options;
};

namespace server_http_listener {
namespace {

struct Conn;

// The waiting connections that may be closed to make room, in three classes, each in
// the order in which its members began to wait (oldest first), taken in this order:
//  - kUntrusted: its last request refused (400 and above), or its peer sends requests
//    without reading their answers (pipelining) or leaves a reply unread. At once.
//  - kSilent: nothing of a first request has come since it was accepted. At an address's
//    cap at once; at the listener's cap once it has been silent for the first-head
//    grace, since a client sends its request right after connecting (closing ones that
//    have not yet would have the queued ones displace each other in a ring).
//  - kKept: kept alive after a request it was answered (below 400), waiting for its next
//    one. Only at the listener's cap, once the grace after its answer has passed.
enum IdleClass : uint8_t { kUntrusted = 0, kSilent = 1, kKept = 2, kClasses = 3, kUnlisted = 3 };

// The list a connection is in: across the listener, or within its address.
enum Scope : uint8_t { kListener = 0, kPeer = 1, kScopes = 2 };

// An intrusive list: linked through the members' own hooks, so that a connection is
// added, removed and the oldest one found without an allocation or a scan.
struct IdleList {
  Conn* head = nullptr;
  Conn* tail = nullptr;
};

// One peer address: how many connections it holds, and its waiting ones by class.
struct Peer {
  size_t held = 0;
  IdleList idle[kClasses];
};

// The connections served at once (which keeps each alive while it is registered), their
// count per peer address, and the waiting ones across the listener by class.
struct Registry {
  std::list<std::shared_ptr<Conn>> conns;
  std::map<asio::ip::address, Peer> peers;
  IdleList idle[kClasses];
};

}  // namespace
}  // namespace server_http_listener

// What a flood would otherwise write line by line (refused requests, connections closed
// to make room, bodies cut, replies left unread, connections reset, failed exchanges,
// CORS preflights and polls past a few a minute): counted, and summed up in one info
// line at most once a minute; the single events go to debug. So no stranger and no
// client that polls can push the service's own records out of the log. The first event
// opens a period; the period's summary is written when it ends, a minute later, by a
// timer on the process clock (also when nothing came after the flood), and nothing is
// written for a quiet minute.
class LogSummary : public std::enable_shared_from_this<LogSummary> {
 public:
  enum Kind : size_t {
    Refused, EvictedAtCap, EvictedAtPeerCap, RefusedAtPeerCap, Cut, Unread, EndedByPeer, Unlogged, Routine, kKinds
  };
  // Lines of their own in a period: failed exchanges of other kinds (warnings), and
  // routine requests (CORS preflights, polls) at info. The rest are counted.
  enum Budget : size_t { Warnings, RoutineLines, kBudgets };
  static constexpr uint64_t kLineBudget[kBudgets] = {10, 10};
  static constexpr std::chrono::seconds kPeriod{60};

  // The executor of the period's timer (the accept loop's); set before any connection.
  void run_on(const asio::any_io_executor& ex) {
    ex_ = ex;
    timer_.emplace(ex);
  }
  // Whether one more line of `b` may be written in this period.
  bool may_log(Budget b) {
    open_period();
    return lines_[b].fetch_add(1, std::memory_order_relaxed) < kLineBudget[b];
  }
  void note(Kind k) {
    counts_[k].fetch_add(1, std::memory_order_relaxed);
    open_period();
  }

 private:
  void open_period() {
    if (open_.load(std::memory_order_relaxed) || open_.exchange(true, std::memory_order_acq_rel)) return;
    const auto at = quil_async_h1::ProcessMonoClock::now() + kPeriod;
    // The timer belongs to the loop's executor: armed there.
    asio::post(ex_, [self = shared_from_this(), at] { self->arm(at); });
  }
  void arm(quil_async_h1::ProcessMonoClock::time_point at) {
    deadline_.set(at);
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this()](std::error_code ec) { self->end_period(ec); });
  }
  void end_period(std::error_code ec) {
    if (ec) {
      deadline_.clear();
      return;
    }
    // An event from now on opens the next period (or, counted before the exchange
    // below, is in this one's line, and the next period's is then empty).
    open_.store(false, std::memory_order_release);
    uint64_t n[kKinds];
    bool any = false;
    for (size_t i = 0; i < kKinds; ++i) {
      n[i] = counts_[i].exchange(0, std::memory_order_relaxed);
      any = any || n[i] > 0;
    }
    for (auto& l : lines_) l.store(0, std::memory_order_relaxed);
    if (any)
      QLOG_INFO("since the last summary: {} requests refused, {} connections closed at the connection cap, {} at the "
                "per-peer cap, {} refused at the per-peer cap, {} cut for a slow or silent body, {} closed with a "
                "reply left unread, {} ended by the peer during an exchange, {} other failed exchanges not logged "
                "one by one, {} routine requests answered (CORS preflights, polls) not logged one by one",
                n[Refused], n[EvictedAtCap], n[EvictedAtPeerCap], n[RefusedAtPeerCap], n[Cut], n[Unread],
                n[EndedByPeer], n[Unlogged], n[Routine]);
    // Only now is the wait over for a test that moved the clock: the line is written.
    deadline_.clear();
  }

  asio::any_io_executor ex_;
  // Used on ex_ only.
  std::optional<quil_async_h1::ProcessTimer> timer_;
  quil_async_h1::ManualDeadline deadline_;
  std::atomic<bool> open_{false};
  std::atomic<uint64_t> counts_[kKinds]{};
  std::atomic<uint64_t> lines_[kBudgets]{};
};

struct HttpTcpListener::State {
  // Held only for short copies and stores, never across a wait.
  quil_debug::check::ReentryCheckedMutex<ListenerFields> fields;
  quil_debug::check::ReentryCheckedMutex<server_http_listener::Registry> registry;
  std::atomic<size_t> active{0};
  const std::shared_ptr<LogSummary> summary = std::make_shared<LogSummary>();
};

namespace server_http_listener {
namespace {

using State = HttpTcpListener::State;

// What the request's log line needs once the application has answered.
struct RequestNote {
  quil_async_h1::Method method = quil_async_h1::Method::Get;
  std::optional<uint64_t> len;
  std::string path;
  RouteLog log = RouteLog::Each;
};

// One served connection as the listener tracks it. The connection's task reports
// through the observer calls; the accept loop may close it to make room. It is told
// of the answer to each of its requests (one at a time), which it logs.
struct Conn : quil_async_h1::server::ConnectionObserver, AnswerObserver {
  // kWaiting: it waits for its peer, for a request head or to read a reply.
  enum : uint8_t { kBusy, kWaiting, kEvicted };

  Conn(State& s, asio::ip::address p, asio::any_io_executor ex)
      : state(s), peer(std::move(p)), executor(std::move(ex)) {}

  // Nothing of its next head (or its first) has come: it waits for its peer.
  void awaiting_head() override { mark_waiting(!had_head ? kSilent : last_ok ? kKept : kUntrusted); }
  // Answered, and only what is left of its body still comes: it may go like a waiting one.
  void answered() override { mark_waiting(last_ok ? kKept : kUntrusted); }
  // Its peer leaves a reply unread: it may go like a waiting one until the write is done.
  void write_waiting() override {
    resume_busy = phase.load(std::memory_order_relaxed) == kBusy;
    mark_waiting(kUntrusted);
  }
  bool write_resumed() override { return resume_busy ? resume() : !evicted(); }
  // Lists it among the waiting ones (the registry's lock is taken once per wait).
  void mark_waiting(IdleClass cls);
  // False once the accept loop has chosen to close this connection. A peer that sends
  // requests without reading their answers does not make its connection busy: it may
  // go like a waiting one.
  bool head_received(bool pipelined) override {
    had_head = true;
    if (!pipelined) return resume();
    mark_waiting(kUntrusted);
    return !evicted();
  }
  // Busy again. The connection stays in its list until the accept loop next looks
  // there or it waits again: no lock is taken here.
  bool resume() {
    uint8_t awaiting = kWaiting;
    return phase.compare_exchange_strong(awaiting, kBusy, std::memory_order_acq_rel) || awaiting == kBusy;
  }
  bool evicted() const { return phase.load(std::memory_order_acquire) == kEvicted; }
  // Logs the answer to the current request (`note`).
  void answered(const Response& res) override;

  State& state;
  const asio::ip::address peer;
  // Busy until its task has looked for its first head: a connection whose request has
  // arrived is never taken for a silent one (a turn of the accept loop can take in and
  // close hundreds of connections before any of their tasks runs). Only the
  // connection's task makes it waiting (under the registry's lock) and busy again;
  // only the accept loop makes a waiting one evicted (under the lock).
  std::atomic<uint8_t> phase{kBusy};
  const asio::any_io_executor executor;  // the connection's strand (or one-threaded context)
  // Set by the connection's task alone: whether its last request was answered below
  // 400, whether a head has come, and whether it was busy when its write began to wait.
  bool last_ok = false;
  bool had_head = false;
  bool resume_busy = false;
  // Used by the connection's task alone: the current request's note, the caller's IP
  // address as the application sees it.
  RequestNote note;
  std::string peer_ip;
  // Guarded by the registry's lock.
  std::weak_ptr<TcpStream> stream;  // set once the stream exists
  std::list<std::shared_ptr<Conn>>::iterator pos;
  Peer* peer_entry = nullptr;  // its address's entry, while registered
  // Its socket's descriptor, to look whether bytes have come (it may be closed by the
  // time the connection leaves the registry: a look then counts as bytes come).
  int fd = -1;
  bool registered = false;
  uint8_t listed = kUnlisted;  // the class whose lists hold it
  std::chrono::steady_clock::time_point idle_since{};  // when it was listed
  struct Hook {
    Conn* prev = nullptr;
    Conn* next = nullptr;
  } hooks[kScopes];
};

void push_back(IdleList& l, Conn& c, Scope s) {
  c.hooks[s].prev = l.tail;
  c.hooks[s].next = nullptr;
  if (l.tail) l.tail->hooks[s].next = &c;
  else l.head = &c;
  l.tail = &c;
}

void erase(IdleList& l, Conn& c, Scope s) {
  Conn::Hook& h = c.hooks[s];
  if (h.prev) h.prev->hooks[s].next = h.next;
  else l.head = h.next;
  if (h.next) h.next->hooks[s].prev = h.prev;
  else l.tail = h.prev;
  h = {};
}

void unlist(Registry& reg, Conn& c) {
  if (c.listed == kUnlisted) return;
  erase(reg.idle[c.listed], c, kListener);
  erase(c.peer_entry->idle[c.listed], c, kPeer);
  c.listed = kUnlisted;
}

// Puts `c` at the back of the lists of `cls`, as waiting since `now`.
void relist(Registry& reg, Conn& c, uint8_t cls, std::chrono::steady_clock::time_point now) {
  unlist(reg, c);
  c.idle_since = now;
  push_back(reg.idle[cls], c, kListener);
  push_back(c.peer_entry->idle[cls], c, kPeer);
  c.listed = cls;
}

void Conn::mark_waiting(IdleClass cls) {
  auto reg = state.registry.lock();
  if (phase.load(std::memory_order_relaxed) != kBusy || !registered) return;
  relist(*reg, *this, cls, quil_base::base::clock().mono_now());
  phase.store(kWaiting, std::memory_order_release);
}

// How many waiting connections one look for room may find with bytes come that their
// task has not read yet, before it gives up for this turn.
constexpr int kArrivedSkips = 8;

// How long a class's members must have waited before one may be closed to make room.
struct Graces {
  std::chrono::steady_clock::duration silent;
  std::chrono::steady_clock::duration kept;
};

// The waiting connection to close from `lists` (the listener's or one address's), made
// evicted and left for the caller to unregister; nullptr when there is none. The
// classes in order, each from its longest waiting member once it has waited its
// class's grace; kept ones only when `graces` has some. Connections that went busy
// again since they were listed leave the lists on the way. One whose socket holds bytes
// that its task has not read yet is in the middle of a request (its task is about to
// take them): it goes to the back of its list instead, and a few such end the look.
Conn* take_waiting(Registry& reg, IdleList* lists, const std::optional<Graces>& graces) {
  const auto now = quil_base::base::clock().mono_now();
  int skips = 0;
  for (uint8_t cls = kUntrusted; cls < (graces ? kClasses : kKept); ++cls) {
    const auto grace = !graces ? std::chrono::steady_clock::duration::zero()
                       : cls == kSilent ? graces->silent
                       : cls == kKept   ? graces->kept
                                        : std::chrono::steady_clock::duration::zero();
    while (Conn* c = lists[cls].head) {
      if (c->phase.load(std::memory_order_acquire) != Conn::kWaiting) {
        unlist(reg, *c);
        continue;
      }
      // The rest of the list began to wait later.
      if (now - c->idle_since < grace) break;
      if (quil_platform::ready_to_read(c->fd)) {
        if (++skips > kArrivedSkips) return nullptr;
        relist(reg, *c, cls, now);
        continue;
      }
      // It may have completed its head meanwhile: then look again.
      uint8_t awaiting = Conn::kWaiting;
      if (!c->phase.compare_exchange_strong(awaiting, Conn::kEvicted, std::memory_order_acq_rel)) {
        unlist(reg, *c);
        continue;
      }
      return c;
    }
  }
  return nullptr;
}

}  // namespace
}  // namespace server_http_listener

namespace server_http_listener {
namespace {

using State = HttpTcpListener::State;

std::string addr_text(const tcp::endpoint& ep) { return TcpStream::endpoint_text(ep); }

std::string http_listener_io_text(const std::error_code& ec) { return TcpStream::failure(ec).text; }

// A strand of its own for the accept loop and for every connection; on an io_context
// executor, a strand of the io_context itself, which dispatches without type erasure.
// An io_context made for one thread (concurrency hint 1) never runs two handlers at
// once: there the context's own executor serves, and no completion takes the extra
// turn through a strand's queue.
asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
  if (const auto* io_ex = ex.target<asio::io_context::executor_type>()) {
    asio::io_context& io = io_ex->context();
    if (asio::use_service<asio::detail::scheduler>(io).concurrency_hint() == 1) return io.get_executor();
    return asio::make_strand(io);
  }
  return asio::make_strand(ex);
}

// The caller's IP address as the application sees it: dotted IPv4, or IPv6 in its
// standard form without brackets and without a zone ("fe80::1").
std::string peer_ip_text(const asio::ip::address& a) {
  if (!a.is_v6()) return a.to_string();
  asio::ip::address_v6 v6 = a.to_v6();
  v6.scope_id(0);
  return v6.to_string();
}

// Admits a new connection from `peer` unless that address holds its cap already.
std::shared_ptr<Conn> admit(State& state, const asio::ip::address& peer, int fd, size_t per_peer_cap,
                            const asio::any_io_executor& ex) {
  auto reg = state.registry.lock();
  Peer& p = reg->peers[peer];
  if (p.held >= std::max<size_t>(per_peer_cap, 1)) return nullptr;
  ++p.held;
  auto conn = std::make_shared<Conn>(state, peer, ex);
  reg->conns.push_back(conn);
  conn->pos = std::prev(reg->conns.end());
  conn->peer_entry = &p;
  conn->fd = fd;
  conn->registered = true;
  state.active.store(reg->conns.size());
  return conn;
}

void unregister(Registry& reg, State& state, Conn& conn) {
  if (!conn.registered) return;
  unlist(reg, conn);
  conn.registered = false;
  reg.conns.erase(conn.pos);
  auto it = reg.peers.find(conn.peer);
  if (it != reg.peers.end() && --it->second.held == 0) reg.peers.erase(it);
  conn.peer_entry = nullptr;
  state.active.store(reg.conns.size());
}

void release(State& state, Conn& conn) {
  auto reg = state.registry.lock();
  unregister(*reg, state, conn);
}

// Closes a connection that waits for its peer, to make room: at an address's cap
// (`peer` given) that address's untrusted, else silent one that has waited longest; at
// the listener's cap the listener's, by class and within each the one that has waited
// longest, once it has waited its class's grace. False when there is none: every
// candidate is in the middle of a request, has just been answered or accepted (or has
// not looked for its first head yet).
bool evict_waiting(const std::shared_ptr<State>& shared, const Graces& graces,
                   const asio::ip::address* peer = nullptr) {
  State& state = *shared;
  std::shared_ptr<Conn> victim;
  {
    auto reg = state.registry.lock();
    IdleList* lists = reg->idle;
    if (peer) {
      auto it = reg->peers.find(*peer);
      if (it == reg->peers.end()) return false;
      lists = it->second.idle;
    }
    Conn* c = take_waiting(*reg, lists, peer ? std::nullopt : std::optional<Graces>(graces));
    if (!c) return false;
    victim = *c->pos;
    unregister(*reg, state, *c);
  }
  if (peer) {
    QLOG_DEBUG("closing connection from {} that waits for its peer: the address is at its connection cap",
               victim->peer.to_string());
    state.summary->note(LogSummary::EvictedAtPeerCap);
  } else {
    QLOG_DEBUG("closing connection from {} that waits for its peer: the listener is at its connection cap",
               victim->peer.to_string());
    state.summary->note(LogSummary::EvictedAtCap);
  }
  // The stream belongs to the connection's executor: close it there.
  asio::post(victim->executor, [state = shared, victim] {
    std::shared_ptr<TcpStream> s;
    {
      auto reg = state->registry.lock();
      s = victim->stream.lock();
    }
    if (s) s->close();
  });
  return true;
}

// Logs the application's answer: one short line of method, path (never the query),
// peer, length and status, no header. Refused requests (status 400 and above) go to
// debug and into the summary, and so do routine ones (CORS preflights, polls) past the
// few of each period that have a line of their own, so that a flood of them neither
// fills the log nor rotates older records out.
void Conn::answered(const Response& res) {
  const uint16_t status = res.status();
  const bool refused = status >= 400;
  last_ok = !refused;
  bool own_line = !refused;
  if (refused) {
    state.summary->note(LogSummary::Refused);
  } else if (note.log == RouteLog::Routine && !state.summary->may_log(LogSummary::RoutineLines)) {
    state.summary->note(LogSummary::Routine);
    own_line = false;
  }
  const auto level = own_line ? quil_base::log::Level::Info : quil_base::log::Level::Debug;
  if (quil_base::log::level_enabled(level)) {
    const fmt::format_int digits(note.len.value_or(0));
    const std::string len_text = note.len ? quil_base::base::some(std::string_view(digits.data(), digits.size()))
                                          : std::string(quil_base::base::kNone);
    // One line per request: its layout is compiled.
    std::string line;
    line.reserve(64 + note.path.size() + peer_ip.size());
    fmt::format_to(std::back_inserter(line), FMT_COMPILE("recv tcp http request: {} {} from {}, len={}, status={}"),
                   quil_async_h1::method_name(note.method), note.path, peer_ip, len_text, status);
    QLOG_TARGET(level, kLogTarget, "{}", line);
  }
}

// The request handler of every connection: tag with the peer, hand the request to the
// application (which reads it where the connection keeps it) and log its answer.
asio::awaitable<quil_async_h1::HttpResult<Response>> handle_request(Conn* conn, const HttpServer* server,
                                                                    Request& req) {
  RequestNote& note = conn->note;
  note.method = req.method();
  note.len = req.body().len();
  note.path.clear();
  // Any line is at info or below.
  if (quil_base::log::level_enabled(quil_base::log::Level::Info)) note.path.assign(req.url().path());
  QLOG_DEBUG("recv tcp http request head: {} {} from {}", quil_async_h1::method_name(note.method), note.path,
             conn->peer_ip);
  // Replaces whatever the client sent under this name, in any letter case (an address
  // text is a valid value).
  req.headers().insert_valid(kRemoteDeviceHeader, conn->peer_ip);
  // The route is found (and how its request is logged known) before this returns; the
  // connection logs the answer when it comes.
  return server->answer_result(req, &note.log, conn);
}

// Which count of the summary a failed exchange goes to.
LogSummary::Kind failure_kind(const quil_async_h1::HttpError& e) {
  using quil_async_h1::IoErrorKind;
  if (!e.io_kind) return LogSummary::Unlogged;
  switch (*e.io_kind) {
    // A body that went silent or too slow, a reply left unread: the client's doing.
    case IoErrorKind::TimedOut:
      return e.message == quil_async_h1::server::kWriteTimeoutText ? LogSummary::Unread : LogSummary::Cut;
    // The peer went away in the middle of an exchange.
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::NotConnected:
    case IoErrorKind::UnexpectedEof:
      return LogSummary::EndedByPeer;
    default:
      return LogSummary::Unlogged;
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<State> state, std::shared_ptr<Conn> conn, tcp::socket socket,
                                       tcp::endpoint peer, std::string local_text, std::string url,
                                       std::shared_ptr<const HttpServer> server,
                                       quil_async_h1::server::ServerOptions options, size_t max_unsent) {
  struct Release {
    State& state;
    Conn& conn;
    ~Release() { release(state, conn); }
  } release_slot{*state, *conn};
  std::string peer_text = addr_text(peer);
  QLOG_DEBUG("starting accept new tcp connection at {} from {}", url, peer_text);
  auto stream = std::make_shared<TcpStream>(std::move(socket), std::move(local_text), peer_text);
  // Between requests the connection waits for its peer: it reads once the socket is readable.
  stream->read_on_readiness();
  if (max_unsent > 0) {
    auto limited = stream->limit_unsent(max_unsent);
    if (!limited) QLOG_DEBUG("cannot bound the unsent replies of {}: {}", peer_text, limited.error().text);
  }
  {
    auto reg = state->registry.lock();
    conn->stream = stream;
  }
  conn->peer_ip = peer_ip_text(peer.address());
  quil_async_h1::server::Endpoint endpoint = [c = conn.get(), server = server.get()](Request& req) {
    return handle_request(c, server, req);
  };
  auto r = co_await quil_async_h1::server::accept(stream, std::move(endpoint), options, conn.get());
  if (r || conn->evicted()) co_return;
  // Anyone can make an exchange fail: each kind is summed up, and only a few failures
  // of a period that no peer can cause by going away or going silent get a line of
  // their own.
  const auto kind = failure_kind(r.error());
  if (kind == LogSummary::Unlogged && state->summary->may_log(LogSummary::Warnings)) {
    QLOG_WARN("accept error, addr={}, peer={}, err={}", url, peer_text, r.error().message);
    co_return;
  }
  QLOG_DEBUG("accept error, addr={}, peer={}, err={}", url, peer_text, r.error().message);
  state->summary->note(kind);
}

// Whether a connection waits in the listening socket's queue now (without taking it).
bool connection_queued(tcp::acceptor& acceptor) {
  // An error of its own is left to the accept that follows.
  return quil_platform::ready_to_read(acceptor.native_handle());
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state, std::shared_ptr<tcp::acceptor> acceptor) {
  tcp::endpoint listen;
  std::shared_ptr<const HttpServer> server;
  ListenerOptions options;
  {
    auto f = state->fields.lock();
    listen = f->listen;
    server = f->server;
    options = f->options;
  }
  std::error_code ec;
  tcp::endpoint local = acceptor->local_endpoint(ec);
  std::string url = "http://" + addr_text(local);
  QLOG_INFO("http listener at {}", url);
  // A listener bound to one address accepts every connection on it.
  std::string local_text = local.address().is_unspecified() ? std::string() : addr_text(local);
  const size_t cap = std::max<size_t>(options.max_connections, 1);
  const server_http_listener::Graces graces{options.first_head_grace, options.keep_alive_grace};

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  std::chrono::milliseconds backoff{0};
  // Each wake-up takes what the queue holds, up to a batch, without a turn through the
  // reactor per connection: under a flood the loop's turns come only as often as the
  // busy connections let them, and a real client waits behind every queued connection.
  const size_t accept_batch = std::max<size_t>(cap, 64);
  acceptor->non_blocking(true, ec);
  bool finished = false;
  while (!finished) {
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor->is_open()) break;
    std::optional<std::chrono::milliseconds> wait;  // before the next wake-up
    for (size_t taken = 0; taken < accept_batch; ++taken) {
      if (state->active.load() >= cap) {
        // At the cap: once a connection is waiting, make room for it by closing one that
        // waits for its peer; with none, it waits in the kernel's queue. A wake-up may be
        // stale (the reactor reports a readiness edge of a connection that the last
        // accept already took): only a connection that really waits in the queue may
        // close a served one.
        if (!connection_queued(*acceptor)) break;
        if (state->active.load() >= cap && !evict_waiting(state, graces)) {
          wait = std::chrono::milliseconds(20);
          break;
        }
      }
      tcp::endpoint peer;
      auto conn_ex = connection_executor(ex);
      tcp::socket socket(conn_ex);
      acceptor->accept(socket, peer, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) {
        finished = true;
        break;
      }
      if (ec) {
        {
          auto f = state->fields.lock();
          QLOG_ERROR("tcp recv http connection error! listener={}, err={}", addr_text(f->listen),
                     http_listener_io_text(ec));
        }
        // Out of descriptors and the like: wait before trying again, instead of spinning.
        backoff = std::min<std::chrono::milliseconds>(backoff.count() ? backoff * 2 : std::chrono::milliseconds(10),
                                                      std::chrono::seconds(1));
        wait = backoff;
        break;
      }
      backoff = std::chrono::milliseconds(0);
      // The peer comes with the accept itself.
      QLOG_DEBUG("tcp recv new connection from {}", quil_base::base::ok(addr_text(peer)));
      auto conn = admit(*state, peer.address(), socket.native_handle(), options.max_connections_per_peer, conn_ex);
      // At its own cap an address makes room from its untrusted connections: the one
      // that has waited longest goes, so silent sockets never lock out a real request
      // from the same host, and no crowd on the address closes a connection kept alive
      // after its answers (an owner's poll). When there is none, the new one is refused.
      if (!conn) {
        const asio::ip::address addr = peer.address();
        if (evict_waiting(state, graces, &addr))
          conn = admit(*state, addr, socket.native_handle(), options.max_connections_per_peer, conn_ex);
      }
      if (!conn) {
        QLOG_DEBUG("closing connection from {}: the address holds {} connections in the middle of a request",
                   addr_text(peer), options.max_connections_per_peer);
        state->summary->note(LogSummary::RefusedAtPeerCap);
        socket.close(ec);
        continue;
      }
      std::string conn_local = local_text;
      if (conn_local.empty()) {
        tcp::endpoint l = socket.local_endpoint(ec);
        if (!ec) conn_local = addr_text(l);
      }
      asio::co_spawn(conn_ex,
                     serve_connection(state, std::move(conn), std::move(socket), peer, std::move(conn_local), url,
                                      server, options.server, options.max_unsent_bytes),
                     asio::detached);
    }
    if (wait && !finished) {
      pause.expires_after(*wait);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  QLOG_INFO("tcp http finished! listen={}", addr_text(listen));
  acceptor->close(ec);
}

}  // namespace
}  // namespace server_http_listener

HttpTcpListener::HttpTcpListener(tcp::endpoint listen, std::shared_ptr<const HttpServer> server,
                                 ListenerOptions options)
    : state_(std::make_shared<server_http_listener::State>()) {
  auto f = state_->fields.lock();
  f->listen = listen;
  f->server = std::move(server);
  f->options = std::move(options);
}

asio::awaitable<quil_base::Result<void>> HttpTcpListener::start() {
  tcp::endpoint listen;
  bool started;
  {
    auto f = state_->fields.lock();
    started = f->started;
    listen = f->listen;
  }
  if (started) co_return quil_base::err(quil_base::ErrorCode::ErrorState, "tcp listener already started");
  auto ex = co_await asio::this_coro::executor;
  auto loop_ex = server_http_listener::connection_executor(ex);
  auto acceptor = std::make_shared<tcp::acceptor>(loop_ex);
  std::error_code ec;
  acceptor->open(listen.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  // An IPv6 listener serves IPv6 only, so it can sit beside an IPv4 one on the same port.
  if (!ec && listen.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(listen, ec);
  if (!ec) acceptor->listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    std::string msg = fmt::format("tcp listener bind addr failed! addr={}, err={}", server_http_listener::addr_text(listen), server_http_listener::http_listener_io_text(ec));
    QLOG_ERROR("{}", msg);
    co_return quil_base::err(quil_base::Error::from_str(msg));
  }
  tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    QLOG_ERROR("get tcp listener local addr failed! {}", server_http_listener::http_listener_io_text(ec));
    co_return quil_base::err(quil_base::Error::from_io(TcpStream::failure(ec)));
  }
  {
    auto f = state_->fields.lock();
    started = f->started;
    if (!started) {
      QLOG_INFO("will update tcp listener local addr: {} -> {}", server_http_listener::addr_text(f->listen), server_http_listener::addr_text(local));
      f->listen = local;
      f->acceptor = acceptor;
      f->started = true;
    }
  }
  if (started) co_return quil_base::err(quil_base::ErrorCode::ErrorState, "tcp listener already started");
  state_->summary->run_on(loop_ex);
  asio::co_spawn(loop_ex, server_http_listener::accept_loop(state_, acceptor), asio::detached);
  co_return quil_base::Result<void>{};
}

void HttpTcpListener::stop() {
  std::shared_ptr<tcp::acceptor> acceptor;
  {
    auto f = state_->fields.lock();
    if (f->stopped) return;
    f->stopped = true;
    acceptor = f->acceptor;
  }
  if (!acceptor) return;
  // The acceptor belongs to the loop's strand: close it there.
  asio::post(acceptor->get_executor(), [acceptor] {
    std::error_code ec;
    acceptor->close(ec);
  });
}

tcp::endpoint HttpTcpListener::local_addr() const { return state_->fields.lock()->listen; }

size_t HttpTcpListener::active_connections() const { return state_->active.load(); }

}  // namespace quil_http_server
