// Chunk retrieval: the local chunk manager first, then the holder over TCP or pooled
// streams with a bounded number of attempts; checked against the chunk id before a byte
// reaches the writer, then offered to the local chunk manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "named_data_content_support.h"
#include "quil_base/base/clock.h"
#include "quil_client/get_chunk.h"
#include "quil_testing/eventually.h"

namespace ndc_test::named_data_client_chunk_test {
namespace {

using namespace std::chrono_literals;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

class ChunkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }
  void SetUp() override {
    ContentEnv::holder().clear_faults();
    ContentEnv::local().clear_faults();
  }
  nd::HolderNode& holder() { return ContentEnv::holder(); }
  nd::HolderNode& local() { return ContentEnv::local(); }

  quil_testing::TempDir root_{"ndc_chunk_"};
};

// ---- the rules of the attempt loop ----

TEST(ChunkFetchRules, TcpFirstFallsBackAfterHalfTheAttempts) {
  using quil_client::chunk_fetch::use_tcp_after_failure;
  struct Case {
    ConnStrategy s;
    uint32_t n;
    std::string routes;  // T while use_tcp holds, S after
  };
  for (const auto& c : {Case{ConnStrategy::TcpFirst, 3, "TTT"}, Case{ConnStrategy::TcpFirst, 4, "TTTS"},
                        Case{ConnStrategy::TcpFirst, 1, "T"}, Case{ConnStrategy::TcpFirst, 2, "TT"},
                        Case{ConnStrategy::TcpFirst, 6, "TTTTSS"}, Case{ConnStrategy::TcpOnly, 4, "TTTT"},
                        Case{ConnStrategy::ZavOnly, 3, "SSS"}, Case{ConnStrategy(7), 2, "SS"}}) {
    bool tcp = quil_client::chunk_fetch::starts_with_tcp(c.s);
    std::string got;
    for (uint32_t i = 0; i < c.n; ++i) {
      got += tcp ? 'T' : 'S';
      tcp = use_tcp_after_failure(c.s, tcp, i, c.n);
    }
    EXPECT_EQ(got, c.routes) << int(c.s) << " n=" << c.n;
  }
  EXPECT_EQ(quil_client::chunk_fetch::tcp_attempt_limit(3), 2u);
  EXPECT_EQ(quil_client::chunk_fetch::tcp_attempt_limit(255), 128u);
}

// ---- remote attempts against the holder ----

enum class TcpSetup { Open, Closed, NoEndpoint };

struct AttemptCase {
  const char* name;
  ConnStrategy strategy;
  uint8_t n;
  TcpSetup tcp;
  nd::Fault fault;
  // The holder is in the device store (the stack can reach it).
  bool reachable;
  std::string routes;
  std::optional<ErrorCode> error;  // none: success
  std::string message;             // part of the error's message
};

class ChunkAttempts : public ChunkTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(ChunkAttempts, RoutesAndResult) {
  const auto& c = GetParam();
  const Bytes data = random_bytes(50000, 7);
  const ChunkId id = holder().put_chunk(data);
  holder().set_fault(nd::Route::GetChunk, c.fault);

  auto cfg = ContentEnv::config(root_.path());
  cfg.conn_strategy = c.strategy;
  cfg.retry_count = c.n;
  if (c.tcp == TcpSetup::Closed) cfg.chunk_port = closed_port();
  // What the TCP route reads: the holder as it is, or publishing only an IPv6 TCP and a
  // LAN IPv4 TCP endpoint (neither qualifies).
  std::optional<Device> desc = holder().device();
  if (c.tcp == TcpSetup::NoEndpoint)
    desc = ContentEnv::holder_device_with({"W6tcp[::1]:5310", "L4tcp127.0.0.1:5310", "W4udp127.0.0.1:5310"});
  std::optional<Device> store;
  if (c.reachable) store = holder().device();
  auto client = ContentEnv::client(cfg, desc, store);

  const auto before = holder().counters();
  ScopedCapture cap(Level::Debug);
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  const auto after = holder().counters();
  const auto lines = client_lines(cap.capture());

  EXPECT_EQ(attempt_routes(lines), c.routes);
  const size_t tries = c.routes.empty() ? 1 : c.routes.size();
  EXPECT_EQ(count_lines(lines, "try get chunk " + id.to_string() + ", retry "), tries);
  for (size_t i = 0; i < c.routes.size(); ++i)
    EXPECT_EQ(count_lines(lines, fmt::format(", retry {}/{}", i, c.n)), 1u) << i;
  EXPECT_EQ(count_lines(lines, "try get chunk " + id.to_string() + " from local"), 1u);
  const size_t tcp_hits = c.tcp == TcpSetup::Open ? std::count(c.routes.begin(), c.routes.end(), 'T') : 0;
  EXPECT_EQ(after.tcp_requests - before.tcp_requests, tcp_hits);
  const size_t stream_hits = c.reachable ? std::count(c.routes.begin(), c.routes.end(), 'S') : 0;
  EXPECT_EQ(after.stream_requests - before.stream_requests, stream_hits);
  EXPECT_EQ(count_lines(lines, "roolback to zav"), c.tcp == TcpSetup::NoEndpoint && c.strategy == ConnStrategy::TcpFirst
                                                       ? c.routes.size()
                                                       : 0u);
  if (!c.error) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(sink.bytes(), data);
    EXPECT_EQ(count_lines(lines, "end read chunk " + id.to_string() + " data, len 50000"), 1u);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *c.error) << r.error().to_string();
    EXPECT_NE(r.error().msg().find(c.message), std::string::npos) << r.error().msg();
    EXPECT_TRUE(sink.bytes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChunkAttempts,
    ::testing::Values(
        AttemptCase{"zav_ok", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::None, true, "S", {}, ""},
        AttemptCase{"zav_500_n3", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::Status500, true, "SSS",
                    ErrorCode::HttpError, "http status code: 500"},
        AttemptCase{"zav_500_n4", ConnStrategy::ZavOnly, 4, TcpSetup::Open, nd::Fault::Status500, true, "SSSS",
                    ErrorCode::HttpError, "http status code: 500"},
        AttemptCase{"zav_html_404", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::NotFoundHtml, true, "SSS",
                    ErrorCode::HttpError, "http status code: 404"},
        AttemptCase{"zav_oversize", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::OversizeBody, true, "SSS",
                    ErrorCode::OutOfLimit, ""},
        AttemptCase{"zav_oversize_chunked", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::OversizeChunked, true,
                    "SSS", ErrorCode::OutOfLimit, ""},
        AttemptCase{"zav_close_mid_body", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::CloseMidBody, true,
                    "SSS", ErrorCode::HttpError, ""},
        AttemptCase{"zav_no_stream", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::None, false, "S",
                    ErrorCode::NotFound, ""},
        AttemptCase{"zav_tampered", ConnStrategy::ZavOnly, 3, TcpSetup::Open, nd::Fault::WrongBytes, true, "S",
                    ErrorCode::Unmatch, "chunkid dismatch"},
        AttemptCase{"tcp_first_ok", ConnStrategy::TcpFirst, 3, TcpSetup::Open, nd::Fault::None, true, "T", {}, ""},
        AttemptCase{"tcp_first_closed_n3", ConnStrategy::TcpFirst, 3, TcpSetup::Closed, nd::Fault::None, true, "TTT",
                    ErrorCode::ConnectionRefused, ""},
        AttemptCase{"tcp_first_closed_n4", ConnStrategy::TcpFirst, 4, TcpSetup::Closed, nd::Fault::None, true, "TTTS",
                    {}, ""},
        AttemptCase{"tcp_first_500_n4", ConnStrategy::TcpFirst, 4, TcpSetup::Open, nd::Fault::Status500, true, "TTTS",
                    ErrorCode::HttpError, "http status code: 500"},
        AttemptCase{"tcp_first_no_endpoint", ConnStrategy::TcpFirst, 3, TcpSetup::NoEndpoint, nd::Fault::Status500,
                    true, "SSS", ErrorCode::HttpError, "http status code: 500"},
        AttemptCase{"tcp_first_tampered", ConnStrategy::TcpFirst, 4, TcpSetup::Open, nd::Fault::WrongBytes, true, "T",
                    ErrorCode::Unmatch, "chunkid dismatch"},
        AttemptCase{"tcp_only_ok", ConnStrategy::TcpOnly, 3, TcpSetup::Open, nd::Fault::None, true, "T", {}, ""},
        AttemptCase{"tcp_only_500_n4", ConnStrategy::TcpOnly, 4, TcpSetup::Open, nd::Fault::Status500, true, "TTTT",
                    ErrorCode::HttpError, "http status code: 500"},
        AttemptCase{"tcp_only_closed_n3", ConnStrategy::TcpOnly, 3, TcpSetup::Closed, nd::Fault::None, true, "TTT",
                    ErrorCode::ConnectionRefused, ""},
        AttemptCase{"tcp_only_no_endpoint", ConnStrategy::TcpOnly, 3, TcpSetup::NoEndpoint, nd::Fault::None, true, "",
                    ErrorCode::NotSupport, "not has static tcp ipv4 addr"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkTest, TcpOnlyWithoutEndpointNamesTheHolder) {
  const ChunkId id = holder().put_chunk(random_bytes(100, 1));
  auto cfg = ContentEnv::config(root_.path());
  cfg.conn_strategy = ConnStrategy::TcpOnly;
  auto client = ContentEnv::client(cfg, ContentEnv::holder_device_with({"W6tcp[::1]:5310"}), holder().device());
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().msg(), "device " + holder().device_id().to_string() + " not has static tcp ipv4 addr");
  EXPECT_EQ(count_lines(client_lines(cap.capture()),
                        "named data client use tcp pnly, but not found any static tcp ipv4 addr. return failed"),
            1u);
}

TEST_F(ChunkTest, FailedAttemptsLogTheirErrorsAndTheFinalLine) {
  const ChunkId id = holder().put_chunk(random_bytes(3000, 2));
  holder().set_fault(nd::Route::GetChunk, nd::Fault::Status500);
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  const auto lines = client_lines(cap.capture());
  EXPECT_EQ(count_lines(lines, "get chunk " + id.to_string() + " response err "), 3u);
  EXPECT_EQ(count_lines(lines, "get chunk " + id.to_string() + " final failed after retry 3 times"), 1u);
  // Every failed stream was shut down, so none went back to the pool.
  auto connector = client->stream_pool().connector_of(holder().device_id());
  ASSERT_TRUE(connector);
  EXPECT_EQ(connector->idle_count(), 0u);
}

// A stream whose exchange succeeded goes back to the pool for a later chunk: a list of
// six uses no more streams than the fetches that are on their way at once (two).
TEST_F(ChunkTest, SuccessfulStreamIsReusedForTheNextChunk) {
  std::vector<ChunkId> ids;
  for (uint32_t i = 0; i < 6; ++i) ids.push_back(holder().put_chunk(random_bytes(4000 + i, 3 + i)));
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  const auto before = holder().counters();
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunks(ids, holder().device_id(), sink)).has_value());
  const auto after = holder().counters();
  EXPECT_EQ(after.stream_requests - before.stream_requests, 6u);
  EXPECT_LE(after.stream_connections - before.stream_connections, 2u);
}

// Over TCP streams (the holder reached by TCP only) a list fetches the next chunks side
// by side, each on a stream of its own: after the first chunk, the holder answers only
// once two requests wait at once, which only two streams can carry. Over package
// streams (UDP only) it fetches one chunk at a time, as two package streams on one UDP
// tunnel compete: every chunk goes over the one stream, handed back to the pool and
// taken again.
TEST_F(ChunkTest, StreamsSideBySideOnlyOverTcp) {
  struct Case {
    const char* name;
    bool tcp;
  };
  uint32_t seed = 60;
  for (const Case& c : {Case{"tcp streams", true}, Case{"package streams", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkId> ids;
    for (uint32_t i = 0; i < 6; ++i) ids.push_back(holder().put_chunk(random_bytes(30000 + i, seed++)));
    const Device full = holder().device();
    std::vector<quil_base::base::Endpoint> eps;
    for (const auto& ep : full.body->content.endpoints())
      if (ep.is_tcp() == c.tcp) eps.push_back(ep);
    ASSERT_FALSE(eps.empty());
    const Device seen = nd::with_endpoints(full, holder().identity().key, eps).value();
    auto client = ContentEnv::client(ContentEnv::config(root_.path()), seen, seen);
    if (c.tcp) holder().gate_get_chunk(1, 2);
    const auto before = holder().counters();
    MemorySink sink;
    auto r = client->block_on(client->get_chunks(ids, holder().device_id(), sink));
    holder().gate_get_chunk(0, 0);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const auto after = holder().counters();
    EXPECT_EQ(after.stream_requests - before.stream_requests, 6u);
    const uint64_t streams = after.stream_connections - before.stream_connections;
    if (c.tcp) {
      // Two at once, and at most the first chunk's stream beside two more (when it was
      // not yet back in the pool as the next two started).
      EXPECT_GE(streams, 2u);
      EXPECT_LE(streams, 3u);
    } else {
      EXPECT_EQ(streams, 1u);
    }
  }
}

// A list over the TCP route: two kept connections carry every exchange, the next two
// chunks are fetched while the current one is checked and written, and still only
// verified chunks reach the writer, in order. A chunk that fails its check ends the
// call unwritten, and the chunks fetched behind it are neither written nor offered to
// the local manager. A local manager that refuses a connection is asked only by the
// fetches that were already on their way, not by later chunks.
TEST_F(ChunkTest, TcpRouteKeepsItsConnectionsAndWritesOnlyVerifiedChunksInOrder) {
  struct Case {
    const char* name;
    int tampered;  // index of the chunk the holder answers with other bytes; -1: none
    bool local_closed;
    size_t written_chunks;
  };
  constexpr size_t kChunks = 5, kSize = 300'000;
  for (const Case& c : {Case{"all verified", -1, false, kChunks}, Case{"no local manager", -1, true, kChunks},
                        Case{"third tampered", 2, false, 2}, Case{"first tampered", 0, true, 0}}) {
    SCOPED_TRACE(c.name);
    std::vector<ChunkId> ids;
    std::vector<Bytes> parts;
    for (size_t i = 0; i < kChunks; ++i) {
      parts.push_back(random_bytes(kSize, 40 + uint32_t(i) + (c.local_closed ? 100 : 0) + uint32_t(c.tampered + 1) * 10));
      ids.push_back(int(i) == c.tampered ? quil_base::objects::ChunkId::calculate(parts.back()).value()
                                         : holder().put_chunk(parts.back()));
      if (int(i) == c.tampered) holder().put_chunk_as(ids.back(), random_bytes(kSize, 99));
    }
    write_identity(root_.path());
    auto cfg = ContentEnv::config(root_.path());
    cfg.conn_strategy = ConnStrategy::TcpOnly;
    if (c.local_closed) cfg.local_chunk_port = closed_port();
    auto client = ContentEnv::client(cfg, holder().device(), holder().device());
    const auto before = holder().counters();
    ScopedCapture cap(Level::Info);
    MemorySink sink;
    auto r = client->block_on(client->get_chunks(ids, holder().device_id(), sink));
    const auto after = holder().counters();

    Bytes expected;
    for (size_t i = 0; i < c.written_chunks; ++i) expected.insert(expected.end(), parts[i].begin(), parts[i].end());
    EXPECT_TRUE(sink.bytes() == expected) << "written " << sink.bytes().size() << " bytes";
    // One kept connection per fetch on its way, not one per chunk. The second fetch may
    // not have connected yet when the first one ends the call (or, under load, finishes it).
    EXPECT_GE(after.tcp_connections - before.tcp_connections, 1u);
    EXPECT_LE(after.tcp_connections - before.tcp_connections, 2u) << "one kept connection per fetch on its way";
    const auto lines = client_lines(cap.capture());
    if (c.tampered < 0) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(after.tcp_requests - before.tcp_requests, kChunks);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
      // At most the two chunks behind the bad one were fetched ahead.
      EXPECT_LE(after.tcp_requests - before.tcp_requests, size_t(c.tampered) + 3);
      for (size_t k = size_t(c.tampered); k < std::min(kChunks, size_t(c.tampered) + 3); ++k)
        EXPECT_FALSE(local().stored_chunk(ids[k]).has_value()) << "chunk " << k << " fetched ahead, never used";
    }
    // Written chunks were offered to a listening local manager, one by one.
    for (size_t i = 0; i < c.written_chunks; ++i) {
      EXPECT_EQ(local().stored_chunk(ids[i]).has_value(), !c.local_closed) << i;
      local().remove_chunk(ids[i]);
    }
    const size_t local_asks = count_lines(lines, " from local");
    if (c.local_closed)
      EXPECT_LE(local_asks, 2u) << "a refused local manager is asked only by the first fetches of the call";
    else
      EXPECT_GE(local_asks, c.written_chunks);
  }
}

// The next chunks are on their way side by side over connections of their own: the
// holder holds two answers at once (a late head on the manual clock) before it lets any
// go. The clock moves only then, and each time an answer is held; every chunk still
// lands whole and in order, over no more than those two connections.
TEST_F(ChunkTest, TcpRouteFetchesTwoChunksAtOnce) {
  constexpr size_t kChunks = 5;
  std::vector<ChunkId> ids;
  Bytes expected;
  for (size_t i = 0; i < kChunks; ++i) {
    const Bytes part = random_bytes(60000 + i, 500 + uint32_t(i));
    expected.insert(expected.end(), part.begin(), part.end());
    ids.push_back(holder().put_chunk(part));
  }
  auto cfg = ContentEnv::config(root_.path());
  cfg.conn_strategy = ConnStrategy::TcpOnly;
  cfg.local_chunk_port = closed_port();
  auto client = ContentEnv::client(cfg, holder().device(), holder().device());
  // A held answer waits 1 s: far below the client's 30 s limit of a head, so a wait 1 s
  // ahead is always the holder's.
  holder().set_fault(nd::Route::GetChunk, nd::FaultSettings{.fault = nd::Fault::LateHead, .late_head = 1s});
  const auto before = holder().counters();

  quil_base::base::ScopedManualClock clock;
  MemorySink sink;
  auto done = std::async(std::launch::async,
                         [&] { return client->block_on(client->get_chunks(ids, holder().device_id(), sink)); });
  EXPECT_TRUE(clock->wait_deadlines(1s, 2)) << "two answers held at once";
  // Each held answer is let go once it is held, until the list is done.
  for (int i = 0; i < 30000 && done.wait_for(1ms) != std::future_status::ready; ++i) {
    if (clock->pending_at(1s) > 0) {
      EXPECT_TRUE(clock->advance_and_wake(1s));
    }
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(sink.bytes() == expected) << "written " << sink.bytes().size() << " bytes";
  const auto after = holder().counters();
  EXPECT_EQ(after.tcp_requests - before.tcp_requests, kChunks);
  EXPECT_EQ(after.tcp_connections - before.tcp_connections, 2u);
}

TEST_F(ChunkTest, TamperedChunkIsNotRetriedNorWritten) {
  const Bytes data = random_bytes(20000, 5);
  const ChunkId id = quil_base::objects::ChunkId::calculate(data).value();
  holder().put_chunk_as(id, random_bytes(20000, 6));  // same length, other bytes
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  write_identity(root_.path());
  const auto before = holder().counters();
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
  EXPECT_EQ(r.error().msg(), "chunkid dismatch");
  EXPECT_TRUE(sink.bytes().empty());
  EXPECT_EQ(holder().counters().get_chunk - before.get_chunk, 1u);
  EXPECT_EQ(count_lines(client_lines(cap.capture()), "recalc chunkid failed! except " + id.to_string() + ", actual "),
            1u);
  // Nothing of it is offered to the local chunk manager.
  EXPECT_FALSE(local().stored_chunk(id).has_value());
}

// ---- the local chunk manager ----

TEST_F(ChunkTest, LocalCopyIsUsedWithoutAskingTheHolder) {
  const Bytes data = random_bytes(70000, 8);
  const ChunkId id = local().put_chunk(data);
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  const auto before = holder().counters();
  ScopedCapture cap(Level::Debug);
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(id, holder().device_id(), sink)).has_value());
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(holder().counters().get_chunk, before.get_chunk);
  const auto lines = client_lines(cap.capture());
  EXPECT_EQ(count_lines(lines, "get chunk " + id.to_string() + " from local success"), 1u);
  EXPECT_EQ(count_lines(lines, ", retry "), 0u);
  local().remove_chunk(id);
}

struct LocalFaultCase {
  const char* name;
  nd::Fault fault;
  bool wrong_bytes_stored;
};

class LocalFallsThrough : public ChunkTest, public ::testing::WithParamInterface<LocalFaultCase> {};

// A local answer that is not the chunk (other bytes, too long, cut short, an error
// status) is never written: the holder is asked instead.
TEST_P(LocalFallsThrough, ToTheHolder) {
  const auto& c = GetParam();
  const Bytes data = random_bytes(30000, 9);
  const ChunkId id = holder().put_chunk(data);
  if (c.wrong_bytes_stored)
    local().put_chunk_as(id, random_bytes(30000, 10));
  else
    local().put_chunk_as(id, data);
  local().set_fault(nd::Route::GetChunk, c.fault);
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  const auto before = holder().counters();
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(holder().counters().get_chunk - before.get_chunk, 1u);
  local().remove_chunk(id);
}

INSTANTIATE_TEST_SUITE_P(Table, LocalFallsThrough,
                         ::testing::Values(LocalFaultCase{"other_bytes", nd::Fault::None, true},
                                           LocalFaultCase{"flipped_byte", nd::Fault::WrongBytes, false},
                                           LocalFaultCase{"oversize", nd::Fault::OversizeBody, false},
                                           LocalFaultCase{"oversize_chunked", nd::Fault::OversizeChunked, false},
                                           LocalFaultCase{"close_mid_body", nd::Fault::CloseMidBody, false},
                                           LocalFaultCase{"status_500", nd::Fault::Status500, false},
                                           LocalFaultCase{"status_204", nd::Fault::Status204, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChunkTest, AbsentLocalManagerIsSilent) {
  const Bytes data = random_bytes(1000, 11);
  const ChunkId id = holder().put_chunk(data);
  auto cfg = ContentEnv::config(root_.path());
  cfg.local_chunk_port = closed_port();
  auto client = ContentEnv::client(cfg, holder().device(), holder().device());
  ScopedCapture cap(Level::Trace);
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(id, holder().device_id(), sink)).has_value());
  EXPECT_EQ(sink.bytes(), data);
  const auto lines = client_lines(cap.capture());
  // The only line about the local manager is the one before asking it.
  EXPECT_EQ(count_lines(lines, "local"), 1u);
  EXPECT_EQ(count_lines(lines, "try get chunk " + id.to_string() + " from local"), 1u);
  EXPECT_EQ(count_lines(lines, "try get chunk " + id.to_string() + ", retry 0/3"), 1u);
}

TEST_F(ChunkTest, FetchedChunkIsOfferedToTheLocalManager) {
  const Bytes data = random_bytes(12345, 12);
  const ChunkId id = holder().put_chunk(data);
  write_identity(root_.path());
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(id, holder().device_id(), sink)).has_value());
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(local().stored_chunk(id), data);
  EXPECT_EQ(count_lines(client_lines(cap.capture()), "save chunk " + id.to_string() + " to local"), 1u);
  local().remove_chunk(id);
}

TEST_F(ChunkTest, IdentityFilesAreReadOncePerClient) {
  // The node's identity goes with every chunk offered to the local manager; it is read
  // with the first one and kept: files gone afterwards change nothing for this client.
  const Bytes first = random_bytes(3000, 21);
  const Bytes second = random_bytes(3100, 22);
  const ChunkId a = holder().put_chunk(first);
  const ChunkId b = holder().put_chunk(second);
  write_identity(root_.path());
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(a, holder().device_id(), sink)).has_value());
  EXPECT_EQ(local().stored_chunk(a), first);
  std::filesystem::remove_all(root_.path() / "etc");
  ASSERT_TRUE(client->block_on(client->get_chunk(b, holder().device_id(), sink)).has_value());
  EXPECT_EQ(local().stored_chunk(b), second);
  local().remove_chunk(a);
  local().remove_chunk(b);
}

TEST_F(ChunkTest, WithoutIdentityNothingIsStoredAndTheCallSucceeds) {
  const Bytes data = random_bytes(2222, 13);
  const ChunkId id = holder().put_chunk(data);
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  const auto before = local().counters();
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(id, holder().device_id(), sink)).has_value());
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(local().counters().set_chunk, before.set_chunk);
  EXPECT_EQ(count_lines(client_lines(cap.capture()), "to local"), 0u);
}

TEST_F(ChunkTest, RefusedLocalStoreIsOnlyAWarning) {
  const Bytes data = random_bytes(4444, 14);
  const ChunkId id = holder().put_chunk(data);
  write_identity(root_.path());
  local().set_fault(nd::Route::SetChunk, nd::Fault::Status500);
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_chunk(id, holder().device_id(), sink)).has_value());
  EXPECT_EQ(sink.bytes(), data);
  EXPECT_EQ(cap.capture().count("save chunk " + id.to_string() + " to local fail. err ", Level::Warn), 1u);
}

// ---- misuse ----

TEST_F(ChunkTest, RetryCountZeroIsRefused) {
  const ChunkId id = holder().put_chunk(random_bytes(10, 15));
  auto cfg = ContentEnv::config(root_.path());
  cfg.retry_count = 0;
  auto client = ContentEnv::client(cfg, holder().device(), holder().device());
  const auto before = holder().counters();
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(holder().counters().get_chunk, before.get_chunk);
}

TEST_F(ChunkTest, BeforeInitIsNotInit) {
  auto client = NamedDataClient::make(ContentEnv::config(root_.path()));
  MemorySink sink;
  auto r = client->block_on(client->get_chunk(ChunkId(), holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::NotInit);
  auto f = client->block_on(client->get_chunks({ChunkId()}, holder().device_id(), sink));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), ErrorCode::NotInit);
}

// A writer that fails every write.
class FailingSink final : public quil_client::ByteSink {
 public:
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t>) override {
    co_return quil_base::err(quil_base::Error::from_errno(28));  // ENOSPC
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
};

TEST_F(ChunkTest, WriterFailureEndsTheCallWithoutRetry) {
  const ChunkId id = holder().put_chunk(random_bytes(999, 16));
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  const auto before = holder().counters();
  FailingSink sink;
  auto r = client->block_on(client->get_chunk(id, holder().device_id(), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(holder().counters().get_chunk - before.get_chunk, 1u);
}

// ---- the body time limit, on the manual clock ----

TEST_F(ChunkTest, SlowBodyTimesOutAfterTheLimit) {
  const ChunkId id = holder().put_chunk(random_bytes(10000, 17));
  auto cfg = ContentEnv::config(root_.path());
  cfg.conn_strategy = ConnStrategy::TcpOnly;
  cfg.retry_count = 1;
  cfg.timeout = 180s;
  auto client = ContentEnv::client(cfg, holder().device(), holder().device());
  holder().set_fault(nd::Route::GetChunk, nd::FaultSettings{.fault = nd::Fault::StallBody, .stall = 601s});

  quil_base::base::ScopedManualClock clock;
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  auto done = std::async(std::launch::async,
                         [&] { return client->block_on(client->get_chunk(id, holder().device_id(), sink)); });
  // Wait (real time) until the body read has begun, then let 179 s pass: still reading.
  const auto begun = "begin read chunk " + id.to_string();
  (void)quil_testing::eventually([&] { return cap.capture().count(begun) != 0; });
  ASSERT_EQ(cap.capture().count(begun), 1u);
  // The body's 180 s limit waits on the clock.
  ASSERT_TRUE(clock->wait_deadline(180s));
  ASSERT_TRUE(clock->advance_and_wake(179s));
  ASSERT_TRUE(clock->wait_deadline(1s));  // still reading
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(clock->advance_and_wake(2s));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_EQ(cap.capture().count("recv chunk " + id.to_string() + " timeout after 180 secs.", Level::Error), 1u);
  EXPECT_TRUE(sink.bytes().empty());
}

}  // namespace
}  // namespace ndc_test::named_data_client_chunk_test
