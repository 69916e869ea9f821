// The chunk client against real peers: what it puts on the wire (read back by h11 and
// xxd), the holder node over TCP and over a pooled transport stream, and the failure
// table (statuses, time-outs on the manual clock, reply sizes, body limits).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chunk_support.h"
#include "quil_async_h1/tcp_stream.h"
#include "quil_base/base/clock.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_chunk_client/chunk_client.h"
#include "quil_chunk_client/chunk_request.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "quil_testing/named_data/holder_node.h"
#include "quil_zav/utils/stream_pool.h"

namespace chunk_client_net_test {

namespace {

using namespace std::chrono_literals;
using namespace quil_chunk_client;
using chunk_test::Runtime;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_testing::named_data::Fault;
using quil_testing::named_data::FaultSettings;
using quil_testing::named_data::HolderNode;
using quil_testing::named_data::HolderOptions;
using quil_testing::named_data::LocalChunkManager;
using quil_testing::named_data::PeerIdentity;
using quil_testing::named_data::Route;
using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 8));
  return b;
}

std::filesystem::path temp_dir(std::string_view name) {
  auto p = std::filesystem::temp_directory_path() / fmt::format("quil-chunk-{}-{}", name, ::getpid());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

asio::awaitable<Result<std::pair<uint16_t, Bytes>>> fetch(ChunkClientContext ctx, ChunkGetRequest req,
                                                          size_t limit = 1 << 20,
                                                          std::chrono::nanoseconds timeout = 180s) {
  QUIL_CO_TRY(auto reply, co_await ChunkClient::get_chunk_reply(std::move(ctx), req));
  const uint16_t status = reply.response.status();
  auto read = reply.read_body(limit, timeout);
  QUIL_CO_TRY(auto bytes, co_await std::move(read));
  co_return std::pair<uint16_t, Bytes>{status, std::move(bytes)};
}

struct Peers {
  PeerIdentity me = PeerIdentity::make("chunk-client", {});
  std::shared_ptr<HolderNode> holder =
      HolderNode::start(HolderOptions{.stack = false, .chunk_port = 0, .label = "tcp-holder"}).value();
  ChunkClientContext tcp() const { return ChunkClientContext::new_(me.id.object_id(), "127.0.0.1", holder->chunk_port()); }
  ChunkGetRequest ask(const ChunkId& id) const {
    return chunk_get_request_new(holder->device_id().object_id(), me.id.object_id(), id);
  }
};

// The POST as an outside parser reads it: a one-shot python listener saves the bytes,
// h11 decodes the head, xxd shows the body's layout.
TEST(ChunkClientWire, GetChunkPostAsH11AndXxdReadIt) {
  Runtime rt;
  auto dir = temp_dir("wire");
  const auto port_file = dir / "port", req_file = dir / "req.bin";
  const std::string script = fmt::format(R"PY(
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open("{port}", "w").write(str(s.getsockname()[1]))
c, _ = s.accept(); c.settimeout(20)
data = b""
while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 105:
    part = c.recv(65536)
    if not part: break
    data += part
open("{req}", "wb").write(data)
c.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc")
c.close()
)PY",
                                         fmt::arg("port", port_file.string()), fmt::arg("req", req_file.string()));
  std::ofstream(dir / "listen.py") << script;
  std::thread listener([&] { quil_testing::run(std::string(QUIL_PYTHON) + " " + (dir / "listen.py").string()); });
  ASSERT_TRUE(quil_testing::eventually([&] { return std::filesystem::exists(port_file) && std::filesystem::file_size(port_file) > 0; }));
  uint16_t port = 0;
  std::ifstream(port_file) >> port;

  auto remote = PeerIdentity::make("wire-remote", {});
  auto local = PeerIdentity::make("wire-local", {});
  auto data = pattern(1000, 3);
  auto chunk = ChunkId::calculate(data).value();
  auto ctx = ChunkClientContext::new_(local.id.object_id(), "127.0.0.1", port);
  auto r = rt.run(fetch(ctx, chunk_get_request_new(remote.id.object_id(), local.id.object_id(), chunk)));
  listener.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value()) << r->error().to_string();
  EXPECT_EQ((*r)->second, (Bytes{'a', 'b', 'c'}));

  const std::string check = fmt::format(R"PY(
import h11
data = open("{req}", "rb").read()
c = h11.Connection(h11.SERVER)
c.receive_data(data)
ev = c.next_event()
h = dict((k.decode(), v.decode()) for k, v in ev.headers)
body = c.next_event()
print(ev.method.decode(), ev.target.decode(), ev.http_version.decode(), h["content-type"], h["content-length"], h["host"], len(body.data))
)PY",
                                        fmt::arg("req", req_file.string()));
  std::ofstream(dir / "check.py") << check;
  EXPECT_EQ(quil_testing::trimmed_output(std::string(QUIL_PYTHON) + " " + (dir / "check.py").string()),
            fmt::format("POST /get_chunk 1.1 application/octet-stream 105 127.0.0.1:{} 105", port));

  // The body is the last 105 bytes: remote id, local id, chunk id, 8 zero bytes, 02.
  auto hex = [](std::span<const uint8_t> b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  const std::string expect = hex(remote.id.object_id().as_slice()) + hex(local.id.object_id().as_slice()) +
                             hex(chunk.as_slice()) + "0000000000000000" + "02";
  EXPECT_EQ(quil_testing::trimmed_output(fmt::format("tail -c 105 {} | xxd -p -c 105", req_file.string())), expect);
  std::filesystem::remove_all(dir);
}

TEST(ChunkClientTcp, GetAndSetChunkAgainstTheHolder) {
  quil_base::log::ScopedCapture log(Level::Info);
  Runtime rt;
  Peers p;
  auto data = pattern(5000, 9);
  auto id = p.holder->put_chunk(data);

  auto got = rt.run(fetch(p.tcp(), p.ask(id), id.len()));
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "timeout");
  EXPECT_EQ((*got)->first, 200);
  EXPECT_EQ((*got)->second, data);
  const std::string addr = fmt::format("127.0.0.1:{}", p.holder->chunk_port());
  EXPECT_EQ(log.capture().count("request to:" + addr, Level::Info), 1u);
  EXPECT_EQ(log.capture().count("response from:" + addr, Level::Info), 1u);
  EXPECT_EQ(log.capture().count(" by zav"), 0u);

  auto stored = pattern(777, 1);
  auto sid = ChunkId::calculate(stored).value();
  auto set = rt.run(ChunkClient::set_chunk(p.tcp(), chunk_set_seq_new(p.me.id.object_id(), sid, stored)));
  ASSERT_TRUE(set && *set) << (set ? set->error().to_string() : "timeout");
  EXPECT_EQ((*set)->device_id, p.holder->device_id());
  EXPECT_EQ((*set)->chunk_id, sid);
  EXPECT_EQ(p.holder->stored_chunk(sid), stored);

  auto seen = p.holder->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/get_chunk");
  EXPECT_EQ(seen[1].path, "/set_chunk");
  EXPECT_EQ(seen[1].content_type, "application/octet-stream");
  EXPECT_EQ(seen[1].content_length, std::to_string(68 + stored.size()));
  EXPECT_EQ(p.holder->counters().tcp_connections, 2u);
}

// A get_chunk whose body is read to its end, and the connection it came over.
asio::awaitable<Result<std::pair<Bytes, quil_async_h1::StreamPtr>>> fetch_keeping(ChunkClientContext ctx,
                                                                                  ChunkGetRequest req) {
  QUIL_CO_TRY(auto reply, co_await ChunkClient::get_chunk_reply(std::move(ctx), req));
  auto read = reply.read_body(1 << 20, 30s);
  QUIL_CO_TRY(auto bytes, co_await std::move(read));
  co_return std::pair<Bytes, quil_async_h1::StreamPtr>{std::move(bytes), reply.conn};
}

// A connection to a listener that takes it and closes it at once, as a holder that
// dropped an idle kept connection.
asio::awaitable<Result<quil_async_h1::StreamPtr>> closed_by_peer() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto connecting = quil_async_h1::TcpStream::connect(acc.local_endpoint());
  auto conn = co_await std::move(connecting);
  if (!conn) co_return std::unexpected(Error::from_io(conn.error()));
  auto peer = co_await acc.async_accept(asio::use_awaitable);
  peer.close();
  co_return quil_async_h1::StreamPtr(std::move(*conn));
}

// Over a kept connection the next request goes without a new connection; a kept one
// the holder closed meanwhile is replaced once by a new connection to the context's
// address; an answer that is an error status is the answer, not a reason to go again.
TEST(ChunkClientTcp, KeptConnectionIsReusedOrReplacedOnce) {
  quil_base::log::ScopedCapture log(Level::Debug);
  Runtime rt;
  Peers p;
  const auto a = pattern(70000, 1), b = pattern(80000, 2);
  const auto ida = p.holder->put_chunk(a), idb = p.holder->put_chunk(b);
  auto kept_to = [&](quil_async_h1::StreamPtr conn) {
    return ChunkClientContext::new_with_connection(p.me.id.object_id(), "127.0.0.1", p.holder->chunk_port(),
                                                   std::move(conn));
  };

  auto first = rt.run(fetch_keeping(p.tcp(), p.ask(ida)));
  ASSERT_TRUE(first && *first) << (first ? first->error().to_string() : "timeout");
  EXPECT_EQ((*first)->first, a);
  auto second = rt.run(fetch_keeping(kept_to((*first)->second), p.ask(idb)));
  ASSERT_TRUE(second && *second) << (second ? second->error().to_string() : "timeout");
  EXPECT_EQ((*second)->first, b);
  EXPECT_EQ(p.holder->counters().tcp_connections, 1u);
  EXPECT_EQ(p.holder->counters().tcp_requests, 2u);
  EXPECT_EQ(log.capture().count("on kept connection", Level::Info), 1u);

  auto dead = rt.run(closed_by_peer());
  ASSERT_TRUE(dead && *dead);
  auto again = rt.run(fetch_keeping(kept_to(**dead), p.ask(ida)));
  ASSERT_TRUE(again && *again) << (again ? again->error().to_string() : "timeout");
  EXPECT_EQ((*again)->first, a);
  EXPECT_EQ(p.holder->counters().tcp_connections, 2u) << "one new connection for the dead one";
  EXPECT_EQ(p.holder->counters().tcp_requests, 3u);
  EXPECT_EQ(log.capture().count(fmt::format("kept connection to 127.0.0.1:{} failed", p.holder->chunk_port()),
                                Level::Debug),
            1u);

  p.holder->set_fault(Route::GetChunk, Fault::Status500);
  auto refused = rt.run(fetch_keeping(kept_to((*again)->second), p.ask(ida)));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error().msg(), "http status code: 500");
  EXPECT_EQ(p.holder->counters().tcp_connections, 2u);
  EXPECT_EQ(p.holder->counters().tcp_requests, 4u) << "asked once";
}

// A get_chunk whose body is read by read_body_hashed into `buffer`.
asio::awaitable<Result<std::pair<HashedBody, quil_async_h1::StreamPtr>>> fetch_hashed(ChunkClientContext ctx,
                                                                                     ChunkGetRequest req, size_t limit,
                                                                                     Bytes buffer) {
  QUIL_CO_TRY(auto reply, co_await ChunkClient::get_chunk_reply(std::move(ctx), req));
  auto read = reply.read_body_hashed(limit, 30s, std::move(buffer));
  QUIL_CO_TRY(auto body, co_await std::move(read));
  co_return std::pair<HashedBody, quil_async_h1::StreamPtr>{std::move(body), reply.conn};
}

// Bodies read one after another into one buffer: each read gives exactly its body and
// the SHA-256 that sha256sum computes of it, in the memory of the buffer passed in
// (a stale longer content is cut, not kept), and refuses a body over its limit.
TEST(ChunkClientTcp, HashedBodiesIntoOneReusedBuffer) {
  Runtime rt;
  Peers p;
  const auto dir = temp_dir("hashed");
  // Larger than one socket read, then smaller, then larger again than the one before.
  const std::vector<Bytes> bodies = {pattern(3 << 20, 5), pattern(70000, 6), pattern(1 << 20, 7)};
  Bytes buffer;
  const uint8_t* memory = nullptr;
  quil_async_h1::StreamPtr conn;
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    const auto id = p.holder->put_chunk(bodies[i]);
    auto ctx = conn ? ChunkClientContext::new_with_connection(p.me.id.object_id(), "127.0.0.1", p.holder->chunk_port(),
                                                              conn)
                    : p.tcp();
    auto got = rt.run(fetch_hashed(std::move(ctx), p.ask(id), id.len(), std::move(buffer)));
    ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "timeout");
    auto& [body, used] = **got;
    EXPECT_EQ(body.bytes, bodies[i]);
    const auto file = dir / fmt::format("body{}", i);
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bodies[i].data()), std::streamsize(bodies[i].size()));
    EXPECT_EQ(body.hash.to_string(), quil_testing::trimmed_output("sha256sum " + file.string() + " | cut -c1-64"));
    EXPECT_EQ(ChunkId(body.hash, uint32_t(body.bytes.size())), id);
    if (i == 0) {
      memory = body.bytes.data();
    } else {
      EXPECT_EQ(body.bytes.data(), memory) << "the buffer's memory is filled again";
    }
    buffer = std::move(body.bytes);
    conn = used;
  }
  EXPECT_EQ(p.holder->counters().tcp_connections, 1u);

  const auto big = pattern(5000, 8);
  const auto id = p.holder->put_chunk(big);
  auto over = rt.run(fetch_hashed(p.tcp(), p.ask(id), 4999, std::move(buffer)));
  ASSERT_TRUE(over);
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(over->error().msg(), "body exceeds 4999 bytes");
  std::filesystem::remove_all(dir);
}

TEST(ChunkClientTcp, LocalContextReachesTheLocalChunkManager) {
  // The local chunk manager's fixed port may be taken on a shared machine.
  auto local = LocalChunkManager::start();
  if (!local) GTEST_SKIP() << "127.0.0.1:1310 is in use: " << local.error().to_string();
  quil_base::log::ScopedCapture log(Level::Info);
  Runtime rt;
  auto me = PeerIdentity::make("local-user", {});
  auto data = pattern(100, 4);
  auto id = (*local)->put_chunk(data);
  auto got = rt.run(fetch(ChunkClientContext::new_local(me.id.object_id()),
                          chunk_get_request_new(me.id.object_id(), me.id.object_id(), id)));
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "timeout");
  EXPECT_EQ((*got)->second, data);
  EXPECT_EQ(log.capture().count("request to:127.0.0.1:1310", Level::Info), 1u);
}

TEST(ChunkClientTcp, FailureAndEdgeTable) {
  quil_base::log::ScopedCapture log(Level::Info);
  Runtime rt;
  Peers p;
  auto data = pattern(4096, 5);
  auto id = p.holder->put_chunk(data);
  auto missing = ChunkId::calculate(pattern(10, 1)).value();

  // A valid set reply followed by `extra` more bytes (or cut to `size`).
  auto set_reply = [&](size_t size) {
    auto b = quil_base::codec::encode_to_vec(ChunkSetResponse{p.holder->device_id(), id, 0}).value();
    b.resize(size, 0xAB);
    return b;
  };
  // A holder fault set field by field: g++ 12 -O2 took the body of a designated
  // initialiser that leaves it out, in the cases' list, for uninitialized.
  auto fault_of = [](Fault f, Bytes body = {}) {
    FaultSettings s;
    s.fault = f;
    s.custom_body = std::move(body);
    return s;
  };
  enum class Op { Get, GetRead, Set };
  struct Case {
    const char* name;
    Op op;
    Route route;
    FaultSettings fault;
    std::optional<ErrorCode> code;  // nullopt: success
    std::string msg;                // part of the error's message
    std::string log;                // a record expected once
    Level level;
    uint16_t status = 200;          // of a successful get
  };
  const std::vector<Case> cases = {
      {"get 500", Op::Get, Route::GetChunk, fault_of(Fault::Status500), ErrorCode::HttpError,
       "http status code: 500", "resp status: 500", Level::Warn},
      {"get 300", Op::Get, Route::GetChunk, fault_of(Fault::Status300), ErrorCode::HttpError,
       "http status code: 300", "resp status: 300", Level::Warn},
      {"get 404 html", Op::Get, Route::GetChunk, fault_of(Fault::NotFoundHtml), ErrorCode::HttpError,
       "http status code: 404", "resp status: 404", Level::Warn},
      {"get 204 accepted", Op::Get, Route::GetChunk, fault_of(Fault::Status204), std::nullopt, "", "", Level::Info,
       204},
      {"get body past the chunk length", Op::GetRead, Route::GetChunk, fault_of(Fault::OversizeBody),
       ErrorCode::OutOfLimit, "body exceeds 4096 bytes", "", Level::Info},
      {"get chunked body past the chunk length", Op::GetRead, Route::GetChunk, fault_of(Fault::OversizeChunked),
       ErrorCode::OutOfLimit, "body exceeds 4096 bytes", "", Level::Info},
      {"get closed mid-body", Op::GetRead, Route::GetChunk, fault_of(Fault::CloseMidBody), ErrorCode::HttpError,
       "http_error: ", "", Level::Info},
      {"set reply of 65 bytes", Op::Set, Route::SetChunk, fault_of(Fault::CustomBody, set_reply(65)),
       std::nullopt, "", "", Level::Info},
      {"set reply of 66 bytes", Op::Set, Route::SetChunk, fault_of(Fault::CustomBody, set_reply(66)),
       std::nullopt, "", "", Level::Info},
      {"set reply of 64 bytes", Op::Set, Route::SetChunk, fault_of(Fault::CustomBody, set_reply(64)),
       ErrorCode::OutOfLimit, "u8", "", Level::Info},
      {"set reply of 64 KiB", Op::Set, Route::SetChunk,
       fault_of(Fault::CustomBody, set_reply(64 * 1024)), std::nullopt, "", "", Level::Info},
      {"set reply past 64 KiB", Op::Set, Route::SetChunk,
       fault_of(Fault::CustomBody, set_reply(64 * 1024 + 1)), ErrorCode::OutOfLimit,
       "body exceeds 65536 bytes", "receive bytes error, msg:body exceeds 65536 bytes", Level::Error},
      {"set 500", Op::Set, Route::SetChunk, fault_of(Fault::Status500), ErrorCode::HttpError,
       "http status code: 500", "resp status: 500", Level::Warn},
      {"set closed mid-body", Op::Set, Route::SetChunk, fault_of(Fault::CloseMidBody), ErrorCode::HttpError,
       "http_error: ", "receive bytes error, msg:", Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.capture().clear();
    p.holder->clear_faults();
    p.holder->set_fault(c.route, c.fault);
    std::optional<ErrorCode> code;
    std::string msg;
    uint16_t status = 0;
    if (c.op == Op::Set) {
      auto r = rt.run(ChunkClient::set_chunk(p.tcp(), chunk_set_seq_new(p.me.id.object_id(), id, data)));
      ASSERT_TRUE(r.has_value()) << "did not finish";
      if (!*r) {
        code = r->error().code();
        msg = r->error().msg();
      }
    } else if (c.op == Op::Get) {
      auto r = rt.run(ChunkClient::get_chunk(p.tcp(), p.ask(id)));
      ASSERT_TRUE(r.has_value()) << "did not finish";
      if (!*r) {
        code = r->error().code();
        msg = r->error().msg();
      } else {
        status = (*r)->status();
      }
    } else {
      auto r = rt.run(fetch(p.tcp(), p.ask(id), id.len()));
      ASSERT_TRUE(r.has_value()) << "did not finish";
      if (!*r) {
        code = r->error().code();
        msg = r->error().msg();
      }
    }
    EXPECT_EQ(code, c.code) << msg;
    if (c.code) {
      EXPECT_NE(msg.find(c.msg), std::string::npos) << msg;
    }
    if (!c.code && c.op == Op::Get) {
      EXPECT_EQ(status, c.status);
    }
    if (!c.log.empty()) {
      EXPECT_EQ(log.capture().count(c.log, c.level), 1u) << c.log;
    }
  }

  // Not held: 404 from the holder.
  p.holder->clear_faults();
  auto nf = rt.run(ChunkClient::get_chunk(p.tcp(), p.ask(missing)));
  ASSERT_TRUE(nf && !*nf);
  EXPECT_EQ(nf->error().msg(), "http status code: 404");

  // Nothing listens: the connect error through Error::from_io, no request log.
  // The port stays bound, without a listener, for the case's length: no other process
  // can take it meanwhile, and a connect to it is refused.
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  probe.open(asio::ip::tcp::v4());
  probe.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t closed = probe.local_endpoint().port();
  log.capture().clear();
  auto refused = rt.run(ChunkClient::get_chunk(ChunkClientContext::new_(p.me.id.object_id(), "127.0.0.1", closed),
                                               p.ask(id)));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().code(), ErrorCode::ConnectionRefused) << refused->error().to_string();
  EXPECT_EQ(log.capture().count("request to:"), 0u);
}

// The 30 s head limit and the 600 s body limit, on the manual clock.
TEST(ChunkClientTcp, HeadAndBodyLimitsOnTheManualClock) {
  quil_base::log::ScopedCapture log(Level::Info);
  quil_base::base::ScopedManualClock clock;
  Runtime rt;
  Peers p;
  auto data = pattern(2048, 8);
  auto id = p.holder->put_chunk(data);

  // The head comes after 31 s: the exchange gives up at 30 s with the time-out text as
  // an HttpError (not Timeout).
  p.holder->set_fault(Route::GetChunk, Fault::LateHead);
  auto late = rt.spawn(ChunkClient::get_chunk(p.tcp(), p.ask(id)));
  ASSERT_TRUE(quil_testing::eventually([&] { return p.holder->counters().get_chunk == 1; }));
  // The client waits for the head on the clock, the holder holds it back.
  ASSERT_TRUE(clock->wait_deadline(30s));
  ASSERT_TRUE(clock->wait_deadline(31s));
  ASSERT_TRUE(clock->advance_and_wake(30s));
  ASSERT_EQ(late.wait_for(30s), std::future_status::ready);
  auto lr = *late.get();
  ASSERT_FALSE(lr.has_value());
  EXPECT_EQ(lr.error().code(), ErrorCode::HttpError);
  EXPECT_EQ(lr.error().msg(), "http_error: http request timeout! dur=30s");
  EXPECT_EQ(log.capture().count("http request timeout! dur=30s", Level::Error), 2u);
  EXPECT_EQ(log.capture().count("read resp from stream error: http request timeout! dur=30s", Level::Error), 1u);

  // Just short of the limit the head still counts.
  p.holder->set_fault(Route::GetChunk, {.fault = Fault::LateHead, .late_head = 29s});
  auto early = rt.spawn(ChunkClient::get_chunk(p.tcp(), p.ask(id)));
  ASSERT_TRUE(quil_testing::eventually([&] { return p.holder->counters().get_chunk == 2; }));
  ASSERT_TRUE(clock->wait_deadline(30s));
  ASSERT_TRUE(clock->wait_deadline(29s));
  ASSERT_TRUE(clock->advance_and_wake(29s));
  ASSERT_EQ(early.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(early.get()->has_value());

  // A set reply whose body stalls past 600 s: Timeout "future has timed out".
  log.capture().clear();
  p.holder->set_fault(Route::SetChunk, {.fault = Fault::StallBody, .stall = 601s});
  auto stalled = rt.spawn(ChunkClient::set_chunk(p.tcp(), chunk_set_seq_new(p.me.id.object_id(), id, data)));
  ASSERT_TRUE(quil_testing::eventually([&] { return log.capture().count("response from:") == 1; }));
  // The body limit starts right after that record, on the client's task.
  ASSERT_TRUE(clock->wait_deadline(600s));
  ASSERT_TRUE(clock->advance_and_wake(599s));
  ASSERT_TRUE(clock->wait_deadline(1s));  // the body limit still waits
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(clock->advance_and_wake(1s));
  ASSERT_EQ(stalled.wait_for(30s), std::future_status::ready);
  auto sr = *stalled.get();
  ASSERT_FALSE(sr.has_value());
  EXPECT_EQ(sr.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(sr.error().msg(), "future has timed out");
  EXPECT_EQ(log.capture().count("recv chunk timeout.", Level::Error), 1u);

  // A chunk body that stalls past the caller's limit: Timeout, and the connection is
  // closed (the holder sees its connection end).
  p.holder->set_fault(Route::GetChunk, {.fault = Fault::StallBody, .stall = 601s});
  log.capture().clear();
  auto body = rt.spawn(fetch(p.tcp(), p.ask(id), id.len(), 180s));
  ASSERT_TRUE(quil_testing::eventually([&] { return log.capture().count("response from:") == 1; }));
  // The caller's limit waits on the clock.
  ASSERT_TRUE(clock->wait_deadline(180s));
  ASSERT_TRUE(clock->advance_and_wake(180s));
  ASSERT_EQ(body.wait_for(30s), std::future_status::ready);
  auto br = *body.get();
  ASSERT_FALSE(br.has_value());
  EXPECT_EQ(br.error().code(), ErrorCode::Timeout);
}

// Over a pooled stream: the path is /chunk_manager/<op>, the Host is the ".invalid"
// name, no TCP connection is made, both records end with " by zav".
TEST(ChunkClientStream, GetAndSetOverAPooledStream) {
  quil_base::log::ScopedCapture log(Level::Info);
  auto holder = HolderNode::start(HolderOptions{.label = "stream-holder"});
  ASSERT_TRUE(holder) << holder.error().to_string();
  auto h = *holder;
  auto data = pattern(10000, 2);
  auto id = h->put_chunk(data);

  auto me = PeerIdentity::make("stream-client", {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"});
  auto params = quil_zav::stack::StackOpenParams::make();
  params.known_device = std::vector<quil_base::objects::Device>{h->device()};
  auto guard = quil_zav::stack::ZavStack::open(me.device, me.key, std::move(params));
  ASSERT_TRUE(guard) << guard.error().to_string();
  auto stack = guard->stack();
  auto pool = quil_zav::utils::StreamPool::create(stack, 80, {}).value();

  auto run_on_stack = [&](auto op) {
    auto f = Runtime::spawn_on(stack->executor(), std::move(op));
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return *f.get();
  };
  auto exchange = [&]() -> asio::awaitable<Result<std::pair<Bytes, ChunkSetResponse>>> {
    QUIL_CO_TRY(auto s, co_await pool.connect(h->device_id()));
    auto ctx = ChunkClientContext::new_with_stream(stack->local_device_id().object_id(), s);
    EXPECT_EQ(ctx.url(), kStreamServiceUrl);
    EXPECT_EQ(ctx.port(), 80);
    auto got = co_await fetch(ctx, chunk_get_request_new(h->device_id().object_id(),
                                                          stack->local_device_id().object_id(), id),
                              id.len());
    if (!got) co_return std::unexpected(std::move(got.error()));
    QUIL_CO_TRY(auto set, co_await ChunkClient::set_chunk(ctx, chunk_set_seq_new(me.id.object_id(), id, data)));
    co_return std::pair<Bytes, ChunkSetResponse>{std::move(got->second), set};
  };
  // The exchange task's last handle on its stream drops on the task's own strand a
  // moment after the result is back. The next connect must find that stream idle: the
  // known device left the device cache when the first tunnel build began, so a new
  // stream could not be built.
  auto idle_again = [&] {
    return quil_testing::eventually([&] {
      auto c = pool.connector_of(h->device_id());
      return c && c->idle_count() == 1;
    });
  };
  auto r = run_on_stack(exchange());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(idle_again());
  EXPECT_EQ(r->first, data);
  EXPECT_EQ(h->stored_chunk(id), data);

  auto seen = h->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/chunk_manager/get_chunk");
  EXPECT_EQ(seen[1].path, "/chunk_manager/set_chunk");
  EXPECT_TRUE(seen[0].host.ends_with(".invalid")) << seen[0].host;
  EXPECT_EQ(seen[0].content_length, "105");
  EXPECT_EQ(h->counters().tcp_connections, 0u);
  EXPECT_GE(h->counters().stream_requests, 2u);
  EXPECT_EQ(log.capture().count(fmt::format("request to:{} by zav", kStreamServiceUrl), Level::Info), 2u);
  EXPECT_EQ(log.capture().count(fmt::format("response from:{} by zav", kStreamServiceUrl), Level::Info), 2u);

  // The object route of the same holder over a stream: GET /file_manager/get_file.
  auto encoded = me.device.encode_to_vec().value();
  h->put_object(me.id.object_id(), encoded);
  auto get_file = [&]() -> asio::awaitable<Result<Bytes>> {
    QUIL_CO_TRY(auto s, co_await pool.connect(h->device_id()));
    auto conn = chunk_request::pooled_stream_adapter(s);
    auto url = quil_base::base::Url::parse("http://file-manager.invalid/file_manager/get_file?fileid=" +
                                           me.id.to_string());
    if (!url) co_return std::unexpected(std::move(url.error()));
    auto sent = chunk_request::send(conn, quil_async_h1::Request(quil_async_h1::Method::Get, std::move(*url)));
    QUIL_CO_TRY(auto resp, co_await std::move(sent));
    auto read = read_body_within(resp.body(), conn, 1 << 20, std::nullopt);
    co_return co_await std::move(read);
  };
  auto file = run_on_stack(get_file());
  ASSERT_TRUE(file) << file.error().to_string();
  ASSERT_TRUE(idle_again());
  EXPECT_EQ(*file, encoded);
  EXPECT_EQ(h->counters().get_file, 1u);
  EXPECT_EQ(h->seen().back().path, "/file_manager/get_file");

  // A status refusal over the stream.
  h->set_fault(Route::GetChunk, Fault::Status500);
  auto refuse = [&]() -> asio::awaitable<Result<quil_async_h1::Response>> {
    QUIL_CO_TRY(auto s, co_await pool.connect(h->device_id()));
    auto op = ChunkClient::get_chunk(ChunkClientContext::new_with_stream(me.id.object_id(), s),
                                     chunk_get_request_new(h->device_id().object_id(), me.id.object_id(), id));
    co_return co_await std::move(op);
  };
  auto refused = run_on_stack(refuse());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().msg(), "http status code: 500");

  pool = quil_zav::utils::StreamPool();
  h->stop();
}

}  // namespace

namespace {

// Canned answers served by socat, one connection each: what an outside server says
// decides the result exactly as it would from a real chunk manager.
TEST(ChunkClientTcp, CannedRepliesFromSocat) {
  quil_base::log::ScopedCapture log(Level::Info);
  Runtime rt;
  auto me = PeerIdentity::make("socat-client", {});
  auto dir = temp_dir("socat");
  struct Case {
    const char* name;
    std::string reply;
    std::optional<uint16_t> status;  // success with this status
    std::string msg;                 // else part of the error message
    std::string warn;                // a warn record expected once
  };
  const std::vector<Case> cases = {
      {"204 accepted", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      // The codec itself refuses a 199 head; the status check refuses 199 when given one.
      {"199 head", "HTTP/1.1 199 Odd\r\n\r\n", std::nullopt, "http_error: Invalid status code", ""},
      {"interim 100 skipped, then 300", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 300 Multiple Choices\r\ncontent-length: 0\r\n\r\n",
       std::nullopt, "http status code: 300", "resp status: 300"},
      {"HTTP/1.0 refused", "HTTP/1.0 200 OK\r\ncontent-length: 0\r\n\r\n", std::nullopt, "http_error: ", ""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", std::nullopt, "http_error: ", ""},
      {"closed before a head", "", std::nullopt, "http_error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.capture().clear();
    const auto reply = dir / "reply.bin";
    std::ofstream(reply, std::ios::binary) << c.reply;
    // socat takes a port of the kernel's choice (a port picked here and freed for it could
    // be taken by another process first, whose listener the client would then meet) and
    // names it in its notices.
    const auto notices = dir / "socat.log";
    std::filesystem::remove(notices);
    std::thread server([&] {
      quil_testing::run(fmt::format("timeout 20 socat -d -d -T 10 TCP-LISTEN:0,bind=127.0.0.1,reuseaddr "
                                    "SYSTEM:'cat {}; sleep 1' 2> {}",
                                    reply.string(), notices.string()));
    });
    uint16_t port = 0;
    const bool up = quil_testing::eventually([&] {
      const std::string text = quil_testing::read_text(notices);
      const std::string mark = "listening on AF=2 127.0.0.1:";
      const size_t at = text.find(mark);
      if (at == std::string::npos) return false;
      port = uint16_t(std::stoi(text.substr(at + mark.size())));
      return port != 0;
    });
    if (!up) {
      server.join();
      FAIL() << "socat never listened";
    }
    auto r = rt.run(ChunkClient::get_chunk(ChunkClientContext::new_(me.id.object_id(), "127.0.0.1", port),
                                           chunk_get_request_new(me.id.object_id(), me.id.object_id(), ChunkId{})));
    server.join();
    ASSERT_TRUE(r.has_value()) << "did not finish";
    if (c.status) {
      ASSERT_TRUE(*r) << r->error().to_string();
      EXPECT_EQ((*r)->status(), *c.status);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().code(), ErrorCode::HttpError);
      EXPECT_NE(r->error().msg().find(c.msg), std::string::npos) << r->error().msg();
    }
    if (!c.warn.empty()) {
      EXPECT_EQ(log.capture().count(c.warn, Level::Warn), 1u);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace chunk_client_net_test
