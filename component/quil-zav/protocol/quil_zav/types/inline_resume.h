#pragma once
// `InlineResumeScope`: lets the waiters of types/waiter_list.h that are signalled inside
// it resume their tasks at once.
namespace quil_zav::types {

// While one lives on a thread, a waiter signalled there resumes its task inside the
// signalling call when the task's executor runs on this thread (else, as always, through
// a handler posted to that executor): the task then skips a turn of the executor. For a
// signalling side that holds no lock and has nothing left to do but return, such as a
// receive loop handing a reader its bytes. The resumed task runs without the scope, so
// what it signals in turn goes through the executor.
class InlineResumeScope {
 public:
  InlineResumeScope();
  ~InlineResumeScope();
  InlineResumeScope(const InlineResumeScope&) = delete;
  InlineResumeScope& operator=(const InlineResumeScope&) = delete;
  static bool active();

 private:
  bool previous_;
};

}  // namespace quil_zav::types
