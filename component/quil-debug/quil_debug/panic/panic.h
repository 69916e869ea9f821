#pragma once
// The panic path. quil_debug::panic(text) (or quil_base::panic, which every component
// calls) runs the installed hook and aborts. The hook built here captures the stack,
// builds a QuilPanicInfo, logs it, and on a handler thread writes the panic file
// {root}/log/panic/{product}/{service}_panic_{hash}.log, hands the record to the bug
// reporters and the panic listeners, and (when asked) ends the process with -1.
//
//   auto manager = PanicBuilder("quil-tools", "hox-installer").build();
//   manager->start();
//
// The panic module's types live in namespace quil_debug, beside quil_debug::panic.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_debug/panic/stack.h"

namespace quil_debug {

// Ends the process through the panic path: the hook runs (panic file, reports), then
// the process aborts. For violated internal invariants only.
[[noreturn]] void panic(std::string_view message, const std::source_location& where = std::source_location::current());

// The panic record.
struct QuilPanicInfo {
  std::string msg;              // message line, "\n", frame list (offsets only)
  std::string msg_with_symbol;  // message line, "\n", symbolised trace
  std::string hash;             // 32 lower-case hex digits identifying the stack

  // What the panicking code said and where.
  struct Details {
    std::optional<std::string> message;  // absent: a payload that is not text
    std::optional<std::string> file;     // absent: no location
    uint32_t line = 0;
    std::optional<std::string> thread_name;
  };
  // The placeholder for a payload that is not text.
  static constexpr std::string_view kNonTextPayload = "<non-text panic payload>";

  // Builds the record from a captured stack (the capture's own frames are left out of
  // the symbolised trace, not of the frame list) and logs it: the hash at info, then msg
  // and msg_with_symbol at warn.
  static QuilPanicInfo create(const stack::CapturedStack& stack, const Details& details);
  // "thread 'worker' panicked at 'text': src/task:7"
  static std::string message_line(const Details& details);

  // {"msg":...,"msg_with_symbol":...,"hash":...}, compact.
  std::string to_json() const;
  // QuilPanicInfo { msg: "...", msg_with_symbol: "...", hash: "..." }
  std::string debug_string() const;
};

// The interface of every bug reporter.
class BugReportHandler {
 public:
  virtual ~BugReportHandler() = default;
  virtual quil_base::Result<void> notify(std::string_view product_name, std::string_view service_name,
                                         const QuilPanicInfo& info) = 0;
};

using PanicListener = std::function<quil_base::Result<void>(const QuilPanicInfo&)>;

class PanicManager;

class PanicBuilder {
 public:
  // Both names must be non-empty (panics otherwise). The panic folder is
  // {root}/log/panic/{product} under the registered root, or the given one.
  PanicBuilder(std::string product_name, std::string service_name);
  PanicBuilder(const std::filesystem::path& root, std::string product_name, std::string service_name);

  PanicBuilder& log_to_file(bool v);
  PanicBuilder& disable_bug_report(bool v);
  PanicBuilder& exit_on_panic(bool v);
  // The pause before the exit of exit_on_panic (3 s).
  PanicBuilder& exit_delay(std::chrono::milliseconds d);
  // With reporters given, debug.toml and the channel defaults are not consulted.
  PanicBuilder& add_reporter(std::shared_ptr<BugReportHandler> reporter);

  // Consumes the builder.
  std::shared_ptr<PanicManager> build();

 private:
  std::filesystem::path panic_dir_;
  std::string product_name_;
  std::string service_name_;
  std::vector<std::shared_ptr<BugReportHandler>> reporters_;
  bool log_to_file_ = true;
  bool disable_bug_report_ = false;
  bool exit_on_panic_ = false;
  std::chrono::milliseconds exit_delay_{3000};
};

class PanicManager : public std::enable_shared_from_this<PanicManager> {
 public:
  // Installs the process panic hook (replacing any earlier one, which is not called) and
  // routes uncaught exceptions to it. Refused on a thread that is panicking.
  void start();
  // The handling of one panic: file, report, listeners, exit. Called by the hook.
  void on_panic(const QuilPanicInfo& info);

  void add_listener(PanicListener listener);

  const std::filesystem::path& panic_dir() const { return panic_dir_; }
  bool has_reporter() const { return reporter_ != nullptr; }
  // The panic file name for a hash.
  std::filesystem::path panic_file(std::string_view hash) const;

 private:
  friend class PanicBuilder;
  PanicManager() = default;

  std::filesystem::path panic_dir_;
  std::shared_ptr<BugReportHandler> reporter_;
  std::string product_name_;
  std::string service_name_;
  std::mutex listeners_mu_;
  std::vector<PanicListener> listeners_;
  bool log_to_file_ = true;
  bool exit_on_panic_ = false;
  std::chrono::milliseconds exit_delay_{3000};
};

}  // namespace quil_debug
