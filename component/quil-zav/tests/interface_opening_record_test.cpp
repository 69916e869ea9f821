// The record of what remotes open under keys they already share, on the manual clock:
// an opening is taken once; its copies stay refused after the record let it go, with
// node time moving either way; peers whose clocks are a few minutes off, and peers that
// open many connections one after the other, are taken; and the record stays within its
// caps whatever it is fed, floods from one remote and from many alike.
#include <gtest/gtest.h>

#include "iface_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/interface/opening_record.h"

namespace interface_opening_record_test {

namespace {
using namespace std::chrono_literals;
using quil_zav::interface::OpeningRecord;
using Verdict = OpeningRecord::Verdict;

uint64_t now() { return quil_base::base::time::node_time_now(); }
uint64_t us(std::chrono::nanoseconds d) { return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(d).count()); }

struct OpeningRecordTest : ::testing::Test {
  quil_base::base::ScopedManualClock clock;
  quil_base::objects::DeviceId peer = iface_test::signed_identity("opening-peer").id;
  quil_base::objects::DeviceId other = iface_test::signed_identity("opening-other").id;
};

TEST_F(OpeningRecordTest, AnOpeningIsTakenOnceAndItsTimeMustLieInTheWindow) {
  OpeningRecord record;
  const auto window = record.config().window;
  struct Case {
    const char* what;
    int64_t offset_us;
    Verdict first;
  };
  const Case cases[] = {
      {"on time", 0, Verdict::Fresh},
      {"a clock 5 minutes behind", -int64_t(us(5min)), Verdict::Fresh},
      {"a clock 5 minutes ahead", int64_t(us(5min)), Verdict::Fresh},
      {"at the window's edge", -int64_t(us(window)), Verdict::Fresh},
      {"a second older than the window", -int64_t(us(window + 1s)), Verdict::Stale},
      {"a second further ahead than the window", int64_t(us(window + 1s)), Verdict::Stale},
  };
  uint32_t seq = 1000;
  for (const auto& c : cases) {
    const OpeningRecord::Opening o{++seq, 7, uint64_t(int64_t(now()) + c.offset_us)};
    EXPECT_EQ(record.check(peer, o), c.first) << c.what;
    EXPECT_EQ(record.admit(peer, o), c.first) << c.what;
    if (c.first == Verdict::Fresh) {
      EXPECT_EQ(record.admit(peer, o), Verdict::Seen) << c.what << ": its copy";
      EXPECT_EQ(record.check(other, o), Verdict::Fresh) << c.what << ": another remote's";
    }
  }
  // The same sequence with another tag is another opening (a stream drawn again under
  // the sequence of one closed here, with a session id of its own).
  const OpeningRecord::Opening again{1001, 8, now()};
  EXPECT_EQ(record.admit(peer, again), Verdict::Fresh);
  EXPECT_EQ(record.size(), 5u);
}

TEST_F(OpeningRecordTest, ACopyStaysRefusedAfterTheRecordLetItGoWhicheverWayTheClockMoves) {
  OpeningRecord record;
  const auto window = record.config().window;
  const auto start = clock->wall_now();
  const OpeningRecord::Opening o{5, 5, now()};
  ASSERT_EQ(record.admit(peer, o), Verdict::Fresh);
  // Out of the window: stale, and let go at the next look.
  clock->advance(window + 1s);
  EXPECT_EQ(record.admit(peer, OpeningRecord::Opening{6, 6, now()}), Verdict::Fresh);
  EXPECT_EQ(record.check(peer, o), Verdict::Stale);
  EXPECT_EQ(record.size(), 1u) << "the stale opening was let go";
  // The wall clock steps back to when it was taken: the copy is in the window again,
  // and below what the record let go.
  clock->set_wall(start);
  EXPECT_EQ(record.admit(peer, o), Verdict::Old);
  // The peer's next connection is taken all the same.
  EXPECT_EQ(record.admit(peer, OpeningRecord::Opening{7, 7, now() + us(window)}), Verdict::Fresh);
  // A remote whose last opening went: the horizon keeps its copies out.
  clock->set_wall(start + 3 * window);
  EXPECT_EQ(record.admit(other, OpeningRecord::Opening{9, 9, now()}), Verdict::Fresh);
  EXPECT_EQ(record.remotes(), 1u) << "the peer's record went with its last opening";
  clock->set_wall(start);
  EXPECT_EQ(record.admit(peer, o), Verdict::Old);
}

TEST_F(OpeningRecordTest, ManySequentialOpeningsOfOnePeerAreTakenWithinTheCap) {
  OpeningRecord record(OpeningRecord::Config{.per_remote = 64, .capacity = 1024});
  std::vector<OpeningRecord::Opening> taken;
  for (uint32_t i = 0; i < 1000; ++i) {
    clock->advance(10ms);
    taken.push_back({1'000'000 + i, i, now()});
    ASSERT_EQ(record.admit(peer, taken.back()), Verdict::Fresh) << "connection " << i;
    ASSERT_LE(record.size(), 64u);
  }
  // Every one of them, replayed, opens nothing: the newest are seen, the others below
  // the peer's floor.
  for (const auto& o : taken) ASSERT_NE(record.admit(peer, o), Verdict::Fresh) << o.sequence;
  EXPECT_EQ(record.admit(other, OpeningRecord::Opening{1, 1, now() - us(5min)}), Verdict::Fresh)
      << "another peer's floor is its own";
}

TEST_F(OpeningRecordTest, AFloodOfManyRemotesStaysWithinTheCapAndLetsNoCopyThrough) {
  OpeningRecord record(OpeningRecord::Config{.per_remote = 16, .capacity = 32});
  std::vector<quil_base::objects::DeviceId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(iface_test::signed_identity("flood-" + std::to_string(i)).id);
  std::vector<std::pair<quil_base::objects::DeviceId, OpeningRecord::Opening>> flood;
  for (uint32_t i = 0; i < 200; ++i) {
    clock->advance(1ms);
    const auto& id = ids[i % ids.size()];
    flood.push_back({id, OpeningRecord::Opening{i, i, now()}});
    ASSERT_EQ(record.admit(id, flood.back().second), Verdict::Fresh);
    ASSERT_LE(record.size(), 32u);
    ASSERT_LE(record.remotes(), 32u);
  }
  for (const auto& [id, o] : flood) ASSERT_NE(record.admit(id, o), Verdict::Fresh) << o.sequence;
  // A peer on time connects at once.
  clock->advance(1ms);
  EXPECT_EQ(record.admit(peer, OpeningRecord::Opening{3, 3, now()}), Verdict::Fresh);
}

}  // namespace

}  // namespace interface_opening_record_test
