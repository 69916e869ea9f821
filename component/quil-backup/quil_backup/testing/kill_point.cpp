#include "quil_backup/testing/kill_point.h"

#include <atomic>
#include <charconv>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

namespace quil_backup::testing {

#ifdef QUIL_RESTORE_KILL_POINTS
namespace kill_point_impl {

struct Target {
  std::string point;
  unsigned long long pass = 1;
};

const Target& target() {
  static const Target t = [] {
    Target out;
    const char* v = std::getenv("QUIL_RESTORE_KILL_AT");
    if (!v) return out;
    std::string_view text(v);
    const auto colon = text.find(':');
    out.point = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      const auto n = text.substr(colon + 1);
      std::from_chars(n.data(), n.data() + n.size(), out.pass);
    }
    return out;
  }();
  return t;
}

std::atomic<unsigned long long> passes{0};

std::mutex hook_mu;
std::shared_ptr<std::function<void(std::string_view)>> hook;

}  // namespace kill_point_impl

void set_point_hook(std::function<void(std::string_view point)> hook) {
  std::lock_guard lk(kill_point_impl::hook_mu);
  kill_point_impl::hook = hook ? std::make_shared<std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

void kill_point(std::string_view point) {
  std::shared_ptr<std::function<void(std::string_view)>> hook;
  {
    std::lock_guard lk(kill_point_impl::hook_mu);
    hook = kill_point_impl::hook;
  }
  if (hook) (*hook)(point);
  const auto& t = kill_point_impl::target();
  if (t.point.empty() || t.point != point) return;
  if (++kill_point_impl::passes == t.pass) std::raise(SIGKILL);
}
#else
void kill_point(std::string_view) {}
void set_point_hook(std::function<void(std::string_view)>) {}
#endif

}  // namespace quil_backup::testing
