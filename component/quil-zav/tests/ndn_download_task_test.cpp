// Download tasks: the chunk task and its reader, the chunk list task and its reader, the
// cancel flag they share. Readers read out of real chunk caches, fed from a local store or
// by pieces that an encoder cuts from a loaded copy; the tasks run over a real NDN stack.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/chunk_list.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/download/chunk.h"
#include "quil_zav/ndn/download/chunk_list.h"
#include "quil_zav/ndn/download/common.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/source.h"
#include "quil_zav/ndn/stack.h"
#include "clock_support.h"
#include "ndn_support.h"
#include "quil_base/async/timer.h"

namespace ndn_download_task_test {

namespace {

using namespace std::chrono_literals;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_base::objects::ChunkId;
using quil_zav::ndn::ContentDownloadTask;
using quil_zav::ndn::DownloadContext;
using quil_zav::ndn::DownloadGroup;
using quil_zav::ndn::DownloadSource;
using quil_zav::ndn::DownloadSourceFilter;
using quil_zav::ndn::TaskControlState;
using quil_zav::ndn::TaskState;
using quil_zav::ndn::chunk::ChunkListDesc;
using quil_zav::ndn::chunk::EmptyChunkWrapper;
using quil_zav::ndn::chunk::MemChunkStore;
using quil_zav::ndn::chunk::cache::ChunkCache;
using quil_zav::ndn::chunk::cache::kPieceSize;
using quil_zav::ndn::chunk::cache::PieceData;
using quil_zav::ndn::chunk::cache::StreamDecoder;
using quil_zav::ndn::chunk::cache::StreamEncoder;
using quil_zav::ndn::download::CancelState;
using quil_zav::ndn::download::ChunkListTask;
using quil_zav::ndn::download::ChunkListTaskReader;
using quil_zav::ndn::download::ChunkTask;
using quil_zav::ndn::download::DownloadTaskReader;
using quil_zav::ndn::channel::ChunkCodingDesc;
using raw_cache_manager = quil_zav::ndn::chunk::cache::raw_cache::RawCacheManager;
using Bytes = std::vector<uint8_t>;
using ndn_test::pattern_bytes;

// The id is computed from the content alone, so equal bytes always give the same id. That lets a
// test hold data in one place and ask for it by id in another, and id_of({}) names the empty
// chunk.
ChunkId id_of(const Bytes& b) { return ChunkId::calculate(b).value(); }

std::string run_cmd(const std::string& cmd) { return quil_testing::trimmed_output(cmd); }

// The pieces of `data` as a remote would send them: an encoder over a cache loaded whole
// from a store of its own.
std::vector<PieceData> pieces_of(const Bytes& data) {
  // A private io_context and store keep this loaded copy apart from the cache under test. Nothing
  // of the source reaches the test but the pieces returned.
  asio::io_context io;
  auto mem = MemChunkStore::create();
  const ChunkId id = id_of(data);
  // The bytes go into the store before the cache is created, because the cache looks them up there
  // when its load runs.
  mem->add_now(id, std::make_shared<const Bytes>(data));
  auto src = ChunkCache::create(io.get_executor(), EmptyChunkWrapper::create(mem), raw_cache_manager::create({}), id);
  // The load runs on the executor, so it has to finish before the stream is used below. run()
  // returns once no work is left.
  io.run();
  const uint32_t count = src->stream()->piece_count();
  auto enc = StreamEncoder::create(src->stream(), ChunkCodingDesc::stream(0, count, kPieceSize)).value();
  std::vector<PieceData> out;
  Bytes buf(quil_zav::ndn::channel::kPackageBufferLen);
  for (;;) {
    auto n = enc->next_piece(quil_zav::TempSeq(7), buf);
    EXPECT_TRUE(n.has_value());
    // A length of 0 is the encoder's end mark. The test for it must stay ahead of the decode,
    // where *n - 1 would wrap around for 0.
    if (!n || *n == 0) break;
    // The encoder writes one byte ahead of what PieceData::decode expects. A result of n bytes is
    // therefore decoded from index 1 with length n - 1.
    auto p = PieceData::decode(std::span<const uint8_t>(buf).subspan(1, *n - 1));
    EXPECT_TRUE(p.has_value());
    if (!p) break;
    out.push_back(std::move(*p));
  }
  // The loop also stops on an error, so the count is compared with the stream's own. A short list
  // would otherwise show up later as a reader that waits for ever.
  EXPECT_EQ(out.size(), count);
  return out;
}

// Pushes `pieces` through a decoder into `cache`.
void feed(const std::shared_ptr<ChunkCache>& cache, const std::vector<PieceData>& pieces) {
  // Each call makes a new decoder, while the progress lives in the cache's stream. A test can
  // therefore feed four pieces in one call and the fifth in another, and the chunk still
  // completes.
  const uint32_t count = cache->stream()->piece_count();
  auto dec = StreamDecoder::create(cache->chunk(), ChunkCodingDesc::stream(0, count, kPieceSize), cache->stream()).value();
  // ASSERT_TRUE leaves only this function, not the calling test. Each push has to succeed, so a
  // test that expects a refused piece drives a StreamDecoder itself.
  for (const auto& p : pieces) ASSERT_TRUE(dec->push_piece_data(p).has_value());
}

// An Error is not default-constructible, which the spawn's future needs.
asio::awaitable<std::optional<Error>> opt(asio::awaitable<Error> a) {
  Error e = co_await std::move(a);
  co_return e;
}

// A context that offers no source: nothing downloads unless the test brings the pieces.
class NoSources final : public DownloadContext, public std::enable_shared_from_this<NoSources> {
 public:
  // shared_from_this() needs an object already owned by a shared_ptr, so the tests create this
  // context with make_shared only.
  std::shared_ptr<DownloadContext> clone_as_context() override { return shared_from_this(); }
  std::string referer() const override { return "test"; }
  asio::awaitable<uint64_t> update_at() override { co_return 1; }
  asio::awaitable<std::pair<std::vector<DownloadSource>, uint64_t>> sources_of(DownloadSourceFilter, size_t) override {
    // An empty source list, with the same 1 that update_at() reports, so the two answers agree and
    // never change during a test.
    co_return std::pair<std::vector<DownloadSource>, uint64_t>{{}, 1};
  }
  void on_new_session(const std::shared_ptr<ContentDownloadTask>&,
                      const std::shared_ptr<quil_zav::ndn::channel::DownloadSession>&, uint64_t) override {}
  // The counter doubles as a signal. Once it is above 0, the downloader has run, asked for sources
  // and got none, so tests wait on it before they feed pieces or cancel. It is atomic because the
  // stack calls in from its own executor while the test thread reads it.
  void on_drain(const std::shared_ptr<ContentDownloadTask>&, uint64_t) override { ++drains; }
  std::atomic<int> drains{0};
};

// A content task that records what its reader's drop did to it.
class RecordingTask final : public ContentDownloadTask {
 public:
  TaskState state() const override {
    std::lock_guard lk(mu_);
    return state_;
  }
  void set_state(TaskState s) {
    std::lock_guard lk(mu_);
    state_ = std::move(s);
  }
  TaskControlState control_state() const override { return TaskControlState::Normal; }
  Result<TaskControlState> cancel() override {
    // Only counts. The state stays as set_state() left it and cancel_ is not fired, so
    // wait_canceled() on this task never completes and the reader's behaviour depends on the state
    // alone.
    ++cancels;
    return TaskControlState::Canceled;
  }
  // Counted together with plain cancels, and the error is dropped. A test can therefore tell that
  // a cancel happened but not which form was used.
  Result<TaskControlState> cancel_by_error(Error) override { return cancel(); }
  uint32_t cur_speed() const override { return 0; }
  uint32_t average_speed() const override { return 0; }
  uint64_t transferred() const override { return 0; }
  asio::awaitable<Error> wait_canceled() override {
    // This is not a coroutine: the waiter is registered when the function is called, not when the
    // result is awaited, so a cancel between the two is not lost. The lock covers the registration
    // only and is released before the awaitable is returned. After a cancel waiter() gives
    // nothing, and such a wait completes at once.
    std::optional<quil_zav::types::Waiter> w;
    {
      std::lock_guard lk(mu_);
      w = cancel_.waiter();
    }
    return quil_zav::ndn::download::wait_cancel_of(std::move(w));
  }
  void on_attached(std::string) override {}
  uint32_t calc_speed(uint64_t) override { return 0; }
  std::string to_string() const override { return "RecordingTask"; }
  std::optional<std::string> group_path() const override { return std::nullopt; }
  std::shared_ptr<DownloadContext> context() const override { return nullptr; }
  void mark_finished() override { ++finishes; }

  std::atomic<int> cancels{0};
  std::atomic<int> finishes{0};

 private:
  mutable std::mutex mu_;
  TaskState state_ = TaskState::running();
  CancelState cancel_;
};

// Chunk caches on a local executor, without a stack.
class NdnTaskReaderTest : public ::testing::Test {
 protected:
  // Runs whatever is ready; an io_context out of work stops, so it is restarted each time.
  // Bounded, so that a read spinning on the executor fails its test instead of hanging it.
  void drain() {
    // Stops after three polls in a row that found nothing. Any handler that runs sets the count
    // back to 0, so work queued by other work is still followed, up to 200000 rounds.
    for (int idle = 0, rounds = 0; idle < 3 && rounds < 200000; ++rounds) {
      io_.restart();
      idle = io_.poll_one() > 0 ? 0 : idle + 1;
    }
  }
  // Whether a spawned operation completed once the ready work ran: the future is set on
  // the spawn's completion executor, a thread of its own, so it is given a moment.
  // `limit` is short where the answer should be "not yet" and long where it should be
  // "done" (a loaded machine may take a while to run that thread).
  template <class T>
  bool done(std::future<T>& f, std::chrono::milliseconds limit = 20ms) {
    // Handlers on io_ run only inside this drain. The wait after it gives the completion thread
    // time to set the future but moves nothing forward on io_, so a read that needs more input
    // stays pending however long the limit is.
    drain();
    return f.wait_for(limit) == std::future_status::ready;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    EXPECT_TRUE(done(f, 5000ms));
    return f.get();
  }
  std::shared_ptr<ChunkCache> cache_of(const Bytes& data, bool in_store) {
    const ChunkId id = id_of(data);
    // With in_store the bytes are put in before the cache is created, so its load finds them and
    // the chunk is readable after the drain. Otherwise the cache starts empty and can be filled
    // only by pieces.
    if (in_store) mem_->add_now(id, std::make_shared<const Bytes>(data));
    auto c = ChunkCache::create(io_.get_executor(), EmptyChunkWrapper::create(mem_), raws_, id);
    drain();
    return c;
  }
  // Reads everything with buffers of `step` bytes; every read but the last is full.
  template <class Reader>
  Bytes read_all(Reader& r, size_t step) {
    Bytes out, buf(step);
    // The guard ends a reader that never reports its end. `step` has to be above 0, since a read
    // into an empty buffer returns 0 and would be taken for the end of the data.
    for (int guard = 0; guard < 100000; ++guard) {
      auto n = run(r.read_some(buf));
      EXPECT_TRUE(n.has_value()) << n.error().to_string();
      if (!n || *n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    return out;
  }

  // Declared first and so destroyed last: the store and the raw cache manager go while the
  // executor still exists.
  asio::io_context io_;
  std::shared_ptr<MemChunkStore> mem_ = MemChunkStore::create();
  std::shared_ptr<raw_cache_manager> raws_ = raw_cache_manager::create({});
};

TEST(NdnCancelState, FirstCancelTakesTheWaitersLaterOnesNobody) {
  // Canceling has two halves: cancel() sets the flag and hands the waiters to the caller, and
  // wake() fires them. The waiters are handed over once, so a second cancel returns an empty set
  // and no waiter can be fired twice.
  CancelState s;
  auto w1 = s.waiter();
  auto w2 = s.waiter();
  ASSERT_TRUE(w1 && w2);
  auto woken = s.cancel();
  EXPECT_TRUE(s.canceled());
  EXPECT_EQ(woken.size(), 2u);
  EXPECT_FALSE(w1->fired()) << "woken only after the owner's lock is gone";
  woken.wake();
  EXPECT_TRUE(w1->fired() && w2->fired());
  EXPECT_FALSE(s.waiter().has_value()) << "a wait after the cancel completes at once";
  EXPECT_TRUE(s.cancel().empty()) << "a second cancel wakes nobody";
}

TEST_F(NdnTaskReaderTest, StoredChunkReadsAtOnceWithAnyBufferSize) {
  const Bytes data = pattern_bytes(3 * kPieceSize + 100, 3);
  auto cache = cache_of(data, true);
  // Buffer sizes around the piece size: each read copies across pieces as far as it can.
  for (size_t step : {size_t{1}, size_t{1000}, size_t{kPieceSize}, size_t{kPieceSize + 1}, size_t{3 * kPieceSize},
                      data.size() + 10}) {
    SCOPED_TRACE(step);
    // Each buffer size gets a new task and reader over the one loaded cache. The reader of the
    // one-byte case is dropped in the middle of the chunk, which must not spoil the cache for the
    // next size.
    auto task = ChunkTask::create({}, cache->chunk(), std::make_shared<NoSources>());
    DownloadTaskReader reader(task, cache);
    if (step != 1) {
      Bytes buf(step);
      // The first read is checked by itself because read_all would hide short reads: it only joins
      // what it gets. With the buffer 10 bytes larger than the chunk, std::min expects exactly
      // data.size() bytes.
      auto first = run(reader.read_some(buf));
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, std::min(step, data.size())) << "a read fills the buffer when the bytes are there";
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*first), data.begin()));
      Bytes rest = read_all(reader, step);
      rest.insert(rest.begin(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*first));
      EXPECT_EQ(rest, data);
    } else {
      // Byte by byte over the first piece boundary only (the whole chunk would be slow).
      Bytes got, one(1);
      // kPieceSize + 3 reads cover the whole first piece and three bytes of the second, so the
      // step from one piece to the next is crossed with a buffer that can never span it.
      for (size_t i = 0; i < kPieceSize + 3; ++i) {
        auto n = run(reader.read_some(one));
        ASSERT_TRUE(n.has_value());
        ASSERT_EQ(*n, 1u);
        got.push_back(one[0]);
      }
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
    Bytes buf(10);
    if (step != 1) {
      EXPECT_EQ(reader.offset(), data.size());
      EXPECT_EQ(run(reader.read_some(buf)).value(), 0u) << "at the end";
    }
    // In the one-byte case most of the chunk is still unread here, so 0 from an empty buffer does
    // not mean the end. Callers that loop until 0 need a buffer with room in it.
    EXPECT_EQ(run(reader.read_some(std::span<uint8_t>())).value(), 0u) << "empty buffer";
  }
}

TEST_F(NdnTaskReaderTest, WaitingReaderWakesWhenTheLastPieceArrives) {
  // Five pieces, the last one 7 bytes short, so the arrival that completes the chunk is also the
  // one of uneven length.
  const Bytes data = pattern_bytes(5 * kPieceSize - 7, 4);
  const auto pieces = pieces_of(data);
  auto cache = cache_of(data, false);
  auto task = ChunkTask::create({}, cache->chunk(), std::make_shared<NoSources>());
  DownloadTaskReader reader(task, cache);
  Bytes buf(2000);
  auto f = asio::co_spawn(io_, reader.read_some(buf), asio::use_future);
  EXPECT_FALSE(done(f)) << "pieces missing: the read waits";

  // The read wants only 2000 bytes from the start, but bytes are handed out only after the hash of
  // the whole chunk has been checked. Four pieces out of five are therefore not enough to end it.
  std::vector<PieceData> most(pieces.begin(), pieces.end() - 1);
  feed(cache, most);
  EXPECT_FALSE(done(f)) << "received but not yet verified";

  feed(cache, {pieces.back()});
  ASSERT_TRUE(done(f, 5000ms));
  auto n = f.get();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2000u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), data.begin()));
  EXPECT_EQ(reader.offset(), 2000u);
  EXPECT_EQ(read_all(reader, 4096), Bytes(data.begin() + 2000, data.end()));
}

TEST_F(NdnTaskReaderTest, CorruptedPiecesAreNeverRead) {
  // One byte under three full pieces still makes three pieces, which is the count given to the
  // decoder below.
  const Bytes data = pattern_bytes(3 * kPieceSize - 1, 9);
  const auto good = pieces_of(data);
  auto bad = good;
  bad[1].data[100] ^= 0x20;
  auto cache = cache_of(data, false);
  auto task = ChunkTask::create({}, cache->chunk(), std::make_shared<NoSources>());
  DownloadTaskReader reader(task, cache);
  Bytes buf(data.size());
  auto f = asio::co_spawn(io_, reader.read_some(buf), asio::use_future);
  EXPECT_FALSE(done(f));

  // feed() asserts that every push succeeds, and here the last one has to fail, so the decoder is
  // driven by hand.
  auto dec = StreamDecoder::create(cache->chunk(), ChunkCodingDesc::stream(0, 3, kPieceSize), cache->stream()).value();
  // The corrupted piece 1 is accepted like the others. A single piece is not checked against the
  // chunk id; only the push that completes the chunk can reveal the damage.
  for (size_t i = 0; i + 1 < bad.size(); ++i) ASSERT_TRUE(dec->push_piece_data(bad[i]).has_value());
  auto last = dec->push_piece_data(bad.back());
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().code(), ErrorCode::InvalidData);
  EXPECT_FALSE(done(f)) << "a chunk whose hash does not match stays unread";
  EXPECT_TRUE(task->state().is_running()) << "and the task does not fail: the pieces come again";

  // The complete set goes in again, not just piece 1. After a mismatch nothing tells which piece
  // was bad, so the stream has to accept all three once more, and the read that has been waiting
  // since the start then ends with the right bytes.
  feed(cache, good);
  ASSERT_TRUE(done(f, 5000ms));
  ASSERT_EQ(f.get().value(), data.size());
  EXPECT_EQ(buf, data);
}

TEST_F(NdnTaskReaderTest, CancelOnPendingTask) {
  const Bytes data = pattern_bytes(3000, 5);
  auto cache = cache_of(data, false);
  // The task has no stack and is never attached, so it is still pending when it is canceled. In
  // that phase the cancel shows only in control_state(), and waits end with UserCanceled.
  // CancelWhileDownloadingFailsTheNextRead covers the other phase, where the state itself fails
  // with Interrupted.
  auto task = ChunkTask::create({}, cache->chunk(), std::make_shared<NoSources>());
  auto w = asio::co_spawn(io_, opt(task->wait_canceled()), asio::use_future);
  DownloadTaskReader reader(task, cache);
  Bytes buf(100);
  auto read = asio::co_spawn(io_, reader.read_some(buf), asio::use_future);
  EXPECT_FALSE(done(w));
  EXPECT_FALSE(done(read));

  EXPECT_EQ(task->cancel().value(), TaskControlState::Canceled);
  EXPECT_EQ(task->control_state(), TaskControlState::Canceled);
  EXPECT_TRUE(task->state().is_running()) << "a pending task that is canceled stays pending";
  ASSERT_TRUE(done(w, 5000ms));
  const std::optional<Error> e = w.get();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code(), ErrorCode::UserCanceled);
  EXPECT_EQ(e->msg(), "");
  // A wait that starts after the cancel finds no waiter to register and must return straight away.
  // Without that, a late caller would hang on an event that has already passed.
  EXPECT_EQ(run(opt(task->wait_canceled()))->code(), ErrorCode::UserCanceled) << "at once once canceled";

  // The waiting read ends instead of waiting again for ever on a cancel that has fired.
  ASSERT_TRUE(done(read, 5000ms));
  auto r = read.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::UserCanceled);
  EXPECT_EQ(r.error().msg(), "");

  EXPECT_EQ(task->cancel().value(), TaskControlState::Canceled) << "second cancel";
  EXPECT_TRUE(task->state().is_running());
  EXPECT_EQ(task->transferred(), 0u);
  EXPECT_EQ(task->calc_speed(1'000'000), 0u);
  EXPECT_EQ(task->cur_speed(), 0u);
}

TEST_F(NdnTaskReaderTest, CanceledPendingTaskStillReadsWhatIsThere) {
  const Bytes data = pattern_bytes(2000, 6);
  auto cache = cache_of(data, true);
  auto task = ChunkTask::create({}, cache->chunk(), std::make_shared<NoSources>());
  // The cancel reaches a reader only where it would have to wait. All 2000 bytes are in the cache
  // here and the task's state holds no error, so the reads go through to the end.
  ASSERT_TRUE(task->cancel().has_value());
  DownloadTaskReader reader(task, cache);
  EXPECT_EQ(read_all(reader, 700), data) << "nothing has failed: the cached bytes are served";
}

TEST_F(NdnTaskReaderTest, FailedTaskFailsEveryReadWithItsCode) {
  const Bytes data = pattern_bytes(2000, 7);
  auto cache = cache_of(data, true);
  // RecordingTask is used because its state can be set at will, without a download that really
  // fails.
  auto task = std::make_shared<RecordingTask>();
  DownloadTaskReader reader(task, cache);
  Bytes buf(100);
  ASSERT_EQ(run(reader.read_some(buf)).value(), 100u);
  for (ErrorCode code : {ErrorCode::Interrupted, ErrorCode::InvalidData, ErrorCode::Timeout}) {
    // Bytes 100 to 1999 are still in the cache, yet the read has to fail: the task's error takes
    // precedence over data that is there. The state is looked at anew in each read, so each code
    // in the list shows up in turn.
    task->set_state(TaskState::failed(Error(code, "some text")));
    auto r = run(reader.read_some(buf));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), code);
    EXPECT_EQ(r.error().msg(), "") << "the code only";
  }
  EXPECT_EQ(reader.offset(), 100u) << "failed reads do not move the offset";
}

TEST_F(NdnTaskReaderTest, DropFinishesAtTheEndAndCancelsBefore) {
  const Bytes data = pattern_bytes(1500, 8);
  auto cache = cache_of(data, true);
  struct Case {
    const char* name;
    size_t read;
    int finishes, cancels;
    const char* line;
  };
  // The drop compares the offset with the chunk length. At 1499 of 1500 it cancels; at 1500 it
  // finishes, although the reader has not yet made the read that returns 0.
  const Case cases[] = {
      {"unread", 0, 0, 1, "drop before finished"},
      {"partly read", 1499, 0, 1, "drop before finished"},
      {"read to the end", 1500, 1, 0, "drop after finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is opened before the reader exists, since the line to be counted is logged in
    // the reader's destructor.
    ScopedCapture cap(Level::Info);
    auto task = std::make_shared<RecordingTask>();
    {
      DownloadTaskReader reader(task, cache);
      if (c.read) {
        Bytes buf(c.read);
        ASSERT_EQ(run(reader.read_some(buf)).value(), c.read);
      }
      // A reader moved away from does nothing when dropped.
      DownloadTaskReader moved(std::move(reader));
      { DownloadTaskReader gone(std::move(moved)); }
      // Only `gone` has been destroyed so far and it has already acted. The two emptied readers go
      // at the end of this scope, and the exact counts after it show that they added nothing.
      EXPECT_EQ(task->finishes + task->cancels, 1);
    }
    EXPECT_EQ(task->finishes, c.finishes);
    EXPECT_EQ(task->cancels, c.cancels);
    EXPECT_EQ(cap.capture().count("DownloadTaskReader{chunk:" + cache->chunk().to_string() + "} " + c.line, Level::Info),
              1u);
  }
}

TEST(NdnChunkTask, EmptyChunkIsFinishedFromCreation) {
  const ChunkId empty = id_of({});
  // With no bytes to fetch the task needs no stack. That is why on_attached() below leaves it
  // finished, while the same call fails a task whose chunk has content.
  auto task = ChunkTask::create({}, empty, std::make_shared<NoSources>());
  EXPECT_TRUE(task->state().is_finished());
  EXPECT_EQ(task->transferred(), 0u);
  EXPECT_EQ(task->to_string(), "ChunkTask{chunk:" + empty.to_string() + "}");
  task->on_attached("/x");
  EXPECT_EQ(task->group_path(), std::optional<std::string>("/x"));
  EXPECT_TRUE(task->state().is_finished()) << "attaching a finished task changes nothing";
  // The control state and the task state are separate answers. cancel() reports Canceled here
  // although the finished state is kept.
  EXPECT_EQ(task->cancel().value(), TaskControlState::Canceled);
  EXPECT_TRUE(task->state().is_finished()) << "final";
}

TEST(NdnChunkTask, NeedsALiveStack) {
  const ChunkId id = id_of(pattern_bytes(10, 1));
  // open() refuses at once when there is no stack, whereas create() succeeds and the same error
  // appears only when the task is attached.
  auto opened = ChunkTask::open({}, id, std::make_shared<NoSources>());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code(), ErrorCode::Interrupted);
  EXPECT_EQ(opened.error().msg(), "user canceled");

  // Filed without a stack to fetch through: failed, not pending for ever.
  auto task = ChunkTask::create({}, id, std::make_shared<NoSources>());
  task->on_attached("/1");
  ASSERT_TRUE(task->state().is_error());
  EXPECT_EQ(task->state().error->code(), ErrorCode::Interrupted);
}

TEST(NdnChunkListTask, EmptyListAndIdleAnswers) {
  // Two entries, but their total length is 0. Being finished depends on the bytes to fetch, not on
  // the number of chunks in the list.
  auto empty = ChunkListTask::create({}, "f", ChunkListDesc::from_chunks({id_of({}), id_of({})}),
                                     std::make_shared<NoSources>());
  EXPECT_TRUE(empty->state().is_finished());
  EXPECT_EQ(empty->transferred(), 0u);
  EXPECT_EQ(empty->to_string(), "ChunkListTask::{name:f}");
  {
    ChunkListTaskReader reader(empty);
    asio::io_context io;
    Bytes buf(10);
    auto f = asio::co_spawn(io, reader.read_some(buf), asio::use_future);
    io.run();
    EXPECT_EQ(f.get().value(), 0u) << "nothing to read";
  }
  EXPECT_TRUE(empty->state().is_finished());

  ScopedCapture cap(Level::Trace);
  auto pending = ChunkListTask::create({}, "g", ChunkListDesc::from_chunks({id_of(pattern_bytes(10, 2))}),
                                       std::make_shared<NoSources>());
  EXPECT_TRUE(pending->state().is_running());
  EXPECT_EQ(pending->calc_speed(5'000'000), 0u);
  EXPECT_EQ(cap.capture().count("calc_speed"), 0u) << "not downloading: nothing logged";
  EXPECT_EQ(pending->cur_speed(), 0u);
  EXPECT_EQ(pending->average_speed(), 0u);
  // Unlike a chunk task, a list task does not fail when it is attached without a stack. Its
  // download is started by the reader, so the lack of a stack shows only in the read below.
  pending->on_attached("/g");
  EXPECT_EQ(pending->group_path(), std::optional<std::string>("/g"));
  EXPECT_FALSE(pending->downloading_index().has_value()) << "filing starts nothing";

  // Without a stack a read cannot start the download.
  asio::io_context io;
  ChunkListTaskReader reader(pending);
  Bytes buf(10);
  auto f = asio::co_spawn(io, reader.read_some(buf), asio::use_future);
  io.run();
  auto r = f.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Interrupted);
}

// ---- over a stack ----

class NdnStackTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { node_ = ndn_test::NdnNode::open("a"); ASSERT_TRUE(node_.ndn); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    // The coroutine runs on the stack's executor, not on the test thread. The test may therefore
    // block on the future, and buffers and readers passed by reference must stay alive and
    // untouched until it is ready.
    return asio::co_spawn(node_.ndn->executor(), std::move(a), asio::use_future);
  }
  template <class T>
  T get(std::future<T>& f, std::chrono::milliseconds limit = clock_test::kEventLimit) {
    if (f.wait_for(limit) != std::future_status::ready) {
      // A hang: end the shard now with a line, instead of blocking in get() for ever.
      ADD_FAILURE() << "the operation did not end within " << limit.count() << " ms";
      std::fprintf(stderr, "%s: hung, ending the run\n",
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::abort();
    }
    return f.get();
  }
  template <class Reader>
  Bytes read_all(Reader& r, size_t step) {
    Bytes out, buf(step);
    for (int guard = 0; guard < 100000; ++guard) {
      auto f = spawn(r.read_some(buf));
      auto n = get(f);
      EXPECT_TRUE(n.has_value()) << n.error().to_string();
      if (!n || *n == 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    return out;
  }
  std::string file(const std::string& name) const {
    // The random tag keeps the files of test processes that share the temporary directory apart.
    return (std::filesystem::temp_directory_path() / ("ndn_task_" + std::to_string(tag_) + "_" + name)).string();
  }
  // For a chunk that a task is downloading, the manager gives the cache which that task's reader
  // waits on. Pieces fed through this handle therefore wake the reader.
  std::shared_ptr<ChunkCache> cache(const ChunkId& id) { return node_.ndn->chunk_manager()->create_cache(id); }

  ndn_test::NdnNode node_;
  std::shared_ptr<NoSources> ctx_ = std::make_shared<NoSources>();
  const uint32_t tag_ = std::random_device{}();
};

TEST_F(NdnStackTaskTest, StoredChunkFinishesOnDropAfterTheLastByte) {
  const Bytes data = pattern_bytes(4000, 11);
  const ChunkId id = ndn_test::add_chunk(node_, data);
  ScopedCapture cap(Level::Info);
  auto opened = ChunkTask::open(node_.ndn, id, ctx_);
  ASSERT_TRUE(opened.has_value());
  auto task = opened->task;
  // The chunk is in the local store already, but being running does not depend on that: the task
  // finishes only through its reader.
  EXPECT_TRUE(task->state().is_running());
  auto path = DownloadGroup::add_task_by_path(*node_.ndn->roots(), "files/one", task);
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(task->group_path(), std::optional<std::string>(*path));
  EXPECT_EQ(read_all(opened->reader, 1000), data);
  EXPECT_TRUE(clock_test::eventually([&] { return cap.capture().count("finished for cache exists") == 1; }));
  EXPECT_TRUE(task->state().is_running()) << "finished only when the reader goes";
  { auto gone = std::move(opened->reader); }
  EXPECT_TRUE(task->state().is_finished());
  // A chunk task reports its full length once finished, even when the bytes came from the local
  // store. A list task does not: ListFromTheLocalStoreWritesTheFile expects 0 for the same
  // situation.
  EXPECT_EQ(task->transferred(), data.size());
  EXPECT_EQ(cap.capture().count("drop after finished"), 1u);
  EXPECT_EQ(cap.capture().count(task->to_string() + " mark finished"), 1u);
}

TEST_F(NdnStackTaskTest, CancelWhileDownloadingFailsTheNextRead) {
  const Bytes data = pattern_bytes(3 * kPieceSize, 12);
  const ChunkId id = id_of(data);
  ScopedCapture cap(Level::Info);
  auto opened = ChunkTask::open(node_.ndn, id, ctx_);
  ASSERT_TRUE(opened.has_value());
  auto task = opened->task;
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*node_.ndn->roots(), "", task).has_value());
  // No source offers it: the downloader tells the context and waits.
  EXPECT_TRUE(clock_test::eventually([&] { return ctx_->drains > 0; }));
  Bytes buf(100);
  auto waiting = spawn(opened->reader.read_some(buf));
  // The read has to be waiting when the cancel comes, so that the cancel is seen to end it. The
  // read made afterwards covers the case of a task that has already failed.
  EXPECT_NE(waiting.wait_for(50ms), std::future_status::ready);

  EXPECT_EQ(task->cancel().value(), TaskControlState::Canceled);
  const TaskState s = task->state();
  ASSERT_TRUE(s.is_error());
  EXPECT_EQ(s.error->code(), ErrorCode::Interrupted);
  EXPECT_EQ(s.error->msg(), "user canceled");
  EXPECT_EQ(cap.capture().count(task->to_string() + " cancel by err"), 1u);
  auto r = get(waiting);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Interrupted);
  auto again = spawn(opened->reader.read_some(buf));
  EXPECT_EQ(get(again).error().code(), ErrorCode::Interrupted);

  EXPECT_EQ(task->cancel().value(), TaskControlState::Canceled);
  // The count is still 1 after two cancels, so the first error is kept and not reported again.
  EXPECT_EQ(cap.capture().count(task->to_string() + " cancel by err"), 1u) << "the second cancel changes nothing";
  EXPECT_EQ(task->transferred(), 0u);
  EXPECT_EQ(task->cur_speed(), 0u);
}

TEST_F(NdnStackTaskTest, PiecesWakeTheReaderOfAFiledTask) {
  const Bytes data = pattern_bytes(4 * kPieceSize + 5, 13);
  const auto pieces = pieces_of(data);
  auto opened = ChunkTask::open(node_.ndn, id_of(data), ctx_);
  ASSERT_TRUE(opened.has_value());
  auto task = opened->task;
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*node_.ndn->roots(), "w", task).has_value());
  // The buffer has 100 bytes more than the chunk, so the read must return the chunk's length and
  // not wait for the buffer to fill.
  Bytes buf(data.size() + 100);
  auto waiting = spawn(opened->reader.read_some(buf));
  // Feed once the downloader has loaded its cache and waits for a source: fed before
  // that, the pieces can meet a cache the downloader has not opened yet.
  ASSERT_TRUE(clock_test::eventually([&] { return ctx_->drains > 0; }));
  EXPECT_NE(waiting.wait_for(0ms), std::future_status::ready);
  feed(opened->reader.cache(), pieces);
  auto n = get(waiting);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  EXPECT_EQ(task->transferred(), data.size()) << "bytes received into the cache";
  { auto gone = std::move(opened->reader); }
  EXPECT_TRUE(task->state().is_finished());
}

TEST_F(NdnStackTaskTest, DroppedEarlyReaderCancelsTheDownload) {
  const Bytes data = pattern_bytes(3000, 14);
  const ChunkId id = ndn_test::add_chunk(node_, data);
  auto opened = ChunkTask::open(node_.ndn, id, ctx_);
  ASSERT_TRUE(opened.has_value());
  auto task = opened->task;
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*node_.ndn->roots(), "e", task).has_value());
  // One byte short of the 3000. The chunk is stored locally and could be served in full, but the
  // drop goes by how far the reader got, so the task is canceled.
  Bytes buf(2999);
  auto f = spawn(opened->reader.read_some(buf));
  ASSERT_EQ(get(f).value(), 2999u);
  { auto gone = std::move(opened->reader); }
  ASSERT_TRUE(task->state().is_error());
  EXPECT_EQ(task->state().error->code(), ErrorCode::Interrupted);
  EXPECT_EQ(task->state().error->msg(), "user canceled");
  EXPECT_EQ(task->control_state(), TaskControlState::Canceled);
}

TEST_F(NdnStackTaskTest, CanceledBeforeFilingDoesNotStart) {
  const Bytes data = pattern_bytes(3000, 15);
  auto task = ChunkTask::create(node_.ndn, id_of(data), ctx_);
  ASSERT_TRUE(task->cancel().has_value());
  // Attached directly instead of through a group, so that nothing but the earlier cancel decides
  // whether a downloader starts.
  task->on_attached("/c");
  EXPECT_TRUE(task->state().is_running());
  // The count is read only after the queued work has run. Checked earlier, 0 would hold even if a
  // downloader were about to start.
  node_.drain();  // what the attach queued has run
  EXPECT_EQ(ctx_->drains, 0) << "no downloader asked for sources";
}

TEST_F(NdnStackTaskTest, ListOfTwoChunksReadInTurn) {
  const Bytes a = pattern_bytes(2 * kPieceSize + 10, 21), b = pattern_bytes(kPieceSize + 3, 22);
  const auto pa = pieces_of(a), pb = pieces_of(b);
  auto list = ChunkListDesc::from_chunks({id_of(a), id_of(b)});
  ScopedCapture cap(Level::Debug);
  // The clock stands still, so the speed below is exact.
  quil_base::base::ScopedManualClock clock;
  // The time base for the speeds, in microseconds. The clock does not move, so the first read
  // starts its interval at exactly t0.
  const uint64_t t0 = quil_base::async::mono_now_us();
  auto task = ChunkListTask::create(node_.ndn, "two", list, ctx_);
  ChunkListTaskReader reader(task);
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*node_.ndn->roots(), "lists/two", task).has_value());
  EXPECT_FALSE(task->downloading_index().has_value());

  // A buffer larger than the first chunk: the read stops at the boundary.
  Bytes buf(a.size() + b.size());
  auto first = spawn(reader.read_some(buf));
  // The pending read has started and waits for the first chunk's bytes.
  ASSERT_TRUE(clock_test::eventually(
      [&] { return cap.capture().count(task->to_string() + " create cache from pending, index=0") == 1; }));
  // The log line comes before the read goes to sleep. Draining lets it get as far as its wait, so
  // the check that it is not ready has a meaning.
  node_.drain();
  EXPECT_NE(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(task->downloading_index(), std::optional<size_t>(0));
  feed(cache(id_of(a)), pa);
  auto n = get(first);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, a.size()) << "a read never crosses a chunk";
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
  EXPECT_EQ(task->transferred(), a.size());

  // The same buffer is used again and filled from its start, which is why b is compared with
  // buf.begin() below.
  auto second = spawn(reader.read_some(buf));
  const std::string switched = task->to_string() + " create new cache, old_index=0, old_chunk=" +
                               id_of(a).to_string() + ", index=1, chunk=" + id_of(b).to_string();
  // The read has moved on to the second chunk and waits for its bytes.
  ASSERT_TRUE(clock_test::eventually([&] { return cap.capture().count(switched) == 1; }));
  node_.drain();
  EXPECT_NE(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(task->downloading_index(), std::optional<size_t>(1));
  EXPECT_EQ(task->transferred(), a.size()) << "the first chunk's bytes stay counted";
  feed(cache(id_of(b)), pb);
  n = get(second);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, b.size());
  EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin()));
  EXPECT_EQ(task->transferred(), a.size() + b.size());
  auto end = spawn(reader.read_some(buf));
  EXPECT_EQ(get(end).value(), 0u);
  // The line is written on a switch from one chunk to the next only. The read at the end of the
  // list returns 0 without making another cache.
  EXPECT_EQ(cap.capture().count(task->to_string() + " create new cache"), 1u) << "once";

  // Speeds: bytes since the last calculation over the time since it.
  EXPECT_EQ(task->calc_speed(t0 + 500'000), 2 * (a.size() + b.size())) << "bytes since the first read over 0.5 s";
  // The interval is 0 here, so there is nothing to divide by, and the earlier result is returned
  // unchanged.
  EXPECT_EQ(task->calc_speed(t0 + 500'000), 2 * (a.size() + b.size())) << "no time passed: the last speed";
  // The interval now starts at the last calculation, not at t0: 1.5 seconds in which no byte
  // arrived.
  EXPECT_EQ(task->calc_speed(t0 + 2'000'000), 0u) << "no new bytes in the interval";
  // One line for each of the three calls, the repeated one included.
  EXPECT_EQ(cap.capture().count(task->to_string() + " calc_speed update cur_speed"), 3u);

  { auto gone = std::move(reader); }
  EXPECT_TRUE(task->state().is_finished());
  EXPECT_EQ(task->transferred(), a.size() + b.size());
  EXPECT_EQ(cap.capture().count(task->to_string() + " drop after finished"), 1u);
}

TEST_F(NdnStackTaskTest, ListReaderDroppedEarlyFailsTheTask) {
  const Bytes a = pattern_bytes(1000, 23), b = pattern_bytes(700, 24);
  ndn_test::add_chunk(node_, a);
  ndn_test::add_chunk(node_, b);
  auto task = ChunkListTask::create(node_.ndn, "early", ChunkListDesc::from_chunks({id_of(a), id_of(b)}), ctx_);
  {
    ChunkListTaskReader reader(task);
    Bytes buf(600);
    // A partial read of the first chunk leaves the task running (the per-call read
    // applies no drop rule).
    auto f = spawn(reader.read_some(buf));
    ASSERT_EQ(get(f).value(), 600u);
    EXPECT_TRUE(task->state().is_running());
    auto g = spawn(reader.read_some(buf));
    // The buffer takes 600 bytes, but only 400 of the first chunk's 1000 are left and a read ends
    // at the boundary. The reader is then at 1000 of 1700 in total, so its drop still counts as
    // early.
    ASSERT_EQ(get(g).value(), 400u);
    EXPECT_TRUE(task->state().is_running());
  }
  ASSERT_TRUE(task->state().is_error());
  EXPECT_EQ(task->state().error->code(), ErrorCode::Interrupted);
  EXPECT_EQ(task->state().error->msg(), "user canceled");
  // This reader starts at offset 1000, the first byte of the second chunk, which is in the local
  // store. It fails all the same because the task has failed.
  ChunkListTaskReader later(task, 1000);
  Bytes buf(10);
  auto f = spawn(later.read_some(buf));
  EXPECT_EQ(get(f).error().code(), ErrorCode::Interrupted) << "every later read fails";
}

TEST_F(NdnStackTaskTest, ListCanceledBeforeTheFirstReadFetchesNothing) {
  const Bytes a = pattern_bytes(1000, 25);
  auto task = ChunkListTask::create(node_.ndn, "c", ChunkListDesc::from_chunks({id_of(a)}), ctx_);
  ASSERT_TRUE(task->cancel().has_value());
  // Canceled while pending, so the state is still running and the read reports UserCanceled.
  // Dropped after reading had begun, as in the test above, a list task fails with Interrupted
  // instead.
  EXPECT_TRUE(task->state().is_running());
  ChunkListTaskReader reader(task);
  Bytes buf(10);
  auto f = spawn(reader.read_some(buf));
  auto r = get(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::UserCanceled);
  // No index was set, so the read gave up before it made a cache for the first chunk.
  EXPECT_FALSE(task->downloading_index().has_value());
}

TEST_F(NdnStackTaskTest, ListRepeatingAChunkCountsItOnce) {
  const Bytes a = pattern_bytes(kPieceSize + 1, 26);
  const auto pa = pieces_of(a);
  auto task = ChunkListTask::create(node_.ndn, "rep", ChunkListDesc::from_chunks({id_of(a), id_of(a)}), ctx_);
  ChunkListTaskReader reader(task);
  Bytes buf(a.size());
  auto first = spawn(reader.read_some(buf));
  // As above: the downloader waits for a source before the pieces go in.
  ASSERT_TRUE(clock_test::eventually([&] { return ctx_->drains > 0; }));
  EXPECT_NE(first.wait_for(0ms), std::future_status::ready);
  feed(cache(id_of(a)), pa);
  ASSERT_EQ(get(first).value(), a.size());
  // Nothing is fed for the second entry. It has the same id, so it is served from the bytes
  // already received.
  auto second = spawn(reader.read_some(buf));
  ASSERT_EQ(get(second).value(), a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin()));
  // The reader has delivered twice a.size() bytes, but the count follows what was received, and
  // the chunk was received once.
  EXPECT_EQ(task->transferred(), a.size()) << "one download of the chunk";
  { auto gone = std::move(reader); }
  EXPECT_TRUE(task->state().is_finished());
  EXPECT_EQ(task->transferred(), a.size());
}

TEST_F(NdnStackTaskTest, ListFromTheLocalStoreWritesTheFile) {
  // The empty part sits between two others on purpose. If reading it gave 0 bytes, the loop in
  // read_all would take that for the end and stop after 1000 bytes.
  std::vector<Bytes> parts = {pattern_bytes(1000, 31), {}, pattern_bytes(500, 32), pattern_bytes(1 << 20, 33)};
  std::vector<ChunkId> ids;
  Bytes whole;
  for (const auto& p : parts) {
    // The empty part is only named by its id and not added to the store, so the list has to pass
    // over it without a lookup that must succeed.
    ids.push_back(p.empty() ? id_of(p) : ndn_test::add_chunk(node_, p));
    whole.insert(whole.end(), p.begin(), p.end());
  }
  const std::string src = file("src"), dst = file("dst");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before cmp and sha256sum open it.
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()),
                                             static_cast<std::streamsize>(whole.size()));
  auto list = ChunkListDesc::from_chunks(ids);
  // 1000 + 0 + 500 + 1,048,576 = 1,050,076 bytes.
  ASSERT_EQ(list->total_len(), whole.size());
  auto task = ChunkListTask::create(node_.ndn, "file", list, ctx_);
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*node_.ndn->roots(), "", task).has_value());
  {
    // The reader and the output file share this scope. Its end closes the file and drops the
    // reader at the last offset, and both have to happen before the checks that follow.
    ChunkListTaskReader reader(task);
    std::ofstream out(dst, std::ios::binary);
    const Bytes got = read_all(reader, 64 * 1024);
    out.write(reinterpret_cast<const char*>(got.data()), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(reader.offset(), whole.size());
  }
  EXPECT_TRUE(task->state().is_finished());
  EXPECT_EQ(task->transferred(), 0u) << "nothing came over the network";
  // cmp prints nothing for equal files, so the echo after && supplies a word to compare. Any
  // difference or failure gives other output.
  EXPECT_EQ(run_cmd("cmp " + src + " " + dst + " && echo same"), "same");
  const std::string a = run_cmd("sha256sum " + src + " | cut -d' ' -f1");
  const std::string b = run_cmd("sha256sum " + dst + " | cut -d' ' -f1");
  // Two commands that failed would both give an empty string and compare equal. Requiring the 64
  // hex digits of a SHA-256 rules that out.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, b);
  std::filesystem::remove(src);
  std::filesystem::remove(dst);
}


// ---- over a link between two stacks ----

enum class Carrier { Udp, Tcp };

class NdnListOverLinkTest : public ::testing::TestWithParam<Carrier> {
 protected:
  void SetUp() override {
    ndn_test::NdnOptions o;
    o.start_timer = true;
    // Port 0 lets the system choose a free port, so the two nodes and other test runs do not
    // compete for one.
    if (GetParam() == Carrier::Tcp) o.stack.endpoints = {"L4tcp127.0.0.1:0"};
    a_ = ndn_test::NdnNode::open("a", o);
    b_ = ndn_test::NdnNode::open("b", o);
    ASSERT_TRUE(a_.ndn && b_.ndn);
    if (GetParam() == Carrier::Udp) {
      udp_ = tunnel_test::bring_up_udp(*a_.stack, *b_.stack);
      ASSERT_TRUE(udp_);
    } else {
      tcp_ = ndn_test::bring_up_tcp(*a_.stack, *b_.stack);
      ASSERT_TRUE(tcp_);
    }
  }
  // The links are declared after the nodes and so destroyed before them, while both stacks still
  // exist. Only the link of the current carrier is set.
  ndn_test::NdnNode a_, b_;
  std::optional<tunnel_test::UdpLink> udp_;
  std::optional<ndn_test::TcpLink> tcp_;
};

// A's list task fetches B's chunks one after the other as the reader reaches them; the
// file written from the reader equals the source, and every byte counts as transferred.
TEST_P(NdnListOverLinkTest, FileFromAPeerEqualsTheSource) {
  std::vector<Bytes> parts = {pattern_bytes(1000, 41), {}, pattern_bytes(500, 42), pattern_bytes(1 << 20, 43)};
  std::vector<ChunkId> ids;
  Bytes whole;
  for (const auto& p : parts) {
    // The chunks go into B's store only, so every byte that A's reader returns has to come over
    // the link.
    ids.push_back(p.empty() ? id_of(p) : ndn_test::add_chunk(b_, p));
    whole.insert(whole.end(), p.begin(), p.end());
  }
  const std::string tag = std::to_string(std::random_device{}());
  const auto dir = std::filesystem::temp_directory_path();
  const std::string src = (dir / ("ndn_list_src_" + tag)).string(), dst = (dir / ("ndn_list_dst_" + tag)).string();
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(whole.data()),
                                             static_cast<std::streamsize>(whole.size()));

  ScopedCapture cap(Level::Debug);
  auto context = ndn_test::FixedSources::of({b_.stack.get()});
  auto task = ChunkListTask::create(a_.ndn, "file", ChunkListDesc::from_chunks(ids), context);
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*a_.ndn->roots(), "files/", task).has_value());
  // The lambda captures nothing and takes the reader as a parameter, which is moved into the
  // coroutine's frame. A capture would live in the lambda object, a temporary that is gone before
  // the coroutine ends. The frame also decides when the reader is dropped, and with that when the
  // task finishes.
  auto read = a_.stack->spawn([](ChunkListTaskReader r) -> asio::awaitable<Result<Bytes>> {
    Bytes out;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto op = r.read_some(buf);
      auto n = co_await std::move(op);
      if (!n) co_return std::unexpected(n.error());
      // The reader passes over the empty chunk by itself, so 0 means the end of the whole list.
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
  }(ChunkListTaskReader(task)));
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  auto got = read.get();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  std::ofstream(dst, std::ios::binary).write(reinterpret_cast<const char*>(got->data()),
                                             static_cast<std::streamsize>(got->size()));

  // The reader went with the coroutine, after its last byte.
  EXPECT_TRUE(clock_test::eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
  EXPECT_EQ(task->transferred(), whole.size()) << "every byte came from B";
  EXPECT_EQ(cap.capture().count(task->to_string() + " create cache from pending, index=0"), 1u);
  // Of the four entries the first is opened from pending, and the switches go to index 2 and index
  // 3. Index 1 is empty and gets no cache.
  EXPECT_EQ(cap.capture().count(task->to_string() + " create new cache"), 2u) << "the empty chunk is skipped";
  // Each of the three chunks with content needs a session of its own. The bound is a lower one, as
  // a chunk may take more than one session.
  EXPECT_GE(context->sessions.load(), 3);
  EXPECT_EQ(run_cmd("cmp " + src + " " + dst + " && echo same"), "same");
  const std::string want = run_cmd("sha256sum " + src + " | cut -d' ' -f1");
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(run_cmd("sha256sum " + dst + " | cut -d' ' -f1"), want);
  std::filesystem::remove(src);
  std::filesystem::remove(dst);
}

// The name function gives Tcp to anything but Udp, and names within a suite must be unique. A new
// Carrier value needs its own name here as well as its own link in SetUp.
INSTANTIATE_TEST_SUITE_P(Carriers, NdnListOverLinkTest, ::testing::Values(Carrier::Udp, Carrier::Tcp),
                         [](const auto& info) { return info.param == Carrier::Udp ? "Udp" : "Tcp"; });

}  // namespace

}  // namespace ndn_download_task_test
