// TCP frames and connections on loopback: the frame format, connect and first-box
// exchange with and without an Exchange, answers that are raw data or never come, and
// a listener that lives through silent, raw and reset clients. A python socket peer
// checks the bytes on the wire.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <future>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>

#include "iface_support.h"
#include "quil_testing/command.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/tcp.h"

namespace interface_tcp_test {

namespace {
namespace history = quil_zav::history;
namespace protocol = quil_zav::protocol;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::make_syn;
using iface_test::random_session_key;
using iface_test::synthetic_id;
using quil_zav::TempSeq;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::verify_package;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::hex;
using zav_test::secp_key;
using zav_test::unhex;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using namespace quil_zav::interface;

template <class T>
asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> p, asio::awaitable<T> aw) {
  p->set_value(co_await std::move(aw));
}
// Runs the coroutine on the host's executor.
template <class T>
std::future<T> spawn(FakeHost& host, asio::awaitable<T> aw) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  asio::co_spawn(host.io_, fulfil(p, std::move(aw)), asio::detached);
  return f;
}
template <class T>
T run_on(FakeHost& host, asio::awaitable<T> aw) {
  return spawn(host, std::move(aw)).get();
}

TEST(TcpFrame, LengthWordAndReaderLimits) {
  struct Case {
    uint16_t word;
    bool ok;
    FrameKind kind;
    size_t len;
  };
  const Case cases[] = {
      {0x0030, true, FrameKind::Box, 48},        {0x8000, false, FrameKind::Box, 0},
      {0x8001, true, FrameKind::RawData, 1},     {0xF7FE, true, FrameKind::RawData, 30718},
      {0xF7FF, false, FrameKind::RawData, 0},    {0xFFFF, false, FrameKind::RawData, 0},
      {0x0000, true, FrameKind::Box, 0},
  };
  for (const auto& c : cases) {
    auto h = parse_frame_header(c.word, kBoxBufferSize);
    ASSERT_EQ(h.has_value(), c.ok) << std::hex << c.word;
    if (!c.ok) {
      EXPECT_EQ(h.error().code(), ErrorCode::OutOfLimit);
      EXPECT_EQ(h.error().msg(), "buffer not enough");
      continue;
    }
    EXPECT_EQ(h->kind, c.kind);
    EXPECT_EQ(h->body_len, c.len);
  }
}

TEST(TcpFrame, BoxEncodersAndLaterBoxDecoder) {
  Identity a = Identity::make("tcpframe-a", secp_key());
  const auto key = random_session_key();
  PackageBox box(a.id, key);
  box.push(make_syn(a, a.id, 1));
  box.push(make_syn(a, a.id, 2));
  for (size_t len : {0, 1}) {
    Bytes small(len);
    auto r = encode_tcp_box(box, small);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().msg(), "buffer not enough");
  }
  Bytes buf(kBoxBufferSize);
  auto rest = encode_tcp_box(box, buf).value();
  const size_t frame = buf.size() - rest.size();
  const size_t body = size_t(buf[0]) << 8 | buf[1];
  EXPECT_EQ(body + 2, frame);
  EXPECT_EQ(body % 16, 0u);
  Bytes plain(kBoxBufferSize);
  const size_t plain_len = encode_box_packages(box.packages(), plain, nullptr, nullptr).value();
  EXPECT_EQ(body, (plain_len + 16) / 16 * 16);

  Bytes copy(buf.begin() + 2, buf.begin() + frame);
  auto got = decode_tcp_box(copy, TcpBoxDecodeContext{a.id, key, true, copy});
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->packages(), box.packages()) << "the merged second package restored";

  // A body of the wrong length, under another key, or empty once decrypted.
  Bytes odd(copy.begin(), copy.end() - 1);
  EXPECT_FALSE(decode_tcp_box(odd, TcpBoxDecodeContext{a.id, key, true, odd}).has_value());
  Bytes other(buf.begin() + 2, buf.begin() + frame);
  EXPECT_FALSE(decode_tcp_box(other, TcpBoxDecodeContext{a.id, random_session_key(), true, other}).has_value());
  Bytes empty(16);
  ASSERT_EQ(key.enc_key.inplace_encrypt(empty, 0).value(), 16u);
  auto e = decode_tcp_box(empty, TcpBoxDecodeContext{a.id, key, true, empty});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);

  // First box: the whole datagram form behind the length word.
  auto first_rest = encode_tcp_first_box(box, buf).value();
  const size_t first_body = size_t(buf[0]) << 8 | buf[1];
  EXPECT_EQ(first_body + 2, buf.size() - first_rest.size());
  EXPECT_EQ(first_body, 8 + body);
}

struct TcpPair : ::testing::Test {
  Identity a = Identity::make("tcp-a", fixture_rsa(1024));
  Identity b = Identity::make("tcp-b", fixture_rsa(2048));
  std::shared_ptr<FakeHost> ha = std::make_shared<FakeHost>(a);
  std::shared_ptr<FakeHost> hb = std::make_shared<FakeHost>(b);
  std::shared_ptr<TcpListener> listener;

  void SetUp() override {
    // Only a hang reaches it: a loaded machine may take long from accept to the first box.
    // The tests of the time-out itself move the manual clock.
    hb->first_box_timeout_ = 30s;
    listener = TcpListener::bind(endpoint("L4tcp127.0.0.1:0"), std::nullopt, std::nullopt).value();
    listener->start(hb);
  }
  void TearDown() override { listener->stop(); }
  Endpoint reach() const { return endpoint("L4tcp127.0.0.1:" + std::to_string(listener->bound_port())); }

  std::shared_ptr<TcpInterface> connect(const protocol::SessionKey& key) {
    auto r = run_on(*ha, TcpInterface::connect(reach(), b.id, b.device.desc, key, 30s));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : nullptr;
  }
};

TEST_F(TcpPair, ExchangeFirstBoxAnswerAndRawData) {
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(a, b.id, 11))};
  auto answer = spawn(*ha, iface->confirm_connect(a.keystore, pkgs, 30s));

  ASSERT_TRUE(hb->wait_for([&] { return hb->tcp_boxes.size() == 1; }));
  std::shared_ptr<AcceptInterface> accepted;
  {
    std::lock_guard l(hb->mu);
    accepted = hb->tcp_boxes[0].first;
    const auto& first = hb->tcp_boxes[0].second;
    ASSERT_EQ(first.packages().size(), 2u);
    const auto& ex = first.packages()[0].as_ref<Exchange>();
    EXPECT_EQ(ex.sequence, TempSeq(11));
    EXPECT_TRUE(verify_package(ex, b.id));
    EXPECT_EQ(first.remote(), a.id);
  }
  EXPECT_EQ(accepted->remote_device_id(), a.id);
  // Until an answer opens under it the key stays unconfirmed (the next box would lead
  // with an Exchange again); the answer below confirms it.
  EXPECT_TRUE(a.keystore.get_key_by_remote(b.id, false)->encrypted.is_unconfirmed());
  auto server = PackageInterface::from(*accepted);
  auto sent = run_on(*hb, server->send_package({DynamicPackage::from(make_syn(b, a.id, 12))}));
  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  auto box = answer.get();
  ASSERT_TRUE(box.has_value()) << box.error().to_string();
  EXPECT_EQ(box->packages()[0].as_ref<SynTunnel>().sequence, TempSeq(12));
  EXPECT_FALSE(a.keystore.get_key_by_remote(b.id, false)->encrypted.is_unconfirmed());

  auto client = PackageInterface::from(*iface);
  Bytes raw{0, 0, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE(run_on(*ha, client->send_raw_data(raw)).has_value());
  EXPECT_EQ(raw[0], 0x80);
  EXPECT_EQ(raw[1], 0x05);
  Bytes rbuf(kBoxBufferSize);
  auto frame = run_on(*hb, server->receive_package(rbuf));
  ASSERT_TRUE(frame.has_value());
  auto* data = std::get_if<std::span<uint8_t>>(&*frame);
  ASSERT_TRUE(data);
  EXPECT_EQ(Bytes(data->begin(), data->end()), Bytes({'h', 'e', 'l', 'l', 'o'}));

  for (size_t n : {size_t(2), size_t(2 + 32768)}) {
    Bytes bad(n);
    EXPECT_FALSE(run_on(*ha, client->send_raw_data(bad)).has_value()) << n;
  }
  Bytes largest(2 + 0x7fff, 0x61);
  ASSERT_TRUE(run_on(*ha, client->send_raw_data(largest)).has_value());
  EXPECT_EQ(largest[0], 0xFF);
  EXPECT_EQ(largest[1], 0xFF);
  client->close();
  server->close();
}

TEST_F(TcpPair, CallersOwnExchangeIsSignedInPlace) {
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  auto syn = make_syn(a, b.id, 21);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(Exchange::from(syn, {}, key.key.mix_key)),
                                   DynamicPackage::from(syn)};
  auto answer = spawn(*ha, iface->confirm_connect(a.keystore, pkgs, 300ms));
  ASSERT_TRUE(hb->wait_for([&] { return hb->tcp_boxes.size() == 1; }));
  {
    std::lock_guard l(hb->mu);
    const auto& first = hb->tcp_boxes[0].second;
    ASSERT_EQ(first.packages().size(), 2u) << "no second Exchange";
    EXPECT_TRUE(verify_package(first.packages()[0].as_ref<Exchange>(), b.id));
  }
  (void)answer.get();
}

TEST_F(TcpPair, ConfirmRefusesUnknownKeyAndUnmergeableFirstPackage) {
  auto iface = connect(random_session_key());
  ASSERT_TRUE(iface);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(a, b.id))};
  quil_base::log::ScopedCapture cap;
  auto r = run_on(*ha, iface->confirm_connect(a.keystore, pkgs, 1500ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::CryptoError);
  EXPECT_EQ(r.error().msg(), "key not exists");
  // The time-out in its duration text form.
  EXPECT_EQ(cap.capture().count(iface->to_string() + " confirm_connect timeout 1.5s"), 1u);

  auto key = a.keystore.create_key(b.device, true).value();
  auto iface2 = connect(key.key);
  std::vector<DynamicPackage> ping{DynamicPackage::from(PingTunnel{})};
  auto r2 = run_on(*ha, iface2->confirm_connect(a.keystore, ping, 500ms));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code(), ErrorCode::InvalidInput);
  EXPECT_EQ(r2.error().msg(), "exchange cannt merge with first package");
}

// A python peer that accepts one connection, prints the first frame in hex, then acts.
struct PyPeer {
  FILE* pipe = nullptr;
  uint16_t port = 0;
  explicit PyPeer(const std::string& mode) {
    const std::string script =
        "import socket,sys,time\n"
        "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(1)\n"
        "print(s.getsockname()[1], flush=True)\n"
        "c,_=s.accept()\n"
        "def rd(n):\n"
        "  b=b''\n"
        "  while len(b)<n:\n"
        "    x=c.recv(n-len(b))\n"
        "    if not x: raise SystemExit\n"
        "    b+=x\n"
        "  return b\n"
        "def frame():\n"
        "  h=rd(2); w=h[0]<<8|h[1]; n=w if w<=0x8000 else w-0x8000; return h+rd(n)\n"
        "print(frame().hex(), flush=True)\n"
        "mode=sys.argv[1]\n"
        "if sys.argv[1]=='raw': c.sendall(b'\\x80\\x05hello')\n"
        "c.settimeout(5); c.recv(1)\n";
    path = std::filesystem::temp_directory_path() / ("h13_pypeer_" + std::to_string(::getpid()) + "_" + mode + ".py");
    std::ofstream(path) << script;
    const std::string cmd = std::string(QUIL_PYTHON) + " " + path.string() + " " + mode;
    pipe = ::popen(cmd.c_str(), "r");
    char line[64] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) port = uint16_t(std::atoi(line));
  }
  std::string next_line() {
    std::string out;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe)) {
      out += chunk;
      if (!out.empty() && out.back() == '\n') break;
    }
    if (!out.empty()) out.pop_back();
    return out;
  }
  ~PyPeer() {
    if (pipe) ::pclose(pipe);
    std::filesystem::remove(path);
  }
  std::filesystem::path path;
};

TEST_F(TcpPair, PythonPeerSeesFirstBoxAndAnswersWithRawOrSilence) {
  const auto key = random_session_key();
  a.keystore.add_key(key, b.id);  // a key learned from b: no Exchange goes out
  for (std::string mode : {"raw", "silent"}) {
    PyPeer peer(mode);
    ASSERT_NE(peer.port, 0);
    auto ep = endpoint("L4tcp127.0.0.1:" + std::to_string(peer.port));
    auto iface = run_on(*ha, TcpInterface::connect(ep, b.id, b.device.desc, key, 30s)).value();
    std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(a, b.id))};
    // The mix hash changes each minute: the frame carries the one of the minute it left in.
    const auto h_before = quil_zav::history::minute_mix_hash(key);
    const auto started = std::chrono::steady_clock::now();
    auto r = run_on(*ha, iface->confirm_connect(a.keystore, pkgs, 400ms));
    const auto first = peer.next_line();
    const auto h_after = quil_zav::history::minute_mix_hash(key);
    // [length][mix hash][cipher text], no key block.
    Bytes frame = unhex(first);
    ASSERT_GE(frame.size(), 2u + 8 + 16);
    EXPECT_EQ(size_t(frame[0]) << 8 | frame[1], frame.size() - 2);
    const Bytes sent_hash(frame.begin() + 2, frame.begin() + 10);
    EXPECT_TRUE(sent_hash == Bytes(h_before.as_array().begin(), h_before.as_array().end()) ||
                sent_hash == Bytes(h_after.as_array().begin(), h_after.as_array().end()))
        << "the frame's mix hash is of neither minute of the exchange";
    ASSERT_FALSE(r.has_value());
    if (mode == "raw") {
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
    } else {
      EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
      EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    }
  }
}

TEST_F(TcpPair, ListenerSurvivesSilentRawAndResetClients) {
  // The first-box time-out runs on the manual clock: the silent client is closed when
  // the test moves it, however long python takes to get there.
  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Warn);
  // Silent, raw first frame, and reset before accept, from python.
  const std::string script = std::string(QUIL_PYTHON) +
                             " -c \"import socket,struct,sys\n"
                             "p=int(sys.argv[1])\n"
                             "s=socket.create_connection(('127.0.0.1',p)); s.settimeout(60)\n"
                             "d=s.recv(10); print('silent', d==b'')\n"
                             "r=socket.create_connection(('127.0.0.1',p)); r.settimeout(60); r.sendall(b'\\x80\\x05hello')\n"
                             "print('raw', r.recv(10)==b'')\n"
                             "for i in range(5):\n"
                             "  x=socket.socket(); x.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii',1,0))\n"
                             "  x.connect(('127.0.0.1',p)); x.close()\n"
                             "print('reset done')\" " +
                             std::to_string(listener->bound_port());
  auto run = std::async(std::launch::async, [&] { return quil_testing::command_output(script); });
  // The silent client was accepted and waits for its first box: its time-out ends it.
  ASSERT_TRUE(clock->wait_deadline(hb->first_box_timeout_));
  ASSERT_TRUE(clock->advance_and_wake(hb->first_box_timeout_));
  auto out = run.get();
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("silent True"), std::string::npos) << *out;
  EXPECT_NE(out->find("raw True"), std::string::npos) << *out;
  EXPECT_NE(out->find("reset done"), std::string::npos) << *out;
  // Each refusal is logged before the connection closes, so both lines are there once python saw the ends.
  const std::string failed = "tcp-listener accept a stream, but the first package read failed. err: err: ";
  EXPECT_EQ(cap.capture().count(failed + "(Timeout"), 1u);
  EXPECT_EQ(cap.capture().count("recv first box raw data from L4tcp127.0.0.1:", quil_base::log::Level::Error), 1u);
  EXPECT_EQ(cap.capture().count(failed + "(InvalidData, recv first box raw data from L4tcp127.0.0.1:"), 1u);

  // The listener still takes a good connection.
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(a, b.id))};
  auto answer = spawn(*ha, iface->confirm_connect(a.keystore, pkgs, 200ms));
  EXPECT_TRUE(hb->wait_for([&] { return hb->tcp_boxes.size() == 1; }));
  // Nobody answers here: the confirmation ends by its time-out.
  ASSERT_TRUE(clock->wait_deadline(200ms));
  ASSERT_TRUE(clock->advance_and_wake(200ms));
  auto r = answer.get();
  EXPECT_FALSE(r.has_value());
}

TEST_F(TcpPair, ForgedExchangeIsRefusedAndPortRebindsAfterStop) {
  quil_base::log::ScopedCapture cap;
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  // An Exchange for another device, correctly signed.
  auto syn = make_syn(a, synthetic_id(5));
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(syn)};
  auto r = run_on(*ha, iface->confirm_connect(a.keystore, pkgs, 500ms));
  ASSERT_FALSE(r.has_value()) << "the listener closed the connection";
  {
    std::lock_guard l(hb->mu);
    EXPECT_TRUE(hb->tcp_boxes.empty());
  }
  EXPECT_EQ(cap.capture().count("tcp exchg verify failed.", quil_base::log::Level::Warn), 1u);
  EXPECT_EQ(cap.capture().count("the first package read failed. err: err: (InvalidData, sign-verify failed, None)"), 1u);

  const uint16_t port = listener->bound_port();
  listener->stop();
  auto again = TcpListener::bind(endpoint("L4tcp127.0.0.1:" + std::to_string(port)), std::nullopt, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->to_string(), "TcpListener {local:L4tcp127.0.0.1:" + std::to_string(port) + "}");
  EXPECT_TRUE((*again)->update_outer(endpoint("W4tcp1.2.3.4:5")));
  EXPECT_FALSE((*again)->update_outer(endpoint("W4tcp1.2.3.4:5")));
  EXPECT_TRUE((*again)->update_outer(endpoint("W4tcp1.2.3.4:6")));
  const std::string self = (*again)->to_string();
  EXPECT_EQ(cap.capture().count(self + " update outer to W4tcp1.2.3.4:5", quil_base::log::Level::Info), 1u);
  EXPECT_EQ(cap.capture().count(self + " ignore update outer to W4tcp1.2.3.4:5", quil_base::log::Level::Trace), 1u);
  EXPECT_EQ(cap.capture().count(self + " reset outer to W4tcp1.2.3.4:6", quil_base::log::Level::Info), 1u);
}

// The accept task refuses what gives the stack nothing to work with, each time with one
// warning that names the error, and closes the connection: a first box that holds
// nothing but its Exchange, and a socket whose peer address cannot be read.
TEST_F(TcpPair, AFirstBoxWithoutPackagesAndAnUnreadablePeerAreRefused) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Warn);
  const std::string failed = "tcp-listener accept a stream, but the first package read failed. err: ";
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  std::vector<DynamicPackage> lone{
      DynamicPackage::from(Exchange::from(make_syn(a, b.id, 31), {}, key.key.mix_key))};
  auto r = run_on(*ha, iface->confirm_connect(a.keystore, lone, 30s));
  ASSERT_FALSE(r.has_value()) << "the listener closed the connection";
  EXPECT_NE(r.error().code(), ErrorCode::Timeout) << r.error().to_string();
  {
    std::lock_guard l(hb->mu);
    EXPECT_TRUE(hb->tcp_boxes.empty());
  }
  EXPECT_EQ(cap.capture().count(failed + "err: (InvalidData, no package, None)", quil_base::log::Level::Warn), 1u);

  // Never connected: its peer address cannot be read.
  auto socket = std::make_shared<Socket>(hb->io_);
  socket->open(asio::ip::tcp::v4());
  asio::co_spawn(hb->io_, accept_task(socket, hb), asio::use_future).get();
  EXPECT_FALSE(socket->is_open());
  const std::string not_connected = std::make_error_code(std::errc::not_connected).message();
  size_t unreadable = 0;
  for (const auto& e : cap.capture().entries())
    if (e.level == quil_base::log::Level::Warn && e.message.starts_with(failed + "err: (") &&
        e.message.find(not_connected) != std::string::npos)
      ++unreadable;
  EXPECT_EQ(unreadable, 1u);
  {
    std::lock_guard l(hb->mu);
    EXPECT_TRUE(hb->tcp_boxes.empty());
  }
}

// True when `fd` turns readable (data or end of stream) within `real` of real time.
bool readable_within(int fd, std::chrono::milliseconds real) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, int(real.count())) == 1;
}

TEST_F(TcpPair, LongTimeOutsRunOnTheProjectClock) {
  quil_base::base::ScopedManualClock clock;
  hb->first_box_timeout_ = 60s;

  // A client that never sends its first box is closed after 60 s, not before: a second
  // short of it, the listener's wait is still there (the close would come with its end).
  asio::io_context io;
  asio::ip::tcp::socket silent(io);
  silent.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), listener->bound_port()));
  ASSERT_TRUE(clock->wait_deadline(60s));
  ASSERT_TRUE(clock->advance_and_wake(59s));
  EXPECT_GE(clock->pending_at(1s), 1u);
  EXPECT_FALSE(readable_within(silent.native_handle(), 0ms)) << "closed before its time-out";
  ASSERT_TRUE(clock->advance_and_wake(1s));
  ASSERT_TRUE(readable_within(silent.native_handle(), 30000ms)) << "still open after its time-out";
  std::error_code ec;
  uint8_t byte;
  silent.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // A first box that is never answered: confirm_connect gives up after 60 s.
  auto key = a.keystore.create_key(b.device, true).value();
  auto iface = connect(key.key);
  ASSERT_TRUE(iface);
  std::vector<DynamicPackage> pkgs{DynamicPackage::from(make_syn(a, b.id))};
  auto answer = spawn(*ha, iface->confirm_connect(a.keystore, pkgs, 60s));
  // The listener took the box (its own wait for it ended); the client waits its 60 s.
  ASSERT_TRUE(hb->wait_for([&] { return hb->tcp_boxes.size() == 1; }));
  ASSERT_TRUE(clock->wait_deadline(60s));
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);
  ASSERT_TRUE(clock->advance_and_wake(59s));
  EXPECT_GE(clock->pending_at(1s), 1u);
  EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "gave up before its time-out";
  ASSERT_TRUE(clock->advance_and_wake(1s));
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);

  // A connect whose SYN is dropped (the peer's accept queue is full) gives up after 5 s.
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  const auto ep = endpoint("L4tcp127.0.0.1:" + std::to_string(full.local_endpoint().port()));
  auto dial = spawn(*ha, TcpInterface::connect(ep, b.id, b.device.desc, random_session_key(), 5000ms));
  // Either the dial waits its time-out, or the kernel answered it.
  (void)quil_testing::eventually(
      [&] { return clock->pending_at(5s) != 0 || dial.wait_for(0ms) == std::future_status::ready; });
  if (dial.wait_for(0ms) == std::future_status::ready) {
    GTEST_SKIP() << "this kernel accepts past a full accept queue";
  }
  ASSERT_EQ(clock->pending_at(5s), 1u);
  ASSERT_TRUE(clock->advance_and_wake(5s));
  ASSERT_EQ(dial.wait_for(30s), std::future_status::ready);
  auto d = dial.get();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().code(), ErrorCode::Timeout);
}

}  // namespace

}  // namespace interface_tcp_test
