#include "quil_zav/interface/tcp.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_platform/socket.h"
#include "quil_zav/interface/addr.h"
#include "quil_zav/interface/blocked_thread.h"
#include "quil_zav/interface/exchange_record.h"
#include "quil_zav/interface/opening_record.h"
#include "quil_zav/interface/udp.h"
#include "quil_zav/types/log_limit.h"
#include "quil_base/async/timer.h"

namespace quil_zav::interface {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::interface::tcp";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::err;
using quil_base::base::EndpointProtocol;
using protocol::DynamicPackage;
using protocol::Exchange;
using quil_base::async::with_timeout;

namespace interface_tcp {
namespace {
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// QUIL_TRY for coroutines.
#define QUIL_TRY_CO(var, expr)                                                     \
  auto QUIL_TRY_CONCAT(quil_try_co_, __LINE__) = (expr);                           \
  if (!QUIL_TRY_CONCAT(quil_try_co_, __LINE__))                                    \
    co_return std::unexpected(std::move(QUIL_TRY_CONCAT(quil_try_co_, __LINE__).error())); \
  var = std::move(*QUIL_TRY_CONCAT(quil_try_co_, __LINE__))
#define QUIL_TRY_VOID_CO(expr)                                                     \
  do {                                                                             \
    auto quil_try_void_co = (expr);                                                \
    if (!quil_try_void_co) co_return std::unexpected(std::move(quil_try_void_co.error())); \
  } while (0)

// Every frame and stream record is written whole by one write, and the layers above
// coalesce small writes themselves (the TCP stream's nagle delay, the tunnel's gathered
// raw data): the kernel's own Nagle wait would only hold a second small write back until
// the peer's delayed acknowledgement of the first (tens of milliseconds per exchange).
//
// The retransmission time-out is capped as well. On a path that loses a fifth of its
// segments the kernel's doubling back-off (up to 120 s a step) now and then leaves a
// connection silent for longer than the tunnel's ping time-out, and the tunnel would end
// on a path that is slow, not dead. With the cap a lost segment is sent again at least
// every 5 s, so a run of losses that silences the connection for the ping time-out is
// about as unlikely as a dead path. The platform call keeps the kernel's give-up time
// where it is without the cap (the kernel would shorten it to about a minute of
// retransmissions, which a lossy path that still moves reaches). Kernels without the
// setting keep their back-off.
constexpr unsigned kMaxRetransmitTimeoutMs = 5000;

void set_path_options(Socket& socket) {
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  static std::atomic<bool> told{false};
  if (!quil_platform::socket::set_tcp_max_retransmit_timeout(socket.native_handle(), kMaxRetransmitTimeoutMs, ec) &&
      !told.exchange(true))
    QLOG_INFO("tcp retransmission time-out not capped, the kernel's back-off applies: {}", ec.message());
}

Error io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return Error(ErrorCode::UnexpectedEof, "connection closed before the frame ended");
  return Error::from_error_code(ec);
}

Result<Exchange> exchange_for(const DynamicPackage& first, const history::FoundKey& found, const DeviceId& remote) {
  auto bytes = found.encrypted.bytes;
  const auto& mix = found.key.mix_key;
  switch (first.cmd_code()) {
    case protocol::PackageCommand::SynTunnel:
      return Exchange::from(first.as_ref<protocol::SynTunnel>(), std::move(bytes), mix);
    case protocol::PackageCommand::SnCall:
      return Exchange::from(first.as_ref<protocol::SnCall>(), std::move(bytes), mix);
    case protocol::PackageCommand::TcpSynConnection:
      return Exchange::from(first.as_ref<protocol::TcpSynConnection>(), std::move(bytes), mix);
    case protocol::PackageCommand::TcpAckConnection:
      return Exchange::from(first.as_ref<protocol::TcpAckConnection>(), remote, std::move(bytes), mix);
    default:
      return err(ErrorCode::InvalidInput, "exchange cannt merge with first package");
  }
}
}  // namespace
}  // namespace interface_tcp

asio::awaitable<Result<RawFrame>> receive_box_raw(Socket& socket, std::span<uint8_t> buf) {
  if (buf.size() < 2) co_return err(ErrorCode::OutOfLimit, "buffer not enough");
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf.data(), 2), interface_tcp::use_tuple);
  if (ec) co_return err(interface_tcp::io_error(ec));
  QUIL_TRY_CO(auto header, parse_frame_header(uint16_t(buf[0] << 8 | buf[1]), buf.size()));
  auto body = buf.subspan(2, header.body_len);
  if (!body.empty()) {
    auto [ec2, m] = co_await asio::async_read(socket, asio::buffer(body.data(), body.size()), interface_tcp::use_tuple);
    if (ec2) co_return err(interface_tcp::io_error(ec2));
  }
  co_return RawFrame{header.kind, body};
}

// ---- TcpInterface ----

TcpInterface::TcpInterface(std::shared_ptr<Socket> socket, Endpoint local, Endpoint remote, DeviceId remote_id,
                           quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)), remote_id_(remote_id),
      remote_desc_(std::move(remote_desc)), key_(std::move(key)) {}

asio::awaitable<Result<RawFrame>> TcpInterface::receive_box_raw(std::span<uint8_t> buf) {
  // A handle of its own: the connection outlives the read even if the interface goes.
  std::shared_ptr<Socket> socket = socket_;
  auto read = interface::receive_box_raw(*socket, buf);
  co_return co_await std::move(read);
}

std::string TcpInterface::to_string() const {
  return "TcpInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

asio::awaitable<Result<std::shared_ptr<TcpInterface>>> TcpInterface::connect(
    Endpoint remote, DeviceId remote_id, quil_base::objects::DeviceDesc remote_desc, protocol::SessionKey key,
    std::chrono::milliseconds timeout) {
  auto socket = std::make_shared<Socket>(co_await asio::this_coro::executor);
  const auto ep = to_asio_endpoint<interface_tcp::tcp::endpoint>(remote.addr());
  auto r = co_await with_timeout(socket->async_connect(ep, interface_tcp::use_tuple), timeout);
  std::error_code ec;
  if (!r) {
    QLOG_DEBUG("tcp socket to {} connect failed for {}", remote, "future has timed out");
    co_return err(Error::from_timeout());
  }
  if (std::get<0>(*r)) {
    ec = std::get<0>(*r);
    QLOG_DEBUG("tcp socket to {} connect failed for {}", remote, ec.message());
    co_return err(Error::from_error_code(ec));
  }
  const auto local = socket->local_endpoint(ec);
  if (ec) co_return err(Error::from_error_code(ec));
  interface_tcp::set_path_options(*socket);
  auto iface = std::make_shared<TcpInterface>(socket, from_asio_endpoint(local, EndpointProtocol::Tcp),
                                              std::move(remote), remote_id, std::move(remote_desc), std::move(key));
  QLOG_DEBUG("{} connected", iface->to_string());
  co_return iface;
}

asio::awaitable<Result<PackageBox>> TcpInterface::confirm_connect(history::Keystore keystore,
                                                                  std::vector<DynamicPackage> packages,
                                                                  std::chrono::milliseconds timeout) {
  QLOG_DEBUG("{} confirm_connect timeout {}", to_string(), quil_base::base::debug_duration(timeout));
  if (packages.empty()) co_return err(ErrorCode::InvalidParam, "confirm_connect without package");
  auto found = keystore.get_key_by_mix_hash(history::minute_mix_hash(key_), false, false);
  if (!found) co_return err(ErrorCode::CryptoError, "key not exists");

  PackageBox box(remote_id_, key_);
  if (found->encrypted.is_unconfirmed()) {
    if (packages.front().is<Exchange>()) {
      auto& ex = packages.front().as_mut<Exchange>();
      ex.key_encrypted = found->encrypted.bytes;
      QUIL_TRY_VOID_CO(protocol::sign_package(ex, keystore.signer()));
    } else {
      QUIL_TRY_CO(auto ex, interface_tcp::exchange_for(packages.front(), *found, remote_id_));
      QUIL_TRY_VOID_CO(protocol::sign_package(ex, keystore.signer()));
      box.push(std::move(ex));
    }
  }
  box.append_packages(std::move(packages));

  std::vector<uint8_t> buf(kBoxBufferSize);
  QUIL_TRY_CO(auto rest, encode_tcp_first_box(box, buf));
  const size_t frame_len = buf.size() - rest.size();

  // One deadline for the write and the answer.
  auto exchange = [&]() -> asio::awaitable<Result<RawFrame>> {
    auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(buf.data(), frame_len), interface_tcp::use_tuple);
    if (ec) {
      QLOG_DEBUG("{} send first box failed for {}", to_string(), ec.message());
      co_return err(Error::from_error_code(ec));
    }
    QLOG_DEBUG("{} first box sent {} bytes", to_string(), frame_len);
    co_return co_await interface::receive_box_raw(*socket_, buf);
  };
  auto r = co_await with_timeout(exchange(), timeout);
  if (!r) {
    QLOG_DEBUG("{} recv first box failed for {}", to_string(), "future has timed out");
    co_return err(Error::from_timeout());
  }
  if (!*r) {
    QLOG_DEBUG("{} recv first box failed for {}", to_string(), r->error().to_string());
    co_return err(std::move(r->error()));
  }
  if ((*r)->kind == FrameKind::RawData) {
    const auto text = to_string() + " recv first box raw data";
    QLOG_ERROR("{}", text);
    co_return err(ErrorCode::InvalidData, text);
  }
  auto body = (*r)->body;
  auto answer = decode_tcp_box(body, TcpBoxDecodeContext{remote_id_, key_, true, body});
  // The remote holds this key: its answer opened under it and its first package read.
  // Later boxes on this key need no Exchange in front.
  if (answer && !answer->is_empty()) (void)keystore.get_key_by_mix_hash(history::minute_mix_hash(key_), true, true);
  co_return answer;
}

// ---- AcceptInterface, PackageInterface ----

std::string AcceptInterface::to_string() const {
  return "AcceptInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() +
         ",remote_device_id:" + remote_id_.to_string() + "}";
}

PackageInterface::PackageInterface(std::shared_ptr<Socket> socket, Endpoint local, Endpoint remote,
                                   DeviceId remote_id, protocol::SessionKey key)
    : socket_(std::move(socket)), local_(std::move(local)), remote_(std::move(remote)), remote_id_(remote_id),
      key_(std::move(key)), write_turn_(socket_->get_executor(), 1) {}

std::shared_ptr<PackageInterface> PackageInterface::from(const TcpInterface& i) {
  return std::make_shared<PackageInterface>(i.socket_, i.local_, i.remote_, i.remote_id_, i.key_);
}

std::shared_ptr<PackageInterface> PackageInterface::from(const AcceptInterface& i) {
  return std::make_shared<PackageInterface>(i.socket_, i.local_, i.remote_, i.remote_id_, i.key_);
}

std::string PackageInterface::to_string() const {
  return "PackageInterface{local:" + local_.to_string() + ",remote:" + remote_.to_string() + "}";
}

asio::awaitable<Result<void>> PackageInterface::write_frame(std::span<const uint8_t> frame) {
  // Taking the one token waits while another frame is being written.
  auto [turn_ec] = co_await write_turn_.async_send(std::error_code{}, true, interface_tcp::use_tuple);
  if (turn_ec) co_return err(Error::from_error_code(turn_ec));
  auto [ec, n] = co_await asio::async_write(*socket_, asio::buffer(frame.data(), frame.size()), interface_tcp::use_tuple);
  write_turn_.try_receive([](std::error_code, bool) {});
  if (ec) co_return err(Error::from_error_code(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> PackageInterface::send_package(std::vector<DynamicPackage> packages) {
  std::vector<uint8_t> buf(kBoxBufferSize);
  co_return co_await send_package_in(buf, std::move(packages));
}

asio::awaitable<Result<void>> PackageInterface::send_package_with_buffer(std::span<uint8_t> buf,
                                                                         DynamicPackage package) {
  std::vector<DynamicPackage> one;
  one.push_back(std::move(package));
  co_return co_await send_package_in(buf, std::move(one));
}

asio::awaitable<Result<void>> PackageInterface::send_package_in(std::span<uint8_t> buf,
                                                                std::vector<DynamicPackage> packages) {
  PackageBox box(remote_id_, key_);
  box.append_packages(std::move(packages));
  QUIL_TRY_CO(auto rest, encode_tcp_box(box, buf));
  co_return co_await write_frame(buf.first(buf.size() - rest.size()));
}

Result<void> PackageInterface::put_raw_header(std::span<uint8_t> frame) {
  if (frame.size() < 2) return err(ErrorCode::OutOfLimit, "not enough buffer for u16");
  const size_t n = frame.size() - 2;
  if (n == 0 || n > kMaxRawData) return err(ErrorCode::InvalidParam, "raw data of 1 to 32767 bytes");
  const uint16_t word = uint16_t(n) ^ kRawFlag;
  frame[0] = uint8_t(word >> 8);
  frame[1] = uint8_t(word);
  return {};
}

asio::awaitable<Result<void>> PackageInterface::send_raw_data(std::span<uint8_t> buf) {
  QUIL_TRY_VOID_CO(put_raw_header(buf));
  co_return co_await write_frame(buf);
}

asio::awaitable<Result<void>> PackageInterface::send_frames(std::span<const uint8_t> frames) {
  if (frames.empty()) co_return Result<void>{};
  co_return co_await write_frame(frames);
}

asio::awaitable<Result<void>> PackageInterface::fill(size_t n) {
  auto& a = ahead_;
  if (a.tail - a.head >= n) co_return Result<void>{};
  // Room for the largest frame twice over, so one read brings many small ones.
  const size_t want = std::max<size_t>(2 * (n + 2), 64 * 1024);
  if (a.data.size() < want) a.data.resize(want);
  if (a.data.size() - a.head < n) {
    std::memmove(a.data.data(), a.data.data() + a.head, a.tail - a.head);
    a.tail -= a.head;
    a.head = 0;
  }
  while (a.tail - a.head < n) {
    auto [ec, got] = co_await socket_->async_read_some(asio::buffer(a.data.data() + a.tail, a.data.size() - a.tail),
                                                      interface_tcp::use_tuple);
    if (ec) co_return err(interface_tcp::io_error(ec));
    a.tail += got;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<PackageInterface::Frame>> PackageInterface::receive_package(std::span<uint8_t> buf) {
  if (buf.size() < 2) co_return err(ErrorCode::OutOfLimit, "buffer not enough");
  QUIL_TRY_VOID_CO(co_await fill(2));
  const uint8_t* at = ahead_.data.data() + ahead_.head;
  QUIL_TRY_CO(auto header, parse_frame_header(uint16_t(at[0] << 8 | at[1]), buf.size()));
  QUIL_TRY_VOID_CO(co_await fill(2 + header.body_len));
  at = ahead_.data.data() + ahead_.head;
  std::memcpy(buf.data(), at, 2 + header.body_len);
  ahead_.head += 2 + header.body_len;
  if (ahead_.head == ahead_.tail) ahead_.head = ahead_.tail = 0;
  const RawFrame frame{header.kind, buf.subspan(2, header.body_len)};
  if (frame.kind == FrameKind::RawData) co_return Frame(frame.body);
  QUIL_TRY_CO(auto box, decode_tcp_box(frame.body, TcpBoxDecodeContext{remote_id_, key_, true, frame.body}));
  co_return Frame(std::move(box));
}

void PackageInterface::close() {
  std::error_code ec;
  socket_->shutdown(interface_tcp::tcp::socket::shutdown_both, ec);
}

std::optional<quil_platform::socket::TcpSendProgress> PackageInterface::send_progress() const {
  quil_platform::socket::TcpSendProgress progress;
  std::error_code ec;
  if (!socket_->is_open() || !quil_platform::socket::tcp_send_progress(socket_->native_handle(), progress, ec))
    return std::nullopt;
  return progress;
}

// ---- TcpListener ----

struct TcpListener::Core {
  asio::io_context io;
  interface_tcp::tcp::acceptor acceptor{io};
  BlockedThread worker;
  // The accept path's lines that outside traffic can trigger, per remote address.
  types::LogLimiter log_limit;
  // The freshness and replay record of first boxes, when the host keeps none for all
  // of its interfaces.
  std::shared_ptr<ExchangeRecord> own_record = std::make_shared<ExchangeRecord>(ExchangeRecord::Config{});
  // What remotes opened under known keys, when the host keeps no record for all of its
  // listeners.
  std::shared_ptr<OpeningRecord> own_openings = std::make_shared<OpeningRecord>();
};

Result<std::shared_ptr<TcpListener>> TcpListener::bind(const Endpoint& local, std::optional<Endpoint> outer,
                                                      std::optional<uint16_t> mapping_port) {
  auto core = std::make_shared<Core>();
  const auto addr = to_asio_endpoint<interface_tcp::tcp::endpoint>(bind_address(local));
  std::error_code ec;
  auto& a = core->acceptor;
  a.open(addr.protocol(), ec);
  if (!ec) a.set_option(interface_tcp::tcp::acceptor::reuse_address(true), ec);
  if (!ec && addr.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(addr, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return err(Error::from_error_code(ec));
  const auto bound = a.local_endpoint(ec);
  if (ec) return err(Error::from_error_code(ec));
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(core), local, std::move(outer), mapping_port,
                                                      bound.port()));
}

TcpListener::TcpListener(std::shared_ptr<Core> core, Endpoint local, std::optional<Endpoint> outer,
                         std::optional<uint16_t> mapping_port, uint16_t bound_port)
    : core_(std::move(core)), local_(std::move(local)), outer_(std::move(outer)), mapping_port_(mapping_port),
      bound_port_(bound_port) {}

TcpListener::~TcpListener() { stop(); }

void TcpListener::start(std::weak_ptr<InterfaceHost> host) {
  core_->worker.start([core = core_, name = to_string(), host = std::move(host)]() mutable {
    accept_loop(std::move(core), std::move(name), std::move(host));
  });
}

void TcpListener::stop() {
  auto core = core_;
  if (!core->worker.stop(core->acceptor.native_handle())) return;
  std::error_code ec;
  core->acceptor.close(ec);
}

void TcpListener::accept_loop(std::shared_ptr<Core> core, std::string name, std::weak_ptr<InterfaceHost> host) {
  QLOG_INFO("{} start accept", name);
  std::optional<asio::any_io_executor> executor;
  if (auto h = host.lock()) executor = h->executor();
  if (!executor) return;
  while (!core->worker.stopped()) {
    std::error_code ec;
    Socket socket = core->acceptor.accept(*executor, ec);
    if (core->worker.stopped()) break;
    if (ec) {
      if (quil_platform::socket::is_bad_descriptor(ec)) {
        QLOG_INFO("{} accept failed for {}, break accept loop", name, ec.message());
        break;
      }
      if (quil_platform::socket::is_accept_retry_error(ec)) {
        QLOG_DEBUG("{} accept failed for {}, retry", name, ec.message());
        continue;
      }
      QLOG_WARN("{} accept failed for {}, retry in 100 ms", name, ec.message());
      for (int i = 0; i < 10 && !core->worker.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto h = host.lock();
    if (!h) break;
    asio::co_spawn(*executor,
                   accept_task(std::make_shared<Socket>(std::move(socket)), host,
                               std::shared_ptr<types::LogLimiter>(core, &core->log_limit), core->own_record,
                               core->own_openings),
                   asio::detached);
  }
  QLOG_INFO("{} accept loop ended", name);
}

namespace interface_tcp {
namespace {
Result<Endpoint> socket_endpoint(const Socket& socket, bool peer) {
  std::error_code ec;
  const auto ep = peer ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  if (ec) return err(Error::from_error_code(ec));
  return from_asio_endpoint(ep, EndpointProtocol::Tcp);
}

// Reads and checks the first box of an accepted connection: a box (no raw data) that decodes with the
// key store, carries packages and, when it opens with an Exchange, is fresh, not a replay of another
// connection's, signed by its sender and meant for this device. All of it before anything is answered.
asio::awaitable<Result<PackageBox>> read_first_box(Socket& socket, std::span<uint8_t> buf, const Endpoint& remote_ep,
                                                   const Endpoint& local_ep, std::chrono::milliseconds limit,
                                                   const history::Keystore& keystore,
                                                   const DeviceId& local_id, types::LogLimiter& log_limit,
                                                   ExchangeRecord* record) {
  const std::string source = remote_ep.addr().ip().to_string();
  auto frame = co_await with_timeout(receive_box_raw(socket, buf), limit);
  if (!frame) co_return err(Error(ErrorCode::Timeout, "future has timed out"));
  if (!*frame) co_return err(frame->error());
  if ((*frame)->kind == FrameKind::RawData) {
    std::string msg = fmt::format("recv first box raw data from {}", remote_ep);
    QLOG_LIMITED(log_limit, quil_base::log::Level::Error, "recv first box raw data", source, "{}", msg);
    co_return err(Error(ErrorCode::InvalidData, std::move(msg)));
  }
  auto body = (*frame)->body;
  auto box = decode_udp_box(body, UdpBoxDecodeContext{keystore, true, body, nullptr, &log_limit, &remote_ep});
  if (!box) co_return err(box.error());
  // A box that holds nothing but its Exchange gives the stack nothing to route either.
  if (box->packages_after_exchange().empty()) co_return err(Error(ErrorCode::InvalidData, "no package"));
  if (!box->starts_with_exchange()) co_return std::move(*box);
  const auto& exchange = box->packages().front().as_ref<Exchange>();
  // The same rule as for a UDP first box: each connection is an endpoint of its own, so a
  // captured first box replayed on another connection from that address to this listener
  // is refused. SN boxes are left out, as over UDP (the SN call client's Exchanges carry
  // no send time).
  if (is_sn_box(*box)) record = nullptr;
  const std::string who = fmt::format("tcp first box of {}", remote_ep);
  if (record && !record->accepts(record->check(exchange, remote_ep, local_ep), exchange, remote_ep, who, log_limit))
    co_return err(Error(ErrorCode::InvalidData, "exchange refused"));
  if (!protocol::verify_package(exchange, local_id)) {
    QLOG_LIMITED(log_limit, quil_base::log::Level::Warn, "tcp exchg verify failed", source, "tcp exchg verify failed.");
    co_return err(Error(ErrorCode::InvalidData, "sign-verify failed"));
  }
  // Recorded only once verified: a forged copy cannot claim the Exchange for its connection.
  if (record && !record->accepts(record->admit(exchange, remote_ep, local_ep), exchange, remote_ep, who, log_limit))
    co_return err(Error(ErrorCode::InvalidData, "exchange refused"));
  co_return std::move(*box);
}
}  // namespace
}  // namespace interface_tcp

// A first box under a key this node already shares with its sender (no Exchange in
// front): what it may open, by the rule of `OpeningRecord`.
//  - Its mix hash must be one made for a minute within the key store's window of the
//    present one (the store also finds hashes of minutes long gone, and a captured box
//    keeps the minute it was made for): the start of that minute is when it was sent.
//  - A SynTunnel opens a tunnel, so its own send time must lie in the window too, and it
//    must be new for its sender: its sequence and send time not used before on any
//    connection and later than the floor the record keeps for the sender. A peer makes a
//    new SynTunnel for every connection it dials; a copy of one on another connection,
//    whenever it comes, is a replay.
//  - A TcpSynConnection opens a stream: the stream manager judges its sequence and its
//    sender's session id, with the minute as its time (a peer may bring the same one on
//    a second connection while its stream is being accepted). A TcpAckConnection only
//    answers a stream of this node that waits for it.
// Shown by `StackHostile.AKnownKeySynTunnelIsTakenOncePerConnection` and the replays of
// `TcpReplay` (stream tests).
namespace tcp_known_key {

// The minute within the window whose mix hash of `key` is `hash`.
std::optional<uint64_t> minute_of(const protocol::SessionKey& key, const quil_base::crypto::KeyMixHash& hash) {
  const uint64_t now = history::current_minute();
  for (uint64_t d = 0; d <= history::kMixHashMinutes; ++d) {
    if (key.mix_key.mix_hash(now + d) == hash) return now + d;
    if (d > 0 && d <= now && key.mix_key.mix_hash(now - d) == hash) return now - d;
  }
  return std::nullopt;
}

// The node time the box was sent at, or why it opens nothing. `body` is the frame's
// body as it came (its mix hash first).
Result<uint64_t> fresh_box_time(const PackageBox& box, std::span<const uint8_t> body, OpeningRecord& record) {
  auto hash = quil_base::crypto::KeyMixHash::raw_decode(body);
  if (!hash) return err(Error(ErrorCode::InvalidData, "first box without mix hash"));
  const auto minute = minute_of(box.key(), hash->first);
  if (!minute)
    return err(Error(ErrorCode::InvalidData, "first box under a known key made for a minute out of the window"));
  const uint64_t at = quil_base::base::time::system_time_to_node_time(
      std::chrono::system_clock::time_point(std::chrono::minutes(*minute)));
  const auto& first = box.packages().front();
  if (!first.is<protocol::SynTunnel>()) return at;
  const auto& syn = first.as_ref<protocol::SynTunnel>();
  const auto verdict = record.admit(box.remote(), OpeningRecord::Opening{syn.sequence.value, syn.send_time,
                                                                          syn.send_time});
  if (verdict != OpeningRecord::Verdict::Fresh)
    return err(Error(ErrorCode::InvalidData, fmt::format("syn tunnel {} under a known key refused: {}",
                                                         syn.sequence.value, OpeningRecord::text(verdict))));
  return syn.send_time;
}

}  // namespace tcp_known_key

asio::awaitable<void> accept_task(std::shared_ptr<Socket> socket, std::weak_ptr<InterfaceHost> weak,
                                  std::shared_ptr<types::LogLimiter> log_limit,
                                  std::shared_ptr<ExchangeRecord> record,
                                  std::shared_ptr<OpeningRecord> openings) {
  interface_tcp::set_path_options(*socket);
  if (!log_limit) log_limit = std::make_shared<types::LogLimiter>();
  std::chrono::milliseconds limit{};
  std::optional<history::Keystore> keystore;
  std::optional<DeviceId> local_id;
  if (auto h = weak.lock()) {
    limit = h->first_box_timeout();
    keystore = h->keystore();
    local_id = h->local_device_id();
    if (auto shared = h->exchange_record()) record = std::move(shared);
    if (auto shared = h->opening_record()) openings = std::move(shared);
  }
  if (!record) record = std::make_shared<ExchangeRecord>(ExchangeRecord::Config{});
  if (!openings) openings = std::make_shared<OpeningRecord>();
  auto close = [&] {
    std::error_code e;
    socket->shutdown(interface_tcp::tcp::socket::shutdown_both, e);
    socket->close(e);
  };
  if (!keystore) {
    close();
    co_return;
  }
  std::string source;
  auto fail = [&](const Error& e) {
    QLOG_LIMITED(*log_limit, quil_base::log::Level::Warn, "first package read failed", source,
                 "tcp-listener accept a stream, but the first package read failed. err: {}", e.to_string());
    close();
  };
  auto remote_ep = interface_tcp::socket_endpoint(*socket, true);
  if (!remote_ep) {
    fail(remote_ep.error());
    co_return;
  }
  source = remote_ep->addr().ip().to_string();
  auto local_ep = interface_tcp::socket_endpoint(*socket, false);
  if (!local_ep) {
    fail(local_ep.error());
    co_return;
  }

  std::vector<uint8_t> buf(kBoxBufferSize);
  auto box = co_await interface_tcp::read_first_box(*socket, buf, *remote_ep, *local_ep, limit, *keystore, *local_id, *log_limit,
                                     record.get());
  if (!box) {
    fail(box.error());
    co_return;
  }
  uint64_t sent_at = 0;
  if (box->starts_with_exchange()) {
    sent_at = box->packages().front().as_ref<Exchange>().send_time;
  } else {
    // The frame's body still leads with its mix hash: the box was opened behind it.
    auto fresh = tcp_known_key::fresh_box_time(*box, std::span<const uint8_t>(buf).subspan(2), *openings);
    if (!fresh) {
      fail(fresh.error());
      co_return;
    }
    sent_at = *fresh;
  }
  auto iface =
      std::make_shared<AcceptInterface>(socket, *local_ep, *remote_ep, box->remote(), box->key(), sent_at);
  auto h = weak.lock();
  if (!h) co_return;
  if (auto r = h->on_tcp_package_box(iface, std::move(*box)); !r) {
    QLOG_WARN("{} refused by the stack: {}", iface->to_string(), r.error().to_string());
    close();
  }
}

Endpoint TcpListener::local() const {
  std::shared_lock l(local_mu_);
  return local_;
}

std::optional<Endpoint> TcpListener::outer() const {
  std::shared_lock l(outer_mu_);
  return outer_;
}

bool TcpListener::update_outer(const Endpoint& outer) {
  std::unique_lock l(outer_mu_);
  if (!outer_) {
    QLOG_INFO("{} update outer to {}", to_string(), outer);
  } else if (*outer_ == outer) {
    QLOG_TRACE("{} ignore update outer to {}", to_string(), outer);
    return false;
  } else {
    QLOG_INFO("{} reset outer to {}", to_string(), outer);
  }
  outer_ = outer;
  return true;
}

std::string TcpListener::to_string() const { return "TcpListener {local:" + local().to_string() + "}"; }

}  // namespace quil_zav::interface
