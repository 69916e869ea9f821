// Chunk downloaders over fake download contexts on a single-threaded executor: loading
// from the store, queries and their op ids, drains, failed and unreachable sources,
// unusable codings, context changes under a running session, stale answers, and what an
// abandoned or dropped downloader does. The last cases run the chunk manager's pass and
// real stacks over loopback.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <random>
#include <regex>

#include "ndn_support.h"
#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/download.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/download.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "zav_test_util.h"

namespace quil_zav::ndn::chunk {

// Reaches the downloader's state where no public path leads: answers that arrive out of
// turn, and a running session put in place without a channel.
struct ChunkDownloaderTestPeer {
  static std::string decide(ChunkDownloader& d, std::vector<DownloadSource> sources, uint64_t stamp, uint32_t q) {
    std::unique_lock lk(d.mu_);
    ChunkDownloader::SessionPtr cancel;
    return ChunkDownloader::op_string(d.decide_sources(std::move(sources), stamp, q, cancel));
  }
  static std::optional<uint32_t> query(ChunkDownloader& d) {
    std::shared_lock lk(d.mu_);
    auto* s = std::get_if<ChunkDownloader::Downloading>(&d.state_);
    return s ? s->query : std::nullopt;
  }
  static void set_starting(ChunkDownloader& d, uint32_t op) {
    std::unique_lock lk(d.mu_);
    std::get<ChunkDownloader::Downloading>(d.state_).session = ChunkDownloader::Starting{op};
  }
  static void set_query(ChunkDownloader& d, std::optional<uint32_t> q) {
    std::unique_lock lk(d.mu_);
    std::get<ChunkDownloader::Downloading>(d.state_).query = q;
  }
  static void set_session(ChunkDownloader& d, std::shared_ptr<channel::DownloadSession> s) {
    std::unique_lock lk(d.mu_);
    std::get<ChunkDownloader::Downloading>(d.state_).session = std::move(s);
  }
  static std::shared_ptr<channel::DownloadSession> session(ChunkDownloader& d) {
    std::shared_lock lk(d.mu_);
    auto* s = std::get_if<ChunkDownloader::Downloading>(&d.state_);
    if (!s) return nullptr;
    auto* p = std::get_if<std::shared_ptr<channel::DownloadSession>>(&s->session);
    return p ? *p : nullptr;
  }
};

}  // namespace quil_zav::ndn::chunk

namespace ndn_chunk_downloader_test {
namespace {

using namespace quil_zav::ndn;
using namespace quil_zav::ndn::channel;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_zav::TempSeq;
using quil_zav::ndn::chunk::ChunkDownloader;
using quil_zav::ndn::chunk::ChunkDownloaderTestPeer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPiece = chunk::cache::kPieceSize;

Bytes pattern(size_t n, uint32_t seed = 5) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

DownloadSource source_of(std::string_view label, ChunkCodingDesc desc = ChunkCodingDesc::stream()) {
  return DownloadSource{zav_test::shared_device(label), std::move(desc)};
}

// A context with a fixed, changeable list: answers through the filter (or not, for a
// context that offers what it should not), records every call.
struct FakeContext final : DownloadContext {
  std::shared_ptr<DownloadContext> clone_as_context() override { return nullptr; }
  std::string referer() const override { return "ref"; }
  asio::awaitable<uint64_t> update_at() override {
    std::lock_guard lk(mu);
    ++stamp_reads;
    co_return stamp;
  }
  asio::awaitable<std::pair<std::vector<DownloadSource>, uint64_t>> sources_of(DownloadSourceFilter filter,
                                                                                size_t limit) override {
    std::lock_guard lk(mu);
    queries.push_back(filter);
    std::vector<DownloadSource> out;
    for (const auto& s : sources) {
      if (out.size() >= std::max<size_t>(limit, 1)) break;
      if (!apply_filter || filter.check(s)) out.push_back(s);
    }
    co_return std::make_pair(out, stamp);
  }
  void on_new_session(const std::shared_ptr<ContentDownloadTask>&, const std::shared_ptr<DownloadSession>& s,
                      uint64_t at) override {
    std::lock_guard lk(mu);
    sessions.push_back({s, at});
  }
  void on_drain(const std::shared_ptr<ContentDownloadTask>&, uint64_t at) override {
    std::lock_guard lk(mu);
    drains.push_back(at);
  }
  size_t session_count() {
    std::lock_guard lk(mu);
    return sessions.size();
  }
  std::shared_ptr<DownloadSession> session_at(size_t i) {
    std::lock_guard lk(mu);
    return sessions.at(i).first;
  }

  // Stacks call in from their own threads.
  std::mutex mu;
  uint64_t stamp = 1;
  int stamp_reads = 0;
  bool apply_filter = true;
  std::vector<DownloadSource> sources;
  std::vector<DownloadSourceFilter> queries;
  std::vector<std::pair<std::shared_ptr<DownloadSession>, uint64_t>> sessions;
  std::vector<uint64_t> drains;
};

struct FakeTask final : ContentDownloadTask {
  explicit FakeTask(std::shared_ptr<DownloadContext> c) : ctx(std::move(c)) {}
  TaskState state() const override { return TaskState::running(); }
  TaskControlState control_state() const override { return TaskControlState::Normal; }
  quil_base::Result<TaskControlState> cancel() override { return TaskControlState::Canceled; }
  quil_base::Result<TaskControlState> cancel_by_error(quil_base::Error) override { return TaskControlState::Canceled; }
  uint32_t cur_speed() const override { return 0; }
  uint32_t average_speed() const override { return 0; }
  uint64_t transferred() const override { return 0; }
  asio::awaitable<quil_base::Error> wait_canceled() override {
    co_return quil_base::Error(ErrorCode::UserCanceled, "");
  }
  void on_attached(std::string) override {}
  uint32_t calc_speed(uint64_t) override { return 0; }
  std::string to_string() const override { return "FakeTask"; }
  std::optional<std::string> group_path() const override { return "/grp"; }
  std::shared_ptr<DownloadContext> context() const override { return ctx; }
  void mark_finished() override {}
  std::shared_ptr<DownloadContext> ctx;
};

// What a session sends, for sessions put in place by hand.
class RecordingLink final : public ChannelLink {
 public:
  const ChannelConfig& config() const override { return config_; }
  const DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:test, remote:test}"; }
  void interest(const Interest&) override {}
  void resp_interest(const RespInterest&) override {}
  void send_piece_control(const PieceControl& c) override { controls.push_back(c); }
  TempSeq gen_seq() override { return TempSeq(++seq_); }
  std::vector<PieceControl> controls;

 private:
  ChannelConfig config_{};
  DeviceId remote_ = zav_test::device_id("src-a");
  uint32_t seq_ = 0;
};

// Op ids named in the downloader's log lines, in order ("op_id=N").
std::vector<uint32_t> op_ids(const quil_base::log::CaptureSink& cap, std::string_view line) {
  std::vector<uint32_t> out;
  const std::regex re("op_id=([0-9]+)");
  for (const auto& e : cap.entries()) {
    if (e.message.find(line) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(e.message, m, re)) out.push_back(static_cast<uint32_t>(std::stoul(m[1].str())));
  }
  return out;
}

class ChunkDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = pattern(3 * kPiece + 10);
    chunk_ = ChunkId::calculate(data_).value();
    ctx_->sources = {source_of("src-a"), source_of("src-b")};
  }
  // A downloader's end wakes its finish task; let that task run down.
  void TearDown() override { drain(); }
  std::shared_ptr<ChunkDownloader> make(bool in_store = false) {
    if (in_store) mem_->add_now(chunk_, std::make_shared<const Bytes>(data_));
    cache_ = chunk::cache::ChunkCache::create(io_.get_executor(), store_, raws_, chunk_);
    auto d = ChunkDownloader::create(io_.get_executor(), {}, cache_, task_);
    drain();
    return d;
  }
  uint32_t schedule(ChunkDownloader& d) {
    auto f = asio::co_spawn(io_, d.on_schedule(0), asio::use_future);
    drain();
    return f.get();
  }
  void drain() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  // Every piece of the chunk stored in its cache, as a decoder would.
  void fill_cache() {
    auto stream = cache_->stream();
    for (uint32_t i = 0; i < stream->piece_count(); ++i) {
      const auto [s, e] = chunk::cache::piece_bytes(i, kPiece, data_.size());
      auto r = stream->push_piece_data(PieceDesc::range(i, static_cast<uint16_t>(kPiece)),
                                       std::span<const uint8_t>(data_).subspan(s, e - s));
      ASSERT_TRUE(r.has_value());
    }
    drain();
  }
  std::shared_ptr<DownloadSession> running_session(const std::shared_ptr<RecordingLink>& link,
                                                   std::string_view label = "src-a") {
    SessionSource src{zav_test::device_id(label), ChunkCodingDesc::stream().fill(chunk_).value()};
    auto s = DownloadSession::create(chunk_, TempSeq(3), link, src, cache_->stream(), std::nullopt, std::nullopt, 0);
    s->start(0);
    return s;
  }

  asio::io_context io_;
  std::shared_ptr<chunk::MemChunkStore> mem_ = chunk::MemChunkStore::create();
  std::shared_ptr<chunk::ChunkReader> store_ = chunk::EmptyChunkWrapper::create(mem_);
  std::shared_ptr<chunk::cache::raw_cache::RawCacheManager> raws_ = chunk::cache::raw_cache::RawCacheManager::create({});
  std::shared_ptr<FakeContext> ctx_ = std::make_shared<FakeContext>();
  std::shared_ptr<FakeTask> task_ = std::make_shared<FakeTask>(ctx_);
  std::shared_ptr<chunk::cache::ChunkCache> cache_;
  Bytes data_;
  ChunkId chunk_;
};

TEST_F(ChunkDownloaderTest, ChunkInTheStoreFinishesWithoutAnyQuery) {
  ScopedCapture cap;
  auto d = make(/*in_store=*/true);
  EXPECT_TRUE(d->is_finished());
  const std::string me = d->to_string();
  EXPECT_EQ(me, "ChunkDownloader{chunk:" + chunk_.to_string() + "}");
  EXPECT_EQ(cap.capture().count(me + " begin load cache", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count(me + " finished for cache exists", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("enter downloading"), 0u);
  EXPECT_TRUE(ctx_->queries.empty());
  EXPECT_EQ(schedule(*d), 0u);
  EXPECT_TRUE(ctx_->queries.empty());
}

TEST_F(ChunkDownloaderTest, NoSourceDrainsAndWaitsForTheContextToChange) {
  ctx_->sources.clear();
  ctx_->stamp = 4;
  ScopedCapture cap;
  auto d = make();
  ASSERT_EQ(ctx_->queries.size(), 1u);
  const DownloadSourceFilter& f = ctx_->queries[0];
  EXPECT_EQ(f.exclude_target, std::vector<DeviceId>{});
  EXPECT_FALSE(f.include_target);
  // Any stream cutting, in the filled form the covers-check takes.
  EXPECT_EQ(f.include_codec, std::vector<ChunkCodingDesc>{ChunkCodingDesc::stream().fill(chunk_).value()});
  EXPECT_TRUE(f.check(source_of("src-a")));
  EXPECT_TRUE(f.check(source_of("src-a", ChunkCodingDesc::stream().fill(chunk_).value())));
  EXPECT_FALSE(f.check(source_of("src-a", ChunkCodingDesc::raptor())));
  EXPECT_EQ(ctx_->drains, std::vector<uint64_t>{4});
  EXPECT_EQ(cap.capture().count("next_op=TrigerDrain(4)"), 1u);

  // The same stamp: nothing; a new one: a new query, which drains again.
  schedule(*d);
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 1u);
  ctx_->stamp = 5;
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 2u);
  EXPECT_EQ(ctx_->drains, (std::vector<uint64_t>{4, 5}));
  EXPECT_FALSE(d->is_finished());

  // Op ids: each issue is one more than the last.
  const auto ids = op_ids(cap.capture(), "return sources from context");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_GE(ids[0], 2u);
  EXPECT_LE(ids[0], 2147483647u);
}

TEST_F(ChunkDownloaderTest, UnreachableSourceIsExcludedAndTheNextOneTried) {
  // Without a stack every start yields a session made Canceled; the next pass excludes its
  // target and starts the second source.
  ScopedCapture cap;
  auto d = make();
  ASSERT_EQ(ctx_->sessions.size(), 1u);
  auto first = ctx_->sessions[0].first;
  EXPECT_TRUE(first->state().is_canceled());
  EXPECT_EQ(first->source().target, zav_test::device_id("src-a"));
  EXPECT_EQ(first->source().codec_desc, ChunkCodingDesc::stream().fill(chunk_).value());
  EXPECT_EQ(ctx_->sessions[0].second, 1u);

  schedule(*d);
  ASSERT_EQ(ctx_->queries.size(), 2u);
  EXPECT_EQ(ctx_->queries[1].exclude_target, std::vector<DeviceId>{zav_test::device_id("src-a")});
  ASSERT_EQ(ctx_->sessions.size(), 2u);
  EXPECT_EQ(ctx_->sessions[1].first->source().target, zav_test::device_id("src-b"));

  // Both failed: the third query excludes both, finds nothing and drains.
  schedule(*d);
  ASSERT_EQ(ctx_->queries.size(), 3u);
  EXPECT_EQ(ctx_->queries[2].exclude_target,
            (std::vector<DeviceId>{zav_test::device_id("src-b"), zav_test::device_id("src-a")}));
  EXPECT_EQ(ctx_->drains.size(), 1u);

  // Op ids run on by one: query, start, query, start, query.
  const auto queried = op_ids(cap.capture(), "return sources from context");
  const auto started = op_ids(cap.capture(), "will start session, op_id=");
  ASSERT_EQ(queried.size(), 3u);
  ASSERT_GE(started.size(), 2u);
  const uint32_t q = queried[0];
  EXPECT_EQ(started[0], q + 1);
  EXPECT_EQ(queried[1], q + 2);
  EXPECT_EQ(queried[2], q + 4);
}

// Two sources and a running session with the first that its remote cancels: the next
// pass files it among the canceled, queries with its target excluded and starts the
// second source.
TEST_F(ChunkDownloaderTest, SessionCanceledByTheRemoteMovesOnToTheNextSource) {
  ctx_->sources.clear();
  auto d = make();
  ASSERT_EQ(ctx_->drains.size(), 1u);
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link, "src-a");
  ChunkDownloaderTestPeer::set_session(*d, s);
  ctx_->sources = {source_of("src-a"), source_of("src-b")};
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 1u) << "a running session and an unchanged context: no query";

  ASSERT_TRUE(s->on_resp_interest(RespInterest{TempSeq(3), chunk_, ErrorCode::NotFound, {}, {}, {}}, 1).has_value());
  ASSERT_TRUE(s->state().is_canceled());
  schedule(*d);
  ASSERT_EQ(ctx_->queries.size(), 2u);
  EXPECT_EQ(ctx_->queries[1].exclude_target, std::vector<DeviceId>{zav_test::device_id("src-a")});
  EXPECT_FALSE(ctx_->queries[1].include_target);
  ASSERT_EQ(ctx_->sessions.size(), 1u);
  EXPECT_EQ(ctx_->sessions[0].first->source().target, zav_test::device_id("src-b"));
  EXPECT_TRUE(link->controls.empty()) << "a session the remote ended sends no Cancel";
}

TEST_F(ChunkDownloaderTest, RaptorSourceIsSetAsideAndItsTargetExcluded) {
  // A context that offers what no filter asked for: a Raptor cutting, which has no
  // decoder. It counts as a refused session: the next pass excludes it.
  ctx_->apply_filter = false;
  ctx_->sources = {source_of("src-r", ChunkCodingDesc::raptor(0, 4, 1416))};
  ScopedCapture cap;
  auto d = make();
  EXPECT_EQ(cap.capture().count("drop source of unsupported coding"), 1u);
  EXPECT_TRUE(ctx_->sessions.empty());
  ctx_->sources = {source_of("src-a")};
  schedule(*d);
  ASSERT_EQ(ctx_->queries.size(), 2u);
  EXPECT_EQ(ctx_->queries[1].exclude_target, std::vector<DeviceId>{zav_test::device_id("src-r")});
  ASSERT_EQ(ctx_->sessions.size(), 1u);
  EXPECT_EQ(ctx_->sessions[0].first->source().target, zav_test::device_id("src-a"));
}

TEST_F(ChunkDownloaderTest, AnswersOutOfTurnAreIgnored) {
  ctx_->sources.clear();
  auto d = make();
  ScopedCapture cap;
  // No query in flight, or another one: ignored, nothing changes.
  EXPECT_EQ(ChunkDownloaderTestPeer::decide(*d, {source_of("src-a")}, 9, 12345), "None");
  ChunkDownloaderTestPeer::set_query(*d, 77);
  EXPECT_EQ(ChunkDownloaderTestPeer::decide(*d, {source_of("src-a")}, 9, 76), "None");
  EXPECT_EQ(ChunkDownloaderTestPeer::query(*d), 77u);
  EXPECT_EQ(cap.capture().count("ignore queried sources for another query posted, op_id=76"), 1u);
  // The right id while a session is starting: ignored with its own line; the query is
  // answered all the same.
  ChunkDownloaderTestPeer::set_starting(*d, 78);
  EXPECT_EQ(ChunkDownloaderTestPeer::decide(*d, {source_of("src-a")}, 9, 77), "None");
  EXPECT_FALSE(ChunkDownloaderTestPeer::query(*d));
  EXPECT_EQ(cap.capture().count("ignore queried sources for another session starting, op_id=77"), 1u);
  EXPECT_TRUE(ctx_->sessions.empty());
}

TEST_F(ChunkDownloaderTest, ContextChangeUnderARunningSessionChecksItsSource) {
  ctx_->sources.clear();
  auto d = make();
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link);
  ChunkDownloaderTestPeer::set_session(*d, s);
  ctx_->sources = {source_of("src-a")};

  // Unchanged stamp: no query.
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 1u);
  // Changed, and the source is still offered: the check query, nothing else.
  ctx_->stamp = 2;
  schedule(*d);
  ASSERT_EQ(ctx_->queries.size(), 2u);
  const auto& check = ctx_->queries[1];
  EXPECT_EQ(check.include_target, std::vector<DeviceId>{zav_test::device_id("src-a")});
  EXPECT_EQ(check.include_codec, std::vector<ChunkCodingDesc>{s->source().codec_desc});
  EXPECT_TRUE(s->state().is_downloading());
  EXPECT_EQ(ChunkDownloaderTestPeer::session(*d), s);
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 2u);

  // Changed and no longer offered: the session is canceled and a fresh query follows.
  ctx_->sources = {source_of("src-b")};
  ctx_->stamp = 3;
  ScopedCapture cap;
  schedule(*d);
  auto st = s->state();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::Interrupted);
  EXPECT_EQ(st.error->msg(), "user canceled");
  ASSERT_EQ(link->controls.size(), 1u);
  EXPECT_EQ(link->controls[0].command, PieceControlCommand::Cancel);
  EXPECT_EQ(cap.capture().count("cancel current session for context updated"), 1u);
  ASSERT_EQ(ctx_->queries.size(), 4u);
  EXPECT_EQ(ctx_->queries[3].exclude_target, std::vector<DeviceId>{zav_test::device_id("src-a")});
  ASSERT_EQ(ctx_->sessions.size(), 1u);
  EXPECT_EQ(ctx_->sessions[0].first->source().target, zav_test::device_id("src-b"));
}

TEST_F(ChunkDownloaderTest, ChunkCompletedByAnyoneFinishesWithoutCanceling) {
  ctx_->sources.clear();
  auto d = make();
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link);
  ChunkDownloaderTestPeer::set_session(*d, s);
  fill_cache();
  EXPECT_TRUE(d->is_finished());
  EXPECT_TRUE(s->state().is_downloading());
  EXPECT_TRUE(link->controls.empty());
  EXPECT_EQ(d->cur_speed(), 0u);
  const size_t queries = ctx_->queries.size();
  ctx_->stamp = 8;
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), queries);
}

TEST_F(ChunkDownloaderTest, DownloaderOutlivingItsTaskStopsAtItsNextPassAndReleasesTheCache) {
  ctx_->sources.clear();
  auto d = make();
  ASSERT_EQ(ctx_->drains.size(), 1u);
  std::weak_ptr<chunk::cache::ChunkCache> cache = cache_;
  cache_.reset();
  task_.reset();
  ctx_->stamp = 2;  // even a changed context starts nothing
  ScopedCapture cap;
  schedule(*d);
  EXPECT_TRUE(d->is_stopped());
  EXPECT_FALSE(d->is_finished());
  EXPECT_EQ(cap.capture().count("stopped for task released", Level::Info), 1u);
  EXPECT_EQ(ctx_->queries.size(), 1u);
  schedule(*d);
  EXPECT_EQ(ctx_->queries.size(), 1u);
  d.reset();
  drain();
  EXPECT_TRUE(cache.expired());
}

TEST_F(ChunkDownloaderTest, DownloaderOutlivingItsTaskLetsItsSessionFinish) {
  ctx_->sources.clear();
  auto d = make();
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link);
  ChunkDownloaderTestPeer::set_session(*d, s);
  task_.reset();
  ctx_->stamp = 2;
  schedule(*d);
  EXPECT_FALSE(d->is_stopped());
  EXPECT_EQ(ctx_->queries.size(), 1u);  // no check query for a task that is gone
  fill_cache();
  EXPECT_TRUE(d->is_finished());
  d.reset();
  EXPECT_TRUE(s->state().is_downloading());
  EXPECT_TRUE(link->controls.empty());
}

TEST_F(ChunkDownloaderTest, DownloaderOutlivingItsTaskStopsAtItsFirstFailedSession) {
  ctx_->sources.clear();
  auto d = make();
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link);
  ChunkDownloaderTestPeer::set_session(*d, s);
  task_.reset();
  ctx_->sources = {source_of("src-b")};
  ctx_->stamp = 2;
  (void)s->on_resp_interest(RespInterest{TempSeq(3), chunk_, ErrorCode::NotFound, {}, {}, {}}, 1);
  schedule(*d);
  EXPECT_TRUE(d->is_stopped());
  EXPECT_EQ(ctx_->queries.size(), 1u);
  EXPECT_TRUE(ctx_->sessions.empty());
}

TEST_F(ChunkDownloaderTest, LastHandleWithARunningSessionCancelsIt) {
  ctx_->sources.clear();
  auto d = make();
  auto link = std::make_shared<RecordingLink>();
  auto s = running_session(link);
  ChunkDownloaderTestPeer::set_session(*d, s);
  std::weak_ptr<chunk::cache::ChunkCache> cache = cache_;
  cache_.reset();
  s.reset();
  auto held = ChunkDownloaderTestPeer::session(*d);
  ScopedCapture cap;
  d.reset();
  drain();
  auto st = held->state();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::UserCanceled);
  EXPECT_EQ(st.error->msg(), "user canceled");
  ASSERT_EQ(link->controls.size(), 1u);
  EXPECT_EQ(link->controls[0].command, PieceControlCommand::Cancel);
  EXPECT_EQ(cap.capture().count("canceled for drop", Level::Info), 1u);
  // The session keeps the stream cache; the chunk cache and the finish task are gone.
  EXPECT_TRUE(cache.expired());
}

TEST_F(ChunkDownloaderTest, ManagerMakesDownloadersOverItsCachesAndPassesOnlyLiveOnes) {
  ctx_->sources.clear();
  auto manager = chunk::ChunkManager::create(io_.get_executor(), {}, mem_);
  ScopedCapture cap;
  EXPECT_EQ(manager->cache_of(chunk_), nullptr);
  EXPECT_EQ(manager->statistic().rfind("ChunkCacheCount: 0,", 0), 0u);  // looking makes none
  auto held = manager->create_cache(chunk_);
  EXPECT_EQ(manager->cache_of(chunk_), held);
  auto d = manager->create_downloader(chunk_, task_);
  drain();
  EXPECT_EQ(d->cache(), held);
  EXPECT_EQ(cap.capture().count(manager->to_string() + " create new downloader " + d->to_string(), Level::Info), 1u);

  const Bytes other_data = pattern(100, 9);
  const ChunkId other = ChunkId::calculate(other_data).value();
  auto ctx2 = std::make_shared<FakeContext>();
  auto task2 = std::make_shared<FakeTask>(ctx2);
  auto d2 = manager->create_downloader(other, task2);
  drain();
  const int reads1 = ctx_->stamp_reads, reads2 = ctx2->stamp_reads;

  manager->on_schedule(1);
  drain();
  EXPECT_EQ(ctx_->stamp_reads, reads1 + 1);
  EXPECT_EQ(ctx2->stamp_reads, reads2 + 1);

  // The dropped one gets no further pass; its cache entry goes with the next pass.
  d2.reset();
  drain();
  manager->on_schedule(2);
  drain();
  EXPECT_EQ(ctx_->stamp_reads, reads1 + 2);
  EXPECT_EQ(ctx2->stamp_reads, reads2 + 1);
  manager->on_schedule(3);
  EXPECT_EQ(manager->statistic().rfind("ChunkCacheCount: 1,", 0), 0u) << manager->statistic();
}

TEST(ChunkDownloaderStacks, SourceWithoutAChannelIsExcludedAndTheNextOneDelivers) {
  // A's first source is A itself: no channel can be made to it, so its session is made
  // Canceled; the next pass excludes it and B delivers the chunk over UDP.
  ndn_test::NdnOptions opts;
  opts.start_timer = true;
  auto a = ndn_test::NdnNode::open("dl-a", opts);
  auto b = ndn_test::NdnNode::open("dl-b", opts);
  ASSERT_TRUE(a.ndn && b.ndn);
  const Bytes data = ndn_test::pattern_bytes(3000, 3);
  const ChunkId id = ndn_test::add_chunk(b, data);
  auto link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
  ASSERT_TRUE(link);

  auto ctx = std::make_shared<FakeContext>();
  ctx->sources = {DownloadSource{a.stack->shared_device(), ChunkCodingDesc::stream()},
                  DownloadSource{b.stack->shared_device(), ChunkCodingDesc::stream()}};
  auto task = std::make_shared<FakeTask>(ctx);
  auto d = a.ndn->chunk_manager()->create_downloader(id, task);
  ASSERT_TRUE(d);
  ASSERT_TRUE(tunnel_test::eventually([&] { return ctx->session_count() >= 1; }));
  auto first = ctx->session_at(0);
  auto st = first->state();
  ASSERT_TRUE(st.is_canceled());
  EXPECT_EQ(st.error->code(), ErrorCode::InvalidInput);
  EXPECT_EQ(first->session_id(), TempSeq(0));

  ASSERT_TRUE(tunnel_test::eventually([&] { return d->is_finished(); }, std::chrono::milliseconds(10000)));
  ASSERT_EQ(ctx->session_count(), 2u);
  auto second = ctx->session_at(1);
  EXPECT_EQ(second->source().target, b.id());
  EXPECT_TRUE(tunnel_test::eventually([&] { return second->state().is_finished(); }));
  {
    std::lock_guard lk(ctx->mu);
    ASSERT_GE(ctx->queries.size(), 2u);
    EXPECT_EQ(ctx->queries[1].exclude_target, std::vector<DeviceId>{a.id()});
  }
  // What A holds hashes to the chunk's id.
  auto range = d->cache()->exists(0, data.size());
  ASSERT_TRUE(range);
  Bytes got(data.size());
  size_t at = 0;
  for (uint32_t i = 0; at < got.size(); ++i) {
    auto n = d->cache()->stream()->sync_try_read(PieceDesc::range(i, static_cast<uint16_t>(kPiece)), 0,
                                                 std::span<uint8_t>(got).subspan(at));
    ASSERT_TRUE(n && *n > 0);
    at += *n;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(ChunkId::calculate(got).value(), id);
  d.reset();
}

}  // namespace

}  // namespace ndn_chunk_downloader_test
