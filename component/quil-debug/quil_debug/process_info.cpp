/*
 * Answers questions about the running process from state that other code may register and from the
 * operating system. The root provider and the argument list share one mutex and can be replaced at
 * any time; without them the default root and /proc serve. Thread numbers come from one atomic
 * counter and are kept, like names, in thread-local storage, so reading them takes no lock.
 */
#include "quil_debug/process_info.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

// POSIX leaves declaring the environment to the program.
extern "C" char** environ;

namespace quil_debug {
namespace debug_process_info {
namespace {

std::mutex g_mu;
std::function<std::filesystem::path()> g_root_provider;
std::optional<std::vector<std::string>> g_args;

std::atomic<uint64_t> g_next_thread_number{1};
thread_local uint64_t t_thread_number = 0;
thread_local std::optional<std::string> t_thread_name;

// Static initialisation runs on the main thread: it takes number 1 and the name "main".
const std::thread::id g_main_thread = [] {
  // Draws number 1 for this thread if no number was handed out before; the counter and the
  // thread-local number have constant initial values, so they are ready by now.
  current_thread_number();
  return std::this_thread::get_id();
}();

// A NUL-separated file of /proc, such as cmdline.
std::vector<std::string> read_nul_list(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  // Each NUL ends an entry: "a\0\0b\0" gives "a", "" and "b", and the last NUL adds no empty
  // entry. A file that can't be opened gives an empty list.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace
}  // namespace debug_process_info

void set_root_provider(std::function<std::filesystem::path()> provider) {
  std::lock_guard lk(debug_process_info::g_mu);
  debug_process_info::g_root_provider = std::move(provider);
}

std::filesystem::path root_path() {
  std::function<std::filesystem::path()> p;
  {
    std::lock_guard lk(debug_process_info::g_mu);
    // Copied so that the provider runs without g_mu held and may itself call functions that lock
    // it.
    p = debug_process_info::g_root_provider;
  }
  return p ? p() : std::filesystem::path(std::string(kDefaultRoot));
}

std::vector<std::string> process_args() {
  {
    std::lock_guard lk(debug_process_info::g_mu);
    if (debug_process_info::g_args) return *debug_process_info::g_args;
  }
  return debug_process_info::read_nul_list("/proc/self/cmdline");
}

void set_process_args(std::vector<std::string> args) {
  std::lock_guard lk(debug_process_info::g_mu);
  debug_process_info::g_args = std::move(args);
}

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    names.emplace_back(eq == std::string_view::npos ? entry : entry.substr(0, eq));
  }
  return names;
}

std::string log_file_stem() {
  auto args = process_args();
  if (args.empty() || args[0].empty()) return std::string(kFallbackStem);
  std::filesystem::path first(args[0]);
  // Only the last extension goes: "/x/a.tar.gz" gives "a.tar". A path ending in a slash has no
  // file name and takes the fallback.
  std::string stem = first.stem().string();
  return stem.empty() ? std::string(kFallbackStem) : stem;
}

uint64_t current_thread_number() {
  // Zero means not numbered yet, which is why the counter starts at 1.
  if (debug_process_info::t_thread_number == 0) debug_process_info::t_thread_number = debug_process_info::g_next_thread_number.fetch_add(1);
  return debug_process_info::t_thread_number;
}

void set_current_thread_name(std::string name) { debug_process_info::t_thread_name = std::move(name); }

std::optional<std::string> current_thread_name() {
  if (debug_process_info::t_thread_name) return debug_process_info::t_thread_name;
  if (std::this_thread::get_id() == debug_process_info::g_main_thread) return std::string("main");
  return std::nullopt;
}

void print_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  // Text and line feed go out in one write, so another thread's output can't fall between them.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace quil_debug
