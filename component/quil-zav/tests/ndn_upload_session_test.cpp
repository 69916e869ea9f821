// The upload session: pieces pulled from a real stream encoder over a loaded cache, the
// answers to repeated Interests and to PieceControl (Continue, Pause, Finish, Cancel),
// encoder failures, the end states and their waiters, the speed, the WouldBlock a quiet
// session asks its remote with, and the idle time-out that ends a session its remote has
// abandoned. Time is node time passed in by hand.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "quil_zav/ndn/channel/upload.h"
#include "quil_zav/ndn/chunk/cache/encode.h"
#include "quil_zav/ndn/chunk/cache/raw_cache/mem.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "zav_test_util.h"

namespace ndn_upload_session_test {

namespace {

using namespace quil_zav::ndn;
using namespace quil_zav::ndn::channel;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using quil_zav::ndn::chunk::cache::ChunkEncoder;
using quil_zav::ndn::chunk::cache::ChunkStreamCache;
using quil_zav::ndn::chunk::cache::StreamEncoder;
using Bytes = std::vector<uint8_t>;

// Each test drives one UploadSession by hand. The fixture loads a small chunk into a cache, wraps
// the stream encoder over it in a probe that counts calls, and gives the session a link that
// stores responses instead of sending them. A test then plays both sides: it pulls pieces as a
// tunnel would, feeds Interests and controls as the remote would, and reads the result from the
// session's state, the probe's counters and the stored responses. Tests that loop over a table
// call SetUp again for each case, so no count or state carries over. Times are microseconds
// counted from kT0, the creation time.
constexpr uint64_t kT0 = 1'000'000'000;
// Payload bytes of a full piece. The encoder is not told this number, so it has to match the
// length the stream coding cuts to, or the fixture's chunk no longer makes pieces 0 to 3.
constexpr uint32_t kPiece = 1416;

// The fixed seed gives the same bytes, and so the same chunk id, on every call. Another length or
// seed gives a chunk the session does not know.
Bytes pattern(size_t n, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  Bytes v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A channel that records what a session sends through it.
class RecordingLink : public ChannelLink {
 public:
  RecordingLink() : remote_(zav_test::device_id("upload-remote")) {}
  const ChannelConfig& config() const override { return config_; }
  const DeviceId& remote() const override { return remote_; }
  std::string to_string() const override { return "Channel{local:l, remote:r}"; }
  void interest(const Interest&) override {}
  // Locked because a session may be driven from several threads at once, as the last test does.
  void resp_interest(const RespInterest& resp) override {
    std::lock_guard l(mu_);
    resps_.push_back(resp);
  }
  void send_piece_control(const PieceControl&) override {}
  TempSeq gen_seq() override { return TempSeq(1); }
  // Returns a copy taken under the lock, so a caller can walk it while the session goes on
  // answering.
  std::vector<RespInterest> resps() const {
    std::lock_guard l(mu_);
    return resps_;
  }
  // The error codes in the order they were sent. Comparing the whole list checks the number of
  // answers as well as their kind.
  std::vector<ErrorCode> codes() const {
    std::vector<ErrorCode> out;
    for (const auto& r : resps()) out.push_back(r.err);
    return out;
  }
  ChannelConfig config_;

 private:
  DeviceId remote_;
  mutable std::mutex mu_;
  std::vector<RespInterest> resps_;
};

// Forwards to a real encoder, counting calls; `on_next` runs before each piece (a hook
// for ending the session while a piece is built), `fail` replaces the piece by an error.
class ProbeEncoder : public ChunkEncoder, public std::enable_shared_from_this<ProbeEncoder> {
 public:
  explicit ProbeEncoder(std::shared_ptr<ChunkEncoder> inner) : inner_(std::move(inner)) {}
  // Hands out the probe itself rather than a clone of the inner encoder, so counters and hooks
  // stay in force for whoever asks for a clone. It needs the probe to be owned by a shared_ptr, as
  // SetUp makes it.
  std::shared_ptr<ChunkEncoder> clone_as_encoder() override { return shared_from_this(); }
  const ChunkId& chunk() const override { return inner_->chunk(); }
  const ChunkCodingDesc& desc() const override { return inner_->desc(); }
  // The call is counted before the hook and the failure, so a call that ends in an error counts
  // too. With `fail` set the inner encoder is not reached and its queue stays as it was.
  quil_base::Result<size_t> next_piece(TempSeq id, std::span<uint8_t> buf) override {
    ++next_calls;
    if (on_next) on_next();
    if (fail) return std::unexpected(*fail);
    return inner_->next_piece(id, buf);
  }
  bool reset() override {
    ++reset_calls;
    return inner_->reset();
  }
  bool merge(uint32_t max_index, const std::vector<IndexRange>& lost) override {
    ++merge_calls;
    return inner_->merge(max_index, lost);
  }
  // Atomic because sender threads pull pieces while another thread's controls cause merges and
  // resets.
  std::atomic<int> next_calls{0}, reset_calls{0}, merge_calls{0};
  // This hook and `fail` have no lock of their own: set them before the first pull, not while
  // another thread is pulling.
  std::function<void()> on_next;
  std::optional<Error> fail;

 private:
  std::shared_ptr<ChunkEncoder> inner_;
};

// Leaves each test with a running session, id 77, whose four pieces are all still queued and whose
// link has recorded nothing.
class UploadSessionTest : public ::testing::Test {
 protected:
  // The order follows the data: the id comes from the bytes, the cache from the id, and the
  // encoder from the loaded cache. Calling it again replaces every object, so a reference to the
  // old session or link must not be kept across the call.
  void SetUp() override {
    link_ = std::make_shared<RecordingLink>();
    data_ = pattern(kPiece * 3 + 100);  // four pieces, the last one short
    chunk_ = ChunkId::calculate(data_).value();
    auto cache = ChunkStreamCache::create(chunk_);
    auto raw = chunk::cache::raw_cache::MemRawCache::create(data_.size(), nullptr);
    ASSERT_EQ(raw->write_at(0, data_), data_.size());
    ASSERT_TRUE(cache->load(true, raw).has_value());
    desc_ = ChunkCodingDesc::stream().fill(chunk_).value();
    stream_ = StreamEncoder::create(cache, desc_).value();
    // The session gets the probe and not `stream_`, so each encoder call it makes is seen by the
    // counters.
    probe_ = std::make_shared<ProbeEncoder>(stream_);
    session_ = UploadSession::create(chunk_, TempSeq(77), desc_, probe_, link_, kT0);
  }

  // The next piece, decoded; nullopt when the session gives none.
  std::optional<PieceData> pull() {
    Bytes buf(kPackageBufferLen - 8);
    auto n = session_->next_piece(buf);
    // An error fails the test here but still comes back as nullopt, so loops that pull until
    // nothing is left also end on a failure.
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().to_string());
    // Length 0 is the session's way of saying it has nothing to send; it is not an error.
    if (!n || *n == 0) return std::nullopt;
    EXPECT_EQ(buf[0], kPieceDataCommand);
    // The first byte is the command checked above, so the decoder gets the n - 1 bytes behind it.
    auto p = PieceData::decode(std::span<const uint8_t>(buf).subspan(1, *n - 1));
    EXPECT_TRUE(p.has_value());
    return p ? std::optional<PieceData>(std::move(*p)) : std::nullopt;
  }
  // Works only for a piece described by a range, which is what the stream encoder here produces;
  // the result of as_range is used unchecked.
  uint32_t index_of(const PieceData& p) { return p.desc.as_range()->index; }
  // Builds a control that names this session and chunk. An absent `max_index` or `lost` stays
  // absent rather than becoming 0 or an empty list, since the session treats a Continue without
  // max_index differently. The chunk id is copied at the call, so SetUp must have run before.
  PieceControl control(PieceControlCommand cmd, std::optional<uint32_t> max_index = std::nullopt,
                       std::optional<std::vector<IndexRange>> lost = std::nullopt) {
    PieceControl c;
    c.sequence = TempSeq(5);
    c.session_id = TempSeq(77);
    c.chunk = chunk_;
    c.command = cmd;
    c.max_index = max_index;
    c.lost_index = std::move(lost);
    return c;
  }

  Bytes data_;
  ChunkId chunk_;
  ChunkCodingDesc desc_;
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>();
  std::shared_ptr<StreamEncoder> stream_;
  std::shared_ptr<ProbeEncoder> probe_;
  std::shared_ptr<UploadSession> session_;
};

TEST_F(UploadSessionTest, PiecesCarryTheChunkBytesAndAreCounted) {
  EXPECT_EQ(session_->to_string(),
            "UploadSession{session_id:TempSeq(77), chunk:" + chunk_.to_string() + ", remote:" +
                link_->remote().to_string() + "}");
  EXPECT_TRUE(session_->state().is_running());
  Bytes got;
  uint64_t wire = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    auto p = pull();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(index_of(*p), i);
    EXPECT_EQ(p->session_id, TempSeq(77));
    EXPECT_EQ(p->chunk, chunk_);
    EXPECT_FALSE(p->est_seq) << "the tunnel sets it, not the session";
    got.insert(got.end(), p->data.begin(), p->data.end());
    // The session counts the bytes next_piece returned, so the header length is added to each
    // payload to get the same sum.
    wire += PieceData::kDataOffset + p->data.size();
  }
  // Four full payloads would make 4 * 1416 = 5664 bytes, while the chunk has 3 * 1416 + 100 =
  // 4348.
  got.resize(data_.size());  // the short last piece may be padded
  EXPECT_EQ(got, data_);
  EXPECT_FALSE(pull()) << "queue empty";
  EXPECT_EQ(session_->transferred(), wire) << "headers included";
  EXPECT_TRUE(link_->resps().empty());
}

TEST_F(UploadSessionTest, EndedSessionsGiveNoPieceAndLeaveTheEncoderAlone) {
  struct Case {
    const char* name;
    PieceControlCommand end;
    TaskState::Kind kind;
  };
  for (const Case& c : {Case{"finish", PieceControlCommand::Finish, TaskState::Kind::Finished},
                        Case{"cancel", PieceControlCommand::Cancel, TaskState::Kind::Error}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Only one of four pieces is taken, so the 0 below comes from the ended state and not from an
    // empty queue.
    ASSERT_TRUE(pull());
    ASSERT_TRUE(session_->on_piece_control(control(c.end), kT0 + 1).has_value());
    const int calls = probe_->next_calls;
    Bytes buf(kPackageBufferLen);
    auto n = session_->next_piece(buf);
    ASSERT_TRUE(n.has_value());
    // A session that ended before the call reports nothing to send, with no error, even after a
    // cancel. One that ends during the call reports ErrorState, as a later test shows.
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(probe_->next_calls, calls) << "the encoder is not asked";
    EXPECT_EQ(session_->state().kind, c.kind);
    EXPECT_FALSE(session_->is_uploading());
  }
}

TEST_F(UploadSessionTest, RepeatedInterestResetsOrAnswersWouldBlock) {
  // Nothing has left yet: the reset changes nothing, so the remote is told to wait.
  ASSERT_TRUE(session_->on_interest(kT0 + 1).has_value());
  // The encoder is asked to reset in either case; whether the reset changed anything decides
  // between sending again and answering.
  EXPECT_EQ(probe_->reset_calls, 1);
  EXPECT_EQ(link_->codes(), (std::vector<ErrorCode>{ErrorCode::WouldBlock}));
  auto r = link_->resps().at(0);
  EXPECT_EQ(r.session_id, TempSeq(77));
  EXPECT_EQ(r.chunk, chunk_);
  // A plain answer from this session: it points the remote to no other source.
  EXPECT_FALSE(r.redirect || r.redirect_referer || r.to);

  // Two pieces out: the reset re-queues everything, no answer, sending starts over.
  ASSERT_EQ(index_of(*pull()), 0u);
  ASSERT_EQ(index_of(*pull()), 1u);
  ASSERT_TRUE(session_->on_interest(kT0 + 2).has_value());
  EXPECT_EQ(link_->resps().size(), 1u);
  EXPECT_EQ(index_of(*pull()), 0u);
}

// Checks that the session speaks only when a control re-queued nothing, and sends pieces instead
// when it did. Ranges exclude their end: after all four pieces went out, max 3 with lost {1, 2}
// brings back piece 1 alone, and max 1 with no list brings back 2 and 3.
TEST_F(UploadSessionTest, ContinueAndPauseAnswers) {
  struct Case {
    const char* name;
    int sent_before;  // pieces pulled before the control
    PieceControl ctl;
    std::vector<ErrorCode> answers;
    int merges;
    std::vector<uint32_t> next;  // what the session sends afterwards
  };
  // The controls in the table copy the chunk id. They stay valid after the SetUp of each case
  // because the pattern, and with it the id, is the same every time.
  SetUp();
  const std::vector<Case> cases = {
      {"no max_index: nothing re-queued, nothing answered", 4, control(PieceControlCommand::Continue), {}, 0, {}},
      {"all lost ranges still queued", 0,
       control(PieceControlCommand::Continue, 0u, std::vector<IndexRange>{{1, 3}}),
       {ErrorCode::WouldBlock}, 1, {0, 1, 2, 3}},
      {"lost piece re-queued", 4, control(PieceControlCommand::Continue, 3u, std::vector<IndexRange>{{1, 2}}), {}, 1,
       {1}},
      {"lost list absent counts as empty, tail past max re-queued", 4,
       control(PieceControlCommand::Continue, 1u), {}, 1, {2, 3}},
      {"pause answers like a Continue that changed nothing", 2, control(PieceControlCommand::Pause, 1u),
       {ErrorCode::WouldBlock}, 0, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (int i = 0; i < c.sent_before; ++i) ASSERT_TRUE(pull());
    ASSERT_TRUE(session_->on_piece_control(c.ctl, kT0 + 1).has_value());
    EXPECT_EQ(link_->codes(), c.answers);
    EXPECT_EQ(probe_->merge_calls, c.merges);
    std::vector<uint32_t> next;
    while (auto p = pull()) next.push_back(index_of(*p));
    // Draining the session shows the encoder's queue: which pieces are in it, in which order, and
    // none twice.
    EXPECT_EQ(next, c.next);
    // Pause does not stop the session: it is still running, and the drain above got pieces 2 and 3
    // after it.
    EXPECT_TRUE(session_->state().is_running());
  }
}

TEST_F(UploadSessionTest, FinishIsFinalAndKeepsItsCount) {
  ASSERT_TRUE(pull());
  // Taken before the Finish so that the end can be shown to keep the count; a cancel sets it to 0
  // instead.
  const uint64_t at_finish = session_->transferred();
  ASSERT_GT(at_finish, 0u);
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 1).has_value());
  EXPECT_TRUE(session_->state().is_finished());
  EXPECT_EQ(session_->transferred(), at_finish);

  // A second Finish, a Cancel, a Continue and an Interest change nothing and get no answer.
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 2).has_value());
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Cancel), kT0 + 3).has_value());
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue, 0u), kT0 + 4).has_value());
  ASSERT_TRUE(session_->on_interest(kT0 + 5).has_value());
  session_->cancel_upload(Error(ErrorCode::Timeout, "tunnel's dead"));
  EXPECT_TRUE(session_->state().is_finished());
  EXPECT_EQ(session_->transferred(), at_finish);
  EXPECT_TRUE(link_->resps().empty());
  // Neither counter can be negative, so a sum of 0 means the late Continue and Interest did not
  // reach the encoder.
  EXPECT_EQ(probe_->merge_calls + probe_->reset_calls, 0);
}

TEST_F(UploadSessionTest, CanceledSessionAnswersWithItsErrorCode) {
  struct Case {
    const char* name;
    // Takes the session as an argument because SetUp replaces `session_` after this table is
    // built.
    std::function<void(UploadSession&)> cancel;
    ErrorCode code;
    std::string msg;
    size_t answers_on_cancel;  // a remote cancel is not answered; a local one is
  };
  const std::vector<Case> cases = {
      {"by remote",
       [this](UploadSession& s) { ASSERT_TRUE(s.on_piece_control(control(PieceControlCommand::Cancel), kT0).has_value()); },
       ErrorCode::Interrupted, "cancel by remote", 0},
      {"locally", [](UploadSession& s) { s.cancel_upload(Error(ErrorCode::Timeout, "tunnel's dead")); },
       ErrorCode::Timeout, "tunnel's dead", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(pull());
    c.cancel(*session_);
    auto st = session_->state();
    ASSERT_TRUE(st.is_error());
    EXPECT_EQ(st.error->code(), c.code);
    EXPECT_EQ(st.error->msg(), c.msg);
    // One piece had gone out, yet a canceled session reports no bytes.
    EXPECT_EQ(session_->transferred(), 0u);
    EXPECT_EQ(link_->resps().size(), c.answers_on_cancel);

    ASSERT_TRUE(session_->on_interest(kT0 + 1).has_value());
    ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue, 0u), kT0 + 2).has_value());
    ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Pause), kT0 + 2).has_value());
    // A later Finish or cancel does not change the outcome and is not answered.
    ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 3).has_value());
    session_->cancel_upload(Error(ErrorCode::Failed, "later"));
    std::vector<ErrorCode> want(c.answers_on_cancel, c.code);
    // The Interest, the Continue and the Pause each get the stored code. A remote cancel therefore
    // ends with 3 answers and a local one with 1 + 3 = 4; the Finish and the second cancel add
    // none.
    want.insert(want.end(), 3, c.code);
    EXPECT_EQ(link_->codes(), want);
    EXPECT_EQ(session_->state().error->msg(), c.msg);
  }
}

TEST_F(UploadSessionTest, EncoderFailureCancelsWithItsCode) {
  probe_->fail.emplace(ErrorCode::NotFound, "not exists");
  Bytes buf(kPackageBufferLen);
  auto n = session_->next_piece(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().code(), ErrorCode::NotFound) << "the caller gets the encoder's error";
  EXPECT_EQ(n.error().msg(), "not exists");
  auto st = session_->state();
  ASSERT_TRUE(st.is_error());
  EXPECT_EQ(st.error->code(), ErrorCode::NotFound);
  // The code is passed on to the state and the remote, but the state carries the session's own
  // message, while the caller above still got the encoder's "not exists".
  EXPECT_EQ(st.error->msg(), "encoder failed");
  EXPECT_EQ(link_->codes(), (std::vector<ErrorCode>{ErrorCode::NotFound}));
}

TEST_F(UploadSessionTest, PieceBuiltWhileTheSessionEndsIsNotSent) {
  // The hook cancels from inside next_piece, on the same thread. The session must therefore not
  // hold a plain mutex that cancel_upload needs while it calls the encoder, or this test would
  // hang.
  probe_->on_next = [this] { session_->cancel_upload(Error(ErrorCode::Timeout, "tunnel's dead")); };
  Bytes buf(kPackageBufferLen);
  auto n = session_->next_piece(buf);
  ASSERT_FALSE(n.has_value());
  // The encoder did deliver a piece, so the session has to look at its state again afterwards and
  // drop it uncounted.
  EXPECT_EQ(n.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(n.error().msg(), "not uploading");
  EXPECT_EQ(session_->transferred(), 0u);
}

TEST_F(UploadSessionTest, ControlNamingAnotherChunkIsRefused) {
  // A Cancel, because its effect would show: had the session acted before comparing the chunk, it
  // would no longer be uploading.
  auto c = control(PieceControlCommand::Cancel);
  c.chunk = ChunkId::calculate(pattern(10, 99)).value();
  auto r = session_->on_piece_control(c, kT0 + 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(session_->is_uploading());
}

TEST_F(UploadSessionTest, WaitFinishReturnsOnceTheSessionEnds) {
  asio::io_context io;
  // Both arguments are taken by value, so the suspended coroutine keeps the session and the flag
  // alive itself.
  auto waiting = [](std::shared_ptr<UploadSession> s, std::shared_ptr<bool> done) -> asio::awaitable<void> {
    auto op = s->wait_finish();
    co_await std::move(op);
    *done = true;
  };
  // poll runs what is ready and returns, so a waiter that is not woken shows as a false flag and
  // not as a hang. A context that ran out of work stays stopped until restart, without which the
  // next poll would do nothing.
  auto run = [&] {
    io.restart();
    io.poll();
  };
  // Two waiters on one session, to show that the end wakes all of them and not just the first.
  auto d1 = std::make_shared<bool>(false), d2 = std::make_shared<bool>(false);
  asio::co_spawn(io, waiting(session_, d1), asio::detached);
  asio::co_spawn(io, waiting(session_, d2), asio::detached);
  run();
  EXPECT_FALSE(*d1);
  // A Continue is no end.
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue, 0u), kT0 + 1).has_value());
  run();
  EXPECT_FALSE(*d1);
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 2).has_value());
  run();
  EXPECT_TRUE(*d1);
  EXPECT_TRUE(*d2);
  // An ended session returns at once.
  auto d3 = std::make_shared<bool>(false);
  asio::co_spawn(io, waiting(session_, d3), asio::detached);
  run();
  EXPECT_TRUE(*d3);
}

TEST_F(UploadSessionTest, IdleSessionEndsWithTimeout) {
  const uint64_t idle = 120'000'000;
  struct Case {
    const char* name;
    // Called after SetUp has built the case's session, which is why it is passed in.
    std::function<void(UploadSession&, uint64_t)> hear;  // the remote speaks at the given time
  };
  const std::vector<Case> cases = {
      {"silent from creation", [](UploadSession&, uint64_t) {}},
      {"last heard an Interest", [](UploadSession& s, uint64_t t) { ASSERT_TRUE(s.on_interest(t).has_value()); }},
      {"last heard a Continue",
       [this](UploadSession& s, uint64_t t) {
         ASSERT_TRUE(s.on_piece_control(control(PieceControlCommand::Continue, 0u), t).has_value());
       }},
      {"last heard a Pause",
       [this](UploadSession& s, uint64_t t) {
         ASSERT_TRUE(s.on_piece_control(control(PieceControlCommand::Pause), t).has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const bool heard = c.name != std::string("silent from creation");
    // The stamp idle time counts from. For a remote heard at kT0 + 50 s, a tick at kT0 + 170 s is
    // exactly the limit and keeps the session; one microsecond more ends it.
    const uint64_t last = heard ? kT0 + 50'000'000 : kT0;
    c.hear(*session_, last);
    // An Interest, Continue or Pause may itself be answered with WouldBlock, so the idle end is
    // checked as one response on top of these.
    const size_t answers = link_->resps().size();
    // Pieces flowing out do not count as hearing from the remote.
    while (pull()) {
    }
    // This is also the first tick after the pieces left, and such a tick asks the remote nothing,
    // so the Timeout stays the only response added.
    session_->on_tick(last + idle, idle);
    EXPECT_TRUE(session_->is_uploading()) << "exactly the limit is not more than it";
    // Times are unsigned: a bare kT0 - 1 - last would wrap to a huge value and end the session at
    // once.
    session_->on_tick(kT0 - 1, idle);
    EXPECT_TRUE(session_->is_uploading()) << "a clock behind the stamp is no idle time";
    session_->on_tick(last + idle + 1, idle);
    auto st = session_->state();
    ASSERT_TRUE(st.is_error());
    EXPECT_EQ(st.error->code(), ErrorCode::Timeout);
    EXPECT_EQ(st.error->msg(), "upload idle");
    ASSERT_EQ(link_->resps().size(), answers + 1);
    EXPECT_EQ(link_->resps().back().err, ErrorCode::Timeout);
  }
}

// Everything sent and nothing heard: the session asks its remote with WouldBlock (what a
// finished remote answers with its Finish again, so a lost Finish does not leave the
// upload running until its idle end) after the block interval, then after 4 s, 8 s, ...;
// a piece sent or a control heard starts the count again; an ended session never asks.
TEST_F(UploadSessionTest, QuietSessionAsksItsRemoteWithWouldBlockDoubling) {
  const uint64_t idle = 120'000'000, s = 1'000'000;
  // Counts WouldBlock answers only, so a response with another code would not pass for a question
  // to the remote.
  auto probes = [&] {
    size_t n = 0;
    for (auto c : link_->codes()) n += c == ErrorCode::WouldBlock;
    return n;
  };
  while (pull()) {
  }
  const uint64_t t = kT0 + 10'000;
  session_->on_tick(t, idle);  // the tick that saw the last piece leave
  struct Step {
    uint64_t at;
    size_t probes;
  };
  // An interval must be exceeded, not just reached, and the next one counts from the last
  // question. With 2 s first, the questions come at 2 s + 1 us, then 4 s later at 6 s + 2 us, then
  // 8 s later at 14 s + 3 us, each one microsecond further on.
  const Step steps[] = {{t + 2 * s, 0}, {t + 2 * s + 1, 1}, {t + 2 * s + 2, 1}, {t + 6 * s + 1, 1},
                        {t + 6 * s + 2, 2}, {t + 14 * s + 2, 2}, {t + 14 * s + 3, 3}};
  for (const auto& st : steps) {
    session_->on_tick(st.at, idle);
    EXPECT_EQ(probes(), st.probes) << "at +" << (st.at - t) << " us";
  }
  for (const auto& r : link_->resps()) {
    EXPECT_EQ(r.session_id, TempSeq(77));
    EXPECT_EQ(r.chunk, chunk_);
  }
  // The remote speaks: back to the block interval from then.
  const uint64_t heard = t + 20 * s;
  // Sent without max_index, since such a Continue gets no answer and leaves the number of
  // WouldBlocks at 3.
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue), heard).has_value());
  session_->on_tick(heard + 2 * s, idle);
  EXPECT_EQ(probes(), 3u);
  session_->on_tick(heard + 2 * s + 1, idle);
  EXPECT_EQ(probes(), 4u);
  // A piece leaving does too.
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue, 1u), heard + 3 * s).has_value());
  // The Continue with max 1 put pieces 2 and 3 back in the queue, so there is one to take.
  ASSERT_TRUE(pull());
  session_->on_tick(heard + 30 * s, idle);
  EXPECT_EQ(probes(), 4u) << "the tick that saw a piece leave does not ask";
  // The new count starts at the tick that noticed the piece, heard + 30 s, and not when the piece
  // was pulled; 2 s + 1 us later the question is due.
  session_->on_tick(heard + 32 * s + 1, idle);
  EXPECT_EQ(probes(), 5u);
  EXPECT_TRUE(session_->is_uploading());

  // Finished or canceled: nothing more, however long the quiet.
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), heard + 33 * s).has_value());
  const size_t before = link_->resps().size();
  // 100 ticks of 2 s cover 200 s, which is beyond the 120 s limit as well, so the idle end must
  // not fire on a finished session either.
  for (uint64_t k = 1; k <= 100; ++k) session_->on_tick(heard + 33 * s + k * 2 * s, idle);
  EXPECT_EQ(link_->resps().size(), before);
}

TEST_F(UploadSessionTest, SpeedFromBytesHandedOut) {
  EXPECT_EQ(session_->calc_speed(kT0), 0u) << "no time passed";
  ASSERT_TRUE(pull());
  ASSERT_TRUE(pull());
  // The total only grows while the session runs, so the later steps need this value to find what
  // one interval added.
  const uint64_t sent = session_->transferred();
  // Half a second: twice the bytes per second; the counter takes no slot yet.
  EXPECT_EQ(session_->calc_speed(kT0 + 500'000), sent * 2);
  EXPECT_EQ(session_->calc_speed(kT0 + 500'000), sent * 2) << "same instant: the stored speed";
  ASSERT_TRUE(pull());
  const uint64_t third = session_->transferred() - sent;
  // Each call measures from the one before: this interval runs from 0.5 s to 1.5 s, and over one
  // second the speed equals the bytes of the third piece.
  EXPECT_EQ(session_->calc_speed(kT0 + 1'500'000), third);
  EXPECT_EQ(session_->cur_speed(), third) << "a slot passed: the counter holds it";
  EXPECT_EQ(session_->calc_speed(kT0 + 2'500'000), 0u) << "nothing sent since";
  EXPECT_EQ(session_->cur_speed(), 0u) << "the counter recorded the 0";
  // The slot with the third piece still weighs in the average after a silent one.
  EXPECT_GT(session_->average_speed(), 0u);

  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 3'000'000).has_value());
  // A finished session reports speed 0 everywhere, although its transferred count stays.
  EXPECT_EQ(session_->calc_speed(kT0 + 4'000'000), 0u);
  EXPECT_EQ(session_->cur_speed(), 0u);
  EXPECT_EQ(session_->average_speed(), 0u);
}

TEST_F(UploadSessionTest, TaskOperations) {
  EXPECT_EQ(session_->control_state(), TaskControlState::Normal);
  EXPECT_EQ(session_->cancel().value(), TaskControlState::Normal);
  EXPECT_EQ(session_->pause().value(), TaskControlState::Normal);
  EXPECT_EQ(session_->resume().value(), TaskControlState::Normal);
  EXPECT_EQ(session_->cancel_by_error(Error(ErrorCode::Failed, "x")).value(), TaskControlState::Normal);
  EXPECT_TRUE(session_->is_uploading()) << "the task tree cannot end an upload";
  // An upload has no children: adding one fails, and looking one up gives null.
  auto add = session_->add_task(std::nullopt, session_);
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(add.error().msg(), "no implement");
  EXPECT_EQ(session_->sub_task(std::nullopt), nullptr);
  // The clone is another handle to the same session, so the pointers must be equal.
  EXPECT_EQ(session_->clone_upload_task().get(), session_.get());
}

// Tunnel send passes and the remote's controls race on real threads; every piece is
// counted once and the session ends exactly once (run under TSan too).
TEST_F(UploadSessionTest, PiecesAndControlsFromSeveralThreads) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bytes{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t)
    senders.emplace_back([&] {
      // One buffer per thread, as next_piece writes into the caller's memory.
      Bytes buf(kPackageBufferLen);
      while (!stop) {
        auto n = session_->next_piece(buf);
        // A piece dropped because the session ended meanwhile comes back as an error and adds
        // nothing, matching the session, which does not count it.
        if (n) bytes += *n;
      }
    });
  for (int i = 0; i < 200; ++i) {
    // Each round puts pieces back: this Continue those past index 0 that have left, the Interest
    // below all of them. The senders thus keep finding work, and the total may far exceed the
    // chunk's size.
    ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Continue, 0u), kT0 + i).has_value());
    ASSERT_TRUE(session_->on_interest(kT0 + i).has_value());
  }
  ASSERT_TRUE(session_->on_piece_control(control(PieceControlCommand::Finish), kT0 + 500).has_value());
  // Set only after the Finish, so the senders are still pulling while the session ends.
  stop = true;
  // A sender adds to `bytes` after next_piece returned, so the two sums can be compared only once
  // both threads are done.
  for (auto& t : senders) t.join();
  EXPECT_TRUE(session_->state().is_finished());
  EXPECT_EQ(session_->transferred(), bytes.load()) << "every counted byte was handed out, none twice";
}

}  // namespace

}  // namespace ndn_upload_session_test
