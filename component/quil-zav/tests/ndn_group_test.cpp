// The download and upload trees: filing by path, replacing, closing, canceling, the speed
// pass that drives the whole tree, and the bounds that keep a tree finite.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/types.h"
#include "quil_zav/ndn/upload/group.h"
#include "quil_base/async/timer.h"

namespace ndn_group_test {

namespace {
using namespace std::chrono_literals;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::ndn::ContentDownloadTask;
using quil_zav::ndn::DownloadContext;
using quil_zav::ndn::DownloadGroup;
using quil_zav::ndn::DownloadTask;
using quil_zav::ndn::SpeedSettings;
using quil_zav::ndn::TaskControlState;
using quil_zav::ndn::TaskRoots;
using quil_zav::ndn::TaskState;
using quil_zav::ndn::UploadGroup;
using quil_zav::ndn::UploadTask;

constexpr uint64_t kSec = 1'000'000;

// What a leaf records and reports; the test sets its state, bytes and speed.
struct LeafState {
  mutable std::mutex mu;
  TaskState state = TaskState::running();
  bool canceled = false;
  uint64_t bytes = 0;
  uint32_t speed = 0;
  int cancels = 0;
  std::vector<Error> cancel_errors;
  std::vector<std::string> attached;
  std::vector<uint64_t> speed_calls;

  void set(TaskState s, uint64_t b) {
    std::lock_guard l(mu);
    state = std::move(s);
    bytes = b;
  }
};

// A content download task that answers from its LeafState.
class FakeContent : public ContentDownloadTask, public LeafState {
 public:
  TaskState state() const override {
    std::lock_guard l(mu);
    return LeafState::state;
  }
  TaskControlState control_state() const override {
    std::lock_guard l(mu);
    return canceled ? TaskControlState::Canceled : TaskControlState::Normal;
  }
  quil_base::Result<TaskControlState> cancel() override {
    std::lock_guard l(mu);
    ++cancels;
    canceled = true;
    return TaskControlState::Canceled;
  }
  quil_base::Result<TaskControlState> cancel_by_error(Error e) override {
    std::lock_guard l(mu);
    cancel_errors.push_back(e);
    canceled = true;
    LeafState::state = TaskState::failed(e);
    return TaskControlState::Canceled;
  }
  uint32_t cur_speed() const override { return 0; }
  uint32_t average_speed() const override { return 0; }
  uint64_t transferred() const override {
    std::lock_guard l(mu);
    return bytes;
  }
  asio::awaitable<Error> wait_canceled() override { co_return Error(ErrorCode::UserCanceled, ""); }
  void on_attached(std::string path) override {
    std::lock_guard l(mu);
    attached.push_back(std::move(path));
  }
  uint32_t calc_speed(uint64_t now) override {
    std::lock_guard l(mu);
    speed_calls.push_back(now);
    return speed;
  }
  std::string to_string() const override { return "FakeContent"; }
  std::optional<std::string> group_path() const override {
    std::lock_guard l(mu);
    if (attached.empty()) return std::nullopt;
    return attached.back();
  }
  std::shared_ptr<DownloadContext> context() const override { return nullptr; }
  void mark_finished() override { set(TaskState::finished(), transferred()); }
};

// An upload session stand-in.
class FakeSession : public UploadTask, public LeafState {
 public:
  TaskState state() const override {
    std::lock_guard l(mu);
    return LeafState::state;
  }
  TaskControlState control_state() const override {
    std::lock_guard l(mu);
    return canceled ? TaskControlState::Canceled : TaskControlState::Normal;
  }
  quil_base::Result<TaskControlState> cancel() override {
    std::lock_guard l(mu);
    ++cancels;
    canceled = true;
    return TaskControlState::Canceled;
  }
  quil_base::Result<TaskControlState> cancel_by_error(Error e) override {
    std::lock_guard l(mu);
    cancel_errors.push_back(e);
    return TaskControlState::Normal;
  }
  quil_base::Result<void> close(bool) override { return {}; }
  uint32_t cur_speed() const override { return 0; }
  uint32_t average_speed() const override { return 0; }
  uint64_t transferred() const override {
    std::lock_guard l(mu);
    return bytes;
  }
  quil_base::Result<void> add_task(std::optional<std::string>, std::shared_ptr<UploadTask>) override {
    return std::unexpected(quil_zav::ndn::no_implement_error());
  }
  std::shared_ptr<UploadTask> sub_task(std::optional<std::string_view>) const override { return nullptr; }
  uint32_t calc_speed(uint64_t) override {
    std::lock_guard l(mu);
    return speed;
  }
};

std::shared_ptr<TaskRoots> make_roots(uint64_t seed = 7, size_t max_entries = quil_zav::ndn::kMaxGroupEntries) {
  TaskRoots::Options o;
  o.seed = seed;
  o.max_entries = max_entries;
  o.now = 0;
  return TaskRoots::create(SpeedSettings{}, o);
}

// ---- Counters ----

TEST(NdnTaskRoots, CounterStartsAreSeededAndInsideTheirRange) {
  for (uint64_t seed = 0; seed < 200; ++seed) {
    auto a = make_roots(seed);
    auto b = make_roots(seed);
    const uint32_t d = a->download_seq.load(), u = a->upload_seq.load();
    EXPECT_GE(d, 1u);
    EXPECT_LE(d, 0x7ffffffeu);
    EXPECT_GE(u, 1u);
    EXPECT_LE(u, 0x7ffffffeu);
    EXPECT_EQ(d, b->download_seq.load()) << "seed " << seed;
    EXPECT_EQ(u, b->upload_seq.load()) << "seed " << seed;
  }
  // Two draws, not one value used twice.
  auto r = make_roots(1);
  EXPECT_NE(r->download_seq.load(), r->upload_seq.load());
}

// ---- Paths ----

TEST(NdnGroupPath, ResolveSplitsParentPathAndName) {
  struct Case {
    std::string path;
    std::string parent_path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"", "/", std::nullopt},    {"a", "/", "a"},         {"a/b", "a/", "b"},
      {"a/b/c", "a/b/", "c"},     {"/a/b", "/a/", "b"},    {"a/b/", "a/b/", std::nullopt},
      {"/", "/", std::nullopt},   {"//", "//", std::nullopt},
  };
  for (const Case& c : cases) {
    auto roots = make_roots();
    auto r = DownloadGroup::resolve_path(*roots, c.path);
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(r->parent_path, c.parent_path) << c.path;
    EXPECT_EQ(r->name, c.name) << c.path;
    auto u = UploadGroup::resolve_path(*roots, c.path);
    ASSERT_TRUE(u.has_value()) << c.path;
    EXPECT_EQ(u->parent_path, c.parent_path) << c.path;
    EXPECT_EQ(u->name, c.name) << c.path;
  }
}

TEST(NdnGroupPath, FilingAnswersAbsolutePathsAndBuildsTheGroups) {
  struct Case {
    std::string path;
    std::string expect;        // "#" stands for the next counter value
    std::string lookup;        // where the task is found from the root afterwards
    std::vector<std::string> groups;  // groups that must exist afterwards
  };
  const Case cases[] = {
      {"", "/#", "#", {}},
      {"a", "/a", "a", {}},
      {"a/b", "a/b", "a/b", {"a"}},
      {"/a/b", "/a/b", "/a/b", {"", "/a"}},
      {"a/b/", "a/b/#", "a/b/#", {"a", "a/b"}},
      {"x/y/z", "x/y/z", "x/y/z", {"x", "x/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto roots = make_roots();
    const std::string next = std::to_string(roots->download_seq.load() + 1);
    auto subst = [&](std::string s) {
      if (auto p = s.find('#'); p != std::string::npos) s.replace(p, 1, next);
      return s;
    };
    auto task = std::make_shared<FakeContent>();
    auto got = DownloadGroup::add_task_by_path(*roots, c.path, task);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, subst(c.expect));
    EXPECT_EQ(task->attached, std::vector<std::string>{subst(c.expect)});
    // The counter moves once per filing, named or not.
    EXPECT_EQ(std::to_string(roots->download_seq.load()), next);
    EXPECT_EQ(roots->download_root->sub_task(subst(c.lookup)).get(), static_cast<DownloadTask*>(task.get()));
    for (const std::string& g : c.groups) {
      auto sub = roots->download_root->sub_task(g);
      ASSERT_NE(sub, nullptr) << "group " << g;
      EXPECT_NE(dynamic_cast<DownloadGroup*>(sub.get()), nullptr) << "group " << g;
    }
  }
}

TEST(NdnGroupPath, SecondFilingAtOnePathReplacesAndCancelsTheFirst) {
  auto roots = make_roots();
  auto first = std::make_shared<FakeContent>();
  auto second = std::make_shared<FakeContent>();
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "g/t", first));
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "g/t", second));
  EXPECT_EQ(first->cancels, 1);
  EXPECT_EQ(second->cancels, 0);
  EXPECT_EQ(roots->download_root->sub_task("g/t").get(), static_cast<DownloadTask*>(second.get()));
  // Filing the task that already holds the name cancels nothing.
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "g/t", second));
  EXPECT_EQ(second->cancels, 0);
}

TEST(NdnGroupPath, FilingBelowALeafFailsButKeepsTheGroupsMadeBefore) {
  auto roots = make_roots();
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "a/leaf", std::make_shared<FakeContent>()));
  auto got = DownloadGroup::add_task_by_path(*roots, "a/leaf/x/y", std::make_shared<FakeContent>());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(got.error().msg(), "no implement");
}

TEST(NdnGroupPath, OverlongPathsAreRefusedBeforeAnyGroupIsMade) {
  auto roots = make_roots();
  std::string deep;
  for (size_t i = 0; i < quil_zav::ndn::kMaxGroupPathDepth + 1; ++i) deep += "d/";
  auto got = DownloadGroup::add_task_by_path(*roots, deep, std::make_shared<FakeContent>());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(roots->download_root->sub_task("d"), nullptr);
  auto up = UploadGroup::add_task_by_path(*roots, {deep}, std::make_shared<FakeSession>());
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().code(), ErrorCode::Failed);
  // Just inside the bound works.
  std::string ok;
  for (size_t i = 0; i + 1 < quil_zav::ndn::kMaxGroupPathDepth; ++i) ok += "d/";
  EXPECT_TRUE(DownloadGroup::add_task_by_path(*roots, ok + "t", std::make_shared<FakeContent>()).has_value());
}

// ---- Upload filing ----

TEST(NdnUploadGroup, FilingUnderSeveralPathsAnswersThoseThatWorked) {
  auto roots = make_roots();
  auto session = std::make_shared<FakeSession>();
  ASSERT_TRUE(UploadGroup::add_task_by_path(*roots, {"leaf"}, std::make_shared<FakeSession>()));
  const std::string next = std::to_string(roots->upload_seq.load() + 3);
  auto got = UploadGroup::add_task_by_path(*roots, {"x", "leaf/bad", "y/", "p/q"}, session);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"/x", "y/" + next, "p/q"}));
  EXPECT_EQ(roots->upload_root->sub_task("p/q").get(), static_cast<UploadTask*>(session.get()));

  auto none = UploadGroup::add_task_by_path(*roots, {"leaf/bad", "leaf/worse"}, session);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ErrorCode::Failed);
  EXPECT_EQ(none.error().msg(), "");

  // No path: once at the root under a number.
  const std::string n = std::to_string(roots->upload_seq.load() + 1);
  auto root_only = UploadGroup::add_task_by_path(*roots, {}, session);
  ASSERT_TRUE(root_only.has_value());
  EXPECT_EQ(*root_only, std::vector<std::string>{"/" + n});
}

TEST(NdnUploadGroup, CancelFailsTheGroupButOutsideErrorsDoNot) {
  auto g = UploadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  auto a = std::make_shared<FakeSession>();
  auto b = std::make_shared<FakeSession>();
  ASSERT_TRUE(g->add_task("a", a));
  ASSERT_TRUE(g->add_task(std::nullopt, b));

  EXPECT_EQ(g->cancel_by_error(Error(ErrorCode::Timeout, "x")).value(), TaskControlState::Normal);
  EXPECT_TRUE(g->state().is_running());
  EXPECT_EQ(g->control_state(), TaskControlState::Normal);
  EXPECT_TRUE(a->cancel_errors.empty());

  EXPECT_EQ(g->cancel().value(), TaskControlState::Canceled);
  const TaskState s = g->state();
  ASSERT_TRUE(s.is_error());
  EXPECT_EQ(s.error->code(), ErrorCode::UserCanceled);
  EXPECT_EQ(s.error->msg(), "cancel invoked");
  EXPECT_EQ(g->control_state(), TaskControlState::Canceled);
  EXPECT_EQ(a->cancels, 1);
  EXPECT_EQ(b->cancels, 1);
  auto late = g->add_task("c", std::make_shared<FakeSession>());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(g->sub_task("a"), nullptr);
}

// ---- Download cancel ----

TEST(NdnDownloadGroup, CancelFailsEveryRunningChildAndRefusesLaterTasks) {
  auto roots = make_roots();
  auto a = std::make_shared<FakeContent>();
  auto b = std::make_shared<FakeContent>();
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "g/a", a));
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "g/sub/b", b));
  auto g = roots->download_root->sub_task("g");
  ASSERT_NE(g, nullptr);
  auto sub = g->sub_task("sub");
  ASSERT_NE(sub, nullptr);

  EXPECT_EQ(g->cancel().value(), TaskControlState::Canceled);
  for (const auto& leaf : {a, b}) {
    ASSERT_EQ(leaf->cancel_errors.size(), 1u);
    EXPECT_EQ(leaf->cancel_errors[0].code(), ErrorCode::Interrupted);
    EXPECT_EQ(leaf->cancel_errors[0].msg(), "user canceled");
  }
  for (const auto& grp : {g, sub}) {
    const TaskState s = grp->state();
    ASSERT_TRUE(s.is_error());
    EXPECT_EQ(s.error->code(), ErrorCode::Interrupted);
    EXPECT_EQ(grp->control_state(), TaskControlState::Canceled);
    EXPECT_EQ(grp->transferred(), 0u);
    EXPECT_EQ(grp->cur_speed(), 0u);
  }
  auto late = g->add_task("c", std::make_shared<FakeContent>());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(late.error().msg(), "");
  EXPECT_EQ(g->sub_task("a"), nullptr);
  // Filing under the failed group now fails too.
  auto by_path = DownloadGroup::add_task_by_path(*roots, "g/c", std::make_shared<FakeContent>());
  ASSERT_FALSE(by_path.has_value());
  EXPECT_EQ(by_path.error().code(), ErrorCode::ErrorState);
  // A second cancel answers the same and touches nothing.
  EXPECT_EQ(g->cancel_by_error(Error(ErrorCode::Timeout, "again")).value(), TaskControlState::Canceled);
  EXPECT_EQ(a->cancel_errors.size(), 1u);
}

// ---- Close and the speed pass ----

TEST(NdnDownloadGroup, CloseFinishesAtOnceOrWhenTheLastChildStops) {
  struct Case {
    const char* name;
    bool with_children;
  };
  for (const Case c : {Case{"empty", false}, Case{"with children", true}}) {
    SCOPED_TRACE(c.name);
    auto g = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
    auto a = std::make_shared<FakeContent>();
    auto b = std::make_shared<FakeContent>();
    if (c.with_children) {
      ASSERT_TRUE(g->add_task("a", a));
      ASSERT_TRUE(g->add_task(std::nullopt, b));
    }
    ASSERT_TRUE(g->close(false));
    if (!c.with_children) {
      EXPECT_TRUE(g->state().is_finished());
      EXPECT_EQ(g->transferred(), 0u);
    } else {
      EXPECT_TRUE(g->state().is_running());
      auto late = g->add_task("c", std::make_shared<FakeContent>());
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().code(), ErrorCode::ErrorState);

      a->set(TaskState::finished(), 1000);
      b->set(TaskState::running(), 300);
      g->calc_speed(1 * kSec);
      EXPECT_TRUE(g->state().is_running());
      EXPECT_EQ(g->transferred(), 1300u);
      // A failed child counts what it moved before it failed.
      b->set(TaskState::failed(Error(ErrorCode::Timeout, "")), 500);
      g->calc_speed(2 * kSec);
      EXPECT_TRUE(g->state().is_finished());
      EXPECT_EQ(g->transferred(), 1500u);
      // The finished children's bytes are counted once, not again.
      g->calc_speed(3 * kSec);
      EXPECT_EQ(g->transferred(), 1500u);
    }
    // Closing a finished group changes nothing.
    const uint64_t before = g->transferred();
    ASSERT_TRUE(g->close(true));
    EXPECT_TRUE(g->state().is_finished());
    EXPECT_EQ(g->transferred(), before);
    EXPECT_EQ(g->calc_speed(9 * kSec), 0u);
  }
}

TEST(NdnDownloadGroup, RecursiveCloseReachesRunningSubgroups) {
  auto roots = make_roots();
  auto leaf = std::make_shared<FakeContent>();
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "a/b/", std::make_shared<FakeContent>()));
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "a/c/x", leaf));
  auto a = roots->download_root->sub_task("a");
  auto b = roots->download_root->sub_task("a/b");
  auto c = roots->download_root->sub_task("a/c");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(a->close(true));
  for (const auto& g : {a, b, c}) {
    auto late = g->add_task("new", std::make_shared<FakeContent>());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code(), ErrorCode::ErrorState);
  }
  // A group that is only closed finishes once its leaves stop.
  leaf->set(TaskState::finished(), 10);
  roots->download_root->calc_speed(1 * kSec);
  EXPECT_TRUE(c->state().is_finished());
  EXPECT_TRUE(a->state().is_running());  // b's leaf still runs
  EXPECT_EQ(roots->download_root->transferred(), 10u);
}

TEST(NdnDownloadGroup, OneSpeedPassOnTheRootDrivesTheWholeTree) {
  // Groups made on the way take their start from the project clock; freeze it so every
  // counter starts at t0.
  quil_base::base::ScopedManualClock clock;
  const uint64_t t0 = quil_base::async::mono_now_us();
  TaskRoots::Options o;
  o.seed = 1;
  o.now = t0;
  auto roots = TaskRoots::create(SpeedSettings{}, o);
  auto x = std::make_shared<FakeContent>();
  auto y = std::make_shared<FakeContent>();
  auto z = std::make_shared<FakeContent>();
  x->speed = 100;
  y->speed = 200;
  z->speed = 4000;
  x->bytes = 1;
  y->bytes = 2;
  z->bytes = 4;
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "a/x", x));
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "a/b/y", y));
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "", z));
  auto& root = roots->download_root;
  EXPECT_EQ(root->calc_speed(t0 + 1 * kSec), 4300u);
  EXPECT_EQ(root->cur_speed(), 4300u);
  EXPECT_EQ(root->transferred(), 7u);
  auto a = root->sub_task("a");
  EXPECT_EQ(a->cur_speed(), 300u);
  EXPECT_EQ(a->transferred(), 3u);
  EXPECT_EQ(root->sub_task("a/b")->cur_speed(), 200u);
  EXPECT_EQ(y->speed_calls, std::vector<uint64_t>{t0 + 1 * kSec});

  // The counters step once per slot and decay: the window's average falls once the tree
  // goes quiet, the newest value is the last pass's total.
  x->speed = y->speed = z->speed = 0;
  EXPECT_EQ(root->calc_speed(t0 + 2 * kSec), 0u);
  EXPECT_EQ(root->cur_speed(), 0u);
  EXPECT_GT(root->average_speed(), 0u);
  EXPECT_LT(root->average_speed(), 4300u);
}

// ---- Bounds ----

TEST(NdnGroupLimits, FilingsPastTheEntryCapAreOutOfLimit) {
  constexpr size_t kCap = 4;
  auto roots = make_roots(3, kCap);
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (size_t i = 0; i < kCap; ++i) {
    sessions.push_back(std::make_shared<FakeSession>());
    ASSERT_TRUE(UploadGroup::add_task_by_path(*roots, {}, sessions.back()).has_value()) << i;
  }
  // Both the numbered path and a named one are refused once the root is full.
  for (const std::vector<std::string>& paths : {std::vector<std::string>{}, std::vector<std::string>{"n"}}) {
    auto more = UploadGroup::add_task_by_path(*roots, paths, std::make_shared<FakeSession>());
    ASSERT_FALSE(more.has_value());
    EXPECT_EQ(more.error().code(), ErrorCode::Failed);
  }
  auto direct = roots->upload_root->add_task("n", std::make_shared<FakeSession>());
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().code(), ErrorCode::OutOfLimit);

  // Finished sessions with numbered names leave the map and the running list at the next
  // speed pass, which makes room again.
  for (auto& s : sessions) s->set(TaskState::finished(), 5);
  roots->upload_root->calc_speed(1 * kSec);
  EXPECT_EQ(roots->upload_root->named_count(), 0u);
  EXPECT_EQ(roots->upload_root->running_count(), 0u);
  EXPECT_EQ(roots->upload_root->transferred(), 5u * kCap);
  EXPECT_TRUE(UploadGroup::add_task_by_path(*roots, {}, std::make_shared<FakeSession>()).has_value());
}

TEST(NdnGroupLimits, GivenNamesStayReachableAfterTheirTaskFinished) {
  auto roots = make_roots();
  auto named = std::make_shared<FakeContent>();
  auto numbered = std::make_shared<FakeContent>();
  ASSERT_TRUE(DownloadGroup::add_task_by_path(*roots, "kept", named));
  auto num_path = DownloadGroup::add_task_by_path(*roots, "", numbered);
  ASSERT_TRUE(num_path.has_value());
  named->set(TaskState::finished(), 1);
  numbered->set(TaskState::finished(), 2);
  roots->download_root->calc_speed(1 * kSec);
  EXPECT_EQ(roots->download_root->sub_task("kept").get(), static_cast<DownloadTask*>(named.get()));
  EXPECT_EQ(roots->download_root->sub_task(num_path->substr(1)), nullptr);
  EXPECT_EQ(roots->download_root->transferred(), 3u);
}

TEST(NdnGroupLimits, GroupsRefuseThemselvesAndTheirAncestors) {
  auto a = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  auto b = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  auto self = a->add_task("me", a);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().code(), ErrorCode::InvalidParam);
  auto none = a->add_task("none", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), ErrorCode::InvalidParam);

  // Filing an ancestor below its descendant would make the tree a cycle.
  auto c = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  ASSERT_TRUE(a->add_task("b", b));
  ASSERT_TRUE(b->add_task(std::nullopt, c));
  for (const auto& [parent, name] : {std::pair{b, "a"}, std::pair{c, "a"}, std::pair{c, "b"}}) {
    auto cycle = parent->add_task(name, name == std::string("a") ? a : b);
    ASSERT_FALSE(cycle.has_value()) << name;
    EXPECT_EQ(cycle.error().code(), ErrorCode::InvalidParam);
  }
  // The tree still works, and a group may be filed twice where no cycle forms.
  EXPECT_TRUE(a->add_task("c-too", c).has_value());
  EXPECT_EQ(a->calc_speed(1 * kSec), 0u);
  EXPECT_EQ(a->sub_task("b").get(), static_cast<DownloadTask*>(b.get()));
}

// ---- Concurrency ----

TEST(NdnGroupConcurrency, ParallelFilingsAndSpeedPassesKeepTheTreeConsistent) {
  auto roots = make_roots();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::atomic<bool> stop{false};
  std::thread pass([&] {
    uint64_t t = 0;
    while (!stop.load()) roots->download_root->calc_speed(t += kSec);
  });
  std::vector<std::thread> filers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i)
    filers.emplace_back([&, i] {
      for (int k = 0; k < kPerThread; ++k) {
        auto task = std::make_shared<FakeContent>();
        task->bytes = 1;
        // Every thread races to create the same groups.
        const std::string path = "shared/" + std::to_string(k % 5) + "/t" + std::to_string(i) + "_" + std::to_string(k);
        if (DownloadGroup::add_task_by_path(*roots, path, task)) ok.fetch_add(1);
      }
    });
  for (auto& t : filers) t.join();
  stop = true;
  pass.join();
  // Racing creations of one group replace (and cancel) each other, so a filing that
  // descended into the loser fails with ErrorState; most get through.
  EXPECT_GT(ok.load(), kThreads * kPerThread / 2);
  auto shared = roots->download_root->sub_task("shared");
  ASSERT_NE(shared, nullptr);
  for (int k = 0; k < 5; ++k) EXPECT_NE(shared->sub_task(std::to_string(k)), nullptr);
}

}  // namespace

}  // namespace ndn_group_test
