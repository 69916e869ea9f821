/*
 * Turns a panic or an uncaught exception into one record and carries it through the configured
 * outputs. PanicManager::start publishes the manager in a process-wide slot, then points the panic
 * hook and the terminate handler at this code. The hook captures the stack on the failing thread,
 * builds and logs the record, then has the published manager handle it on another thread while it
 * waits. Handling keeps a fixed order: panic file, bug reporters, listeners, optional exit.
 * Building a manager installs nothing until start is called.
 */
#include "quil_debug/panic/panic.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_debug/bug_report/manager.h"
#include "quil_debug/process_info.h"
#include "quil_platform/fs.h"

namespace quil_debug {
namespace {

using quil_base::log::Level;

}  // namespace

namespace panic_panic {
namespace {

constexpr std::string_view kPanicTarget = "quil_debug::panic::panic";
constexpr std::string_view kManagerTarget = "quil_debug::panic::manager";

// Held just to copy or replace g_manager, not while a panic is being handled.
std::mutex g_manager_mu;
// Shared ownership keeps the started manager alive even when the caller drops its own pointer.
std::shared_ptr<PanicManager> g_manager;
// Set by the hook and not cleared, since the process aborts afterwards. It is per thread, so the
// handler thread does not see it set.
thread_local bool t_panicking = false;

// "2023_05_15 10:20:30.123456789", local time.
std::string panic_file_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the fraction non-negative before the epoch too: -0.25 s
  // gives -1 s and 750000000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::tm tm = fmt::localtime(std::time_t(secs.count()));
  return fmt::format("{:%Y_%m_%d %H:%M:%S}.{:09}", tm, nanos);
}

std::shared_ptr<PanicManager> current_manager() {
  std::lock_guard lk(g_manager_mu);
  return g_manager;
}

// Runs on the panicking thread, from quil_base::panic; quil_base::panic aborts afterwards.
__attribute__((noinline)) void panic_hook(std::string_view message, const std::source_location& where) {
  t_panicking = true;
  stack::CapturedStack captured = stack::capture_stack();
  QuilPanicInfo::Details details;
  details.message = std::string(message);
  // terminate_handler passes a default location, which may hold no file name; file then stays
  // absent and message_line leaves the position out.
  if (where.file_name() && *where.file_name()) {
    details.file = where.file_name();
    details.line = where.line();
  }
  details.thread_name = current_thread_name();
  // The hook's and the panic entry's frames stay in the record.
  QuilPanicInfo info = QuilPanicInfo::create(captured, details);
  std::shared_ptr<PanicManager> manager = current_manager();
  if (!manager) return;
  // The handling runs on its own thread; this thread waits for it.
  try {
    // The lambda refers to info and manager on this stack; join keeps both alive until the
    // handling ends.
    std::thread handler([&] { manager->on_panic(info); });
    handler.join();
  } catch (const std::exception&) {
    // Reached when the thread cannot be started: the panic is then handled on this thread instead
    // of being lost.
    manager->on_panic(info);
  }
}

// Uncaught exceptions take the panic path, with the exception's text as the message.
[[noreturn]] void terminate_handler() {
  // This text remains when the thrown object does not derive from std::exception, as with throw
  // 42.
  std::string message = std::string(QuilPanicInfo::kNonTextPayload);
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      // Rethrowing is how the stored exception's type is recovered, so that what() can be read.
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
    }
  } else {
    message = "std::terminate called without an active exception";
  }
  quil_base::panic(message, std::source_location());
}

std::string json_string(const std::string& s) {
  // Invalid UTF-8 is replaced, where the default handler would throw in the middle of a panic. The
  // result already has its quotes, so to_json adds none.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace
}  // namespace panic_panic

void panic(std::string_view message, const std::source_location& where) { quil_base::panic(message, where); }

std::string QuilPanicInfo::message_line(const Details& d) {
  std::string name = d.thread_name.value_or("unnamed");
  std::string text = d.message.value_or(std::string(kNonTextPayload));
  if (d.file) return fmt::format("thread '{}' panicked at '{}': {}:{}", name, text, *d.file, d.line);
  return fmt::format("thread '{}' panicked at '{}'", name, text);
}

QuilPanicInfo QuilPanicInfo::create(const stack::CapturedStack& captured, const Details& details) {
  QuilPanicInfo info;
  std::string line = message_line(details);
  info.msg = line + "\n" + stack::frame_list(captured);
  info.msg_with_symbol = line + "\n" + stack::symbolised_trace(captured, captured.own_frames);
  // Depends on the frames and not on the message, so two panics with different texts but the same
  // stack share a hash and a panic file name.
  info.hash = stack::stack_hash(captured);
  QLOG_TARGET(Level::Info, panic_panic::kPanicTarget, "stack_hash=\n{}", info.hash);
  QLOG_TARGET(Level::Warn, panic_panic::kPanicTarget, "{}", info.msg);
  QLOG_TARGET(Level::Warn, panic_panic::kPanicTarget, "{}", info.msg_with_symbol);
  return info;
}

std::string QuilPanicInfo::to_json() const {
  return fmt::format("{{\"msg\":{},\"msg_with_symbol\":{},\"hash\":{}}}", panic_panic::json_string(msg), panic_panic::json_string(msg_with_symbol),
                     panic_panic::json_string(hash));
}

std::string QuilPanicInfo::debug_string() const {
  using quil_base::base::debug_str;
  return fmt::format("QuilPanicInfo {{ msg: {}, msg_with_symbol: {}, hash: {} }}", debug_str(msg),
                     debug_str(msg_with_symbol), debug_str(hash));
}

PanicBuilder::PanicBuilder(std::string product_name, std::string service_name)
    : PanicBuilder(root_path(), std::move(product_name), std::move(service_name)) {}

PanicBuilder::PanicBuilder(const std::filesystem::path& root, std::string product_name, std::string service_name)
    : product_name_(std::move(product_name)), service_name_(std::move(service_name)) {
  // Checked before the path is put together: an empty product would leave the files directly in
  // log/panic.
  if (product_name_.empty()) quil_base::panic("assertion failed: !product_name.is_empty()");
  if (service_name_.empty()) quil_base::panic("assertion failed: !service_name.is_empty()");
  panic_dir_ = root / "log/panic" / product_name_;
}

PanicBuilder& PanicBuilder::log_to_file(bool v) {
  log_to_file_ = v;
  return *this;
}
PanicBuilder& PanicBuilder::disable_bug_report(bool v) {
  disable_bug_report_ = v;
  return *this;
}
PanicBuilder& PanicBuilder::exit_on_panic(bool v) {
  exit_on_panic_ = v;
  return *this;
}
PanicBuilder& PanicBuilder::exit_delay(std::chrono::milliseconds d) {
  exit_delay_ = d;
  return *this;
}
PanicBuilder& PanicBuilder::add_reporter(std::shared_ptr<BugReportHandler> reporter) {
  reporters_.push_back(std::move(reporter));
  return *this;
}

std::shared_ptr<PanicManager> PanicBuilder::build() {
  // The constructor is private, which std::make_shared cannot reach; the builder can as a friend.
  std::shared_ptr<PanicManager> m(new PanicManager());
  m->panic_dir_ = std::move(panic_dir_);
  m->product_name_ = std::move(product_name_);
  m->service_name_ = std::move(service_name_);
  m->log_to_file_ = log_to_file_;
  m->exit_on_panic_ = exit_on_panic_;
  m->exit_delay_ = exit_delay_;
  if (!disable_bug_report_) {
    // The defaults are created only when reporting is on and no reporter was added. With reporting
    // disabled, reporter_ stays null and on_panic skips that step, even if reporters were added.
    if (reporters_.empty()) reporters_ = bug_report::BugReportManager::new_reporters();
    m->reporter_ = std::make_shared<bug_report::BugReportManager>(std::move(reporters_));
  }
  return m;
}

void PanicManager::start() {
  if (panic_panic::t_panicking) {
    QLOG_TARGET(Level::Error, panic_panic::kManagerTarget, "cannot install the panic hook from a panicking thread");
    return;
  }
  {
    // The manager is published before the hook is installed, so a panic right after installation
    // finds it. shared_from_this needs a manager owned by a shared_ptr, as build returns it.
    std::lock_guard lk(panic_panic::g_manager_mu);
    panic_panic::g_manager = shared_from_this();
  }
  quil_base::set_panic_hook(&panic_panic::panic_hook);
  std::set_terminate(&panic_panic::terminate_handler);
}

std::filesystem::path PanicManager::panic_file(std::string_view hash) const {
  return panic_dir_ / fmt::format("{}_panic_{}.log", service_name_, hash);
}

void PanicManager::add_listener(PanicListener listener) {
  // on_panic holds this mutex while the listeners run, so an addition from another thread waits,
  // and a listener must not add one itself.
  std::lock_guard lk(listeners_mu_);
  listeners_.push_back(std::move(listener));
}

void PanicManager::on_panic(const QuilPanicInfo& info) {
  if (log_to_file_) {
    std::error_code ec;
    std::filesystem::create_directories(panic_dir_, ec);
    if (ec || !std::filesystem::is_directory(panic_dir_)) {
      // Supplies a reason for the log line when creation reported no error but the path is not a
      // directory. A failure here is only logged; the later steps still run.
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      QLOG_TARGET(Level::Error, panic_panic::kManagerTarget, "create panic dir failed! dir={}, {}", panic_dir_.string(), ec.message());
    } else {
      std::string content =
          panic_panic::panic_file_time(quil_base::base::clock().wall_now()) + "\n" + info.msg_with_symbol + "\n" + info.msg;
      // The name holds no time, so a repeated stack maps to the same path.
      auto file = panic_file(info.hash);
      // Written through a temporary file: a panic file is whole or absent.
      if (auto w = quil_platform::fs::write_file_atomic(file, std::string_view(content)); !w)
        QLOG_TARGET(Level::Error, panic_panic::kManagerTarget, "write panic log failed! dir={}, {}", file.string(), w.error().message());
    }
  }
  if (reporter_) {
    QLOG_TARGET(Level::Info, panic_panic::kManagerTarget, "will report panic......");
    (void)reporter_->notify(product_name_, service_name_, info);
  }
  {
    std::lock_guard lk(listeners_mu_);
    // Listeners run in the order they were added, and the first that returns an error stops the
    // rest.
    for (auto& l : listeners_)
      if (!l(info)) break;
  }
  if (exit_on_panic_) {
    // Flushed before the pause so the record is already written out if the process is killed
    // during the delay; the second flush covers the lines logged since.
    quil_base::log::flush();
    QLOG_TARGET(Level::Error, panic_panic::kManagerTarget, "process will exit on panic......");
    std::this_thread::sleep_for(exit_delay_);
    QLOG_TARGET(Level::Error, panic_panic::kManagerTarget, "process exit on panic......");
    quil_base::log::flush();
    std::fflush(nullptr);
    // Skips static destructors and atexit handlers, and does not promise to flush C streams, hence
    // the fflush before it. The panicking thread is still waiting in join, so its abort is not
    // reached.
    std::_Exit(-1);
  }
}

}  // namespace quil_debug
