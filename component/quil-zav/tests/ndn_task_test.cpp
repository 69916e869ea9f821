// The NDN task interfaces: task states, the answers every content task shares, and the
// asynchronous cancel wait of download groups.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quil_zav/ndn/download/group.h"
#include "quil_zav/ndn/types.h"

namespace ndn_task_test {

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
using quil_zav::ndn::TaskState;

// The smallest content task: only what the interface leaves to each kind.
class MinimalContent : public ContentDownloadTask {
 public:
  TaskState state() const override { return TaskState::running(); }
  TaskControlState control_state() const override { return TaskControlState::Normal; }
  // Only reports Canceled: state() and control_state() keep their fixed answers afterwards.
  quil_base::Result<TaskControlState> cancel() override { return TaskControlState::Canceled; }
  quil_base::Result<TaskControlState> cancel_by_error(Error) override { return TaskControlState::Canceled; }
  uint32_t cur_speed() const override { return 0; }
  uint32_t average_speed() const override { return 0; }
  uint64_t transferred() const override { return 0; }
  asio::awaitable<Error> wait_canceled() override { co_return Error(ErrorCode::UserCanceled, ""); }
  void on_attached(std::string path) override { path_ = std::move(path); }
  uint32_t calc_speed(uint64_t) override { return 0; }
  std::string to_string() const override { return "MinimalContent"; }
  // Empty until on_attached has stored a path.
  std::optional<std::string> group_path() const override { return path_; }
  std::shared_ptr<DownloadContext> context() const override { return nullptr; }
  void mark_finished() override {}

 private:
  std::optional<std::string> path_;
};

TEST(NdnTaskState, ErrorStateKeepsCodeAndMessageButNotTheOrigin) {
  // The origin is set so that its absence below proves failed() dropped it, rather than that there
  // was none.
  const Error with_origin(ErrorCode::IoError, "disk gone",
                          quil_base::ErrorOrigin{quil_base::ErrorOriginKind::ErrorMsg, "detail"});
  const TaskState s = TaskState::failed(with_origin);
  ASSERT_TRUE(s.is_error());
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->code(), ErrorCode::IoError);
  EXPECT_EQ(s.error->msg(), "disk gone");
  EXPECT_FALSE(s.error->origin().has_value());
  EXPECT_EQ(TaskState::running().debug_string(), "Running");
  EXPECT_EQ(TaskState::finished().debug_string(), "Finished");
  EXPECT_FALSE(TaskState::finished().error.has_value());
}

// MinimalContent defines none of add_task, sub_task, close, resume, pause, priority or the clone
// methods, so the answers checked here come from the interface classes.
TEST(NdnTaskInterfaces, ContentTasksShareTheLeafAnswers) {
  auto task = std::make_shared<MinimalContent>();
  auto added = task->add_task("x", std::make_shared<MinimalContent>());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(added.error().msg(), "no implement");
  EXPECT_EQ(task->sub_task(std::nullopt), nullptr);
  EXPECT_EQ(task->sub_task("a"), nullptr);
  EXPECT_TRUE(task->close(true).has_value());
  // Both answers agree with control_state(), which is fixed at Normal in MinimalContent.
  EXPECT_EQ(task->resume().value(), TaskControlState::Normal);
  EXPECT_EQ(task->pause().value(), TaskControlState::Normal);
  EXPECT_EQ(task->priority(), 1);
  // Every clone is a handle on the same object.
  EXPECT_EQ(task->clone_transfer_task().get(), static_cast<quil_zav::ndn::TransferTask*>(task.get()));
  EXPECT_EQ(task->clone_download_task().get(), static_cast<DownloadTask*>(task.get()));
  EXPECT_EQ(task->clone_content_task().get(), task.get());
  EXPECT_EQ(task->group_path(), std::nullopt);
  task->on_attached("/a");
  EXPECT_EQ(task->group_path(), "/a");
}

// The coroutine holds its own handle on the task for the whole wait, so a group waited on this way
// cannot be dropped meanwhile. The target of out must outlive the wait.
asio::awaitable<void> wait_into(std::shared_ptr<DownloadTask> task, std::optional<Error>* out) {
  Error e = co_await task->wait_canceled();
  *out = std::move(e);
}

// Takes an already made wait instead of the task, so the coroutine itself keeps no handle on the
// group. The dropped-group test depends on this.
asio::awaitable<void> await_into(asio::awaitable<Error> w, std::optional<Error>* out) {
  // An awaitable can only be moved, and it is awaited once.
  Error e = co_await std::move(w);
  *out = std::move(e);
}

// Runs the io_context until `done` or a real-time bound.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  // Bounded by the steady clock, so a wait that never completes fails the test after about 2 s
  // instead of hanging it.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.run_for(1ms);
    // run_for leaves the io_context stopped when it runs out of work, and a stopped context would
    // run nothing in the next round.
    io.restart();
  }
  // Asks once more, so a result that arrived in the last round counts even if the time is up.
  return done();
}

// The ASSERT leaves only this helper, not the calling test, but it does keep the lines below from
// reading an empty optional.
void expect_user_canceled(const std::optional<Error>& e) {
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code(), ErrorCode::UserCanceled);
  EXPECT_EQ(e->msg(), "");
}

TEST(NdnGroupWaitCanceled, CompletesOnCancelAndAtOnceWhenAlreadyCanceled) {
  asio::io_context io;
  auto group = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  std::optional<Error> first, second;
  asio::co_spawn(io, wait_into(group, &first), asio::detached);
  // Lets the coroutine start and reach its wait, so the cancel below meets a pending waiter.
  // Without this run the test would cover the cancel-before-start case instead.
  io.run_for(5ms);
  io.restart();
  EXPECT_FALSE(first.has_value()) << "completed before any cancel";

  // Called outside the io_context's run, so the waiter's coroutine resumes only once run_until
  // drives the context again.
  EXPECT_EQ(group->cancel().value(), TaskControlState::Canceled);
  ASSERT_TRUE(run_until(io, [&] { return first.has_value(); }));
  expect_user_canceled(first);

  // No further cancel follows, so this wait can complete only from the state the first cancel left
  // behind.
  asio::co_spawn(io, wait_into(group, &second), asio::detached);
  ASSERT_TRUE(run_until(io, [&] { return second.has_value(); }));
  expect_user_canceled(second);
}

TEST(NdnGroupWaitCanceled, CancelBetweenCallAndAwaitIsNotMissed) {
  asio::io_context io;
  auto group = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
  std::optional<Error> got;
  // The wait registers when called; the cancel comes before the coroutine first runs.
  asio::co_spawn(io, wait_into(group, &got), asio::detached);
  (void)group->cancel_by_error(Error(ErrorCode::Timeout, "late"));
  // First run of the context in this test: the coroutine body starts here, when the group is
  // already canceled.
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  // The group was canceled with Timeout and "late", yet the waiter gets UserCanceled with an empty
  // message: the wait does not pass on the error given to cancel_by_error.
  expect_user_canceled(got);
}

// Covers the end of a group that nobody canceled: its destruction alone has to complete the wait.
TEST(NdnGroupWaitCanceled, DroppedGroupReleasesItsWaiters) {
  asio::io_context io;
  std::optional<Error> got;
  {
    auto group = DownloadGroup::create(SpeedSettings{}, quil_zav::ndn::kMaxGroupEntries, 0);
    // Called on the group directly, not through wait_into, whose task parameter would keep the
    // group alive past the block and leave the wait pending.
    auto waiting = group->wait_canceled();
    // The pending wait holds no handle on the group: dropping the last one wakes it.
    asio::co_spawn(io, await_into(std::move(waiting), &got), asio::detached);
    // Brings the coroutine to its suspension while the group still exists, so the check below
    // shows that the wait did not end early.
    io.run_for(5ms);
    io.restart();
    EXPECT_FALSE(got.has_value());
  }
  // The block's end has released the only handle the test held on the group.
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  // The same error as after a cancel, so a waiter cannot tell a dropped group from a canceled one
  // by it.
  expect_user_canceled(got);
}

}  // namespace

}  // namespace ndn_task_test
