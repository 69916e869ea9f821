#pragma once
// Two network namespaces joined by a veth pair, for the suites that put a real path
// (nft drops, tc qdiscs) between two ends: the namespaces are named after this process,
// deleted when the pair goes (also when the test failed), and ones left by a process
// that died are swept first. Also a shell runner that captures what a command printed.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string_view>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "quil_testing/command.h"

namespace netns_test {

struct Shell {
  int rc = -1;
  std::string out;
};

// Runs `cmd` by /bin/sh with its output (stderr too) captured; `input`, when given,
// goes to its standard input.
inline Shell sh(const std::string& cmd, const std::string& input = {}) {
  Shell r;
  if (input.empty()) {
    r.rc = quil_testing::run(cmd, &r.out, true);
    return r;
  }
  static int serial = 0;
  const auto in_path = std::filesystem::temp_directory_path() /
                       ("qzav_netns_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".in");
  {
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  r.rc = quil_testing::run(cmd + " <" + in_path.string(), &r.out, true);
  std::filesystem::remove(in_path);
  return r;
}

// Why namespace runs cannot happen here (not root, or one of `tools` missing), or empty.
inline std::string missing_root_or_tools(std::initializer_list<const char*> tools) {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : tools)
    if (sh(std::string("command -v ") + tool).rc != 0) return std::string("`") + tool + "` is not installed";
  return {};
}

// Why namespace runs with nftables cannot happen here, or empty: root, `ip` and `nft`,
// and a probe namespace "<prefix><pid>-probe" in which nft runs.
inline std::string missing_netns_with_nft(std::string_view prefix) {
  if (auto why = missing_root_or_tools({"ip", "nft"}); !why.empty()) return why;
  const std::string probe = std::string(prefix) + std::to_string(::getpid()) + "-probe";
  const auto made = sh("ip netns add " + probe);
  if (made.rc != 0) return "`ip netns add` failed: " + made.out;
  const auto nft = sh("ip netns exec " + probe + " nft list ruleset");
  sh("ip netns del " + probe);
  if (nft.rc != 0) return "nft does not run in a namespace: " + nft.out;
  return {};
}

// Namespaces "<prefix><pid>-<n>-a|b" with a veth pair between them: A has
// <subnet>.1/24, B <subnet>.2/24 (the addresses exist only inside the namespaces).
// `veth` names the devices "<veth><pid>_<n>a|b" (kept within the 15 characters a device
// name may have, so at most 3 characters).
class NetnsPair {
 public:
  NetnsPair(std::string prefix, const std::string& subnet, const std::string& veth) : prefix_(std::move(prefix)) {
    sweep_stale(prefix_);
    const int n = next_serial();
    const auto tag = std::to_string(::getpid()) + "-" + std::to_string(n);
    ns_[0] = prefix_ + tag + "-a";
    ns_[1] = prefix_ + tag + "-b";
    dev_[0] = veth.substr(0, 3) + std::to_string(::getpid() % 1000000) + "_" + std::to_string(n) + "a";
    dev_[1] = dev_[0].substr(0, dev_[0].size() - 1) + "b";
    addr_[0] = subnet + ".1";
    addr_[1] = subnet + ".2";
    const std::string cmds[] = {
        "ip netns add " + ns_[0],
        "ip netns add " + ns_[1],
        "ip link add " + dev_[0] + " netns " + ns_[0] + " type veth peer name " + dev_[1] + " netns " + ns_[1],
        "ip -n " + ns_[0] + " addr add " + addr_[0] + "/24 dev " + dev_[0],
        "ip -n " + ns_[1] + " addr add " + addr_[1] + "/24 dev " + dev_[1],
        "ip -n " + ns_[0] + " link set " + dev_[0] + " up",
        "ip -n " + ns_[1] + " link set " + dev_[1] + " up",
        "ip -n " + ns_[0] + " link set lo up",
        "ip -n " + ns_[1] + " link set lo up",
    };
    for (const auto& c : cmds) {
      if (auto r = sh(c); r.rc != 0) {
        error_ = c + ": " + r.out;
        return;
      }
    }
  }
  ~NetnsPair() {
    for (const auto& n : ns_)
      if (!n.empty()) sh("ip netns del " + n);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // What failed while setting the pair up, or empty.
  const std::string& error() const { return error_; }
  const std::string& name(int i) const { return ns_[i]; }
  // The address of end `i` (0: A, 1: B).
  const std::string& addr(int i) const { return addr_[i]; }
  // The veth device of end `i`.
  const std::string& device(int i) const { return dev_[i]; }
  // The prefix that runs a command inside namespace `i`.
  std::string exec(int i) const { return "ip netns exec " + ns_[i] + " "; }

  // Loads an nft script into namespace `i`.
  Shell nft(int i, const std::string& script) const { return sh(exec(i) + "nft -f -", script); }

  // Puts `qdisc` (e.g. "netem delay 25ms loss 1%") as the root qdisc of both ends. nullopt
  // when it is in place; else tc's answer.
  std::optional<std::string> shape(const std::string& qdisc) const {
    for (int i = 0; i < 2; ++i) {
      auto r = sh(exec(i) + "tc qdisc replace dev " + dev_[i] + " root " + qdisc);
      while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
      if (r.rc != 0) return r.out.empty() ? std::string("tc failed") : r.out;
    }
    return std::nullopt;
  }

  // Runs `f` on a thread of its own inside namespace `i` and gives its result: sockets
  // it opens, and threads it starts, live there.
  template <class F>
  auto inside(int i, F f) const -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    std::string err;
    std::thread t([&] {
      const int fd = ::open(("/run/netns/" + ns_[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        err = "setns into " + ns_[i] + " failed: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      task();
    });
    t.join();
    if (!err.empty()) throw std::runtime_error(err);
    return fut.get();
  }

  // Deletes namespaces "<prefix><pid>-..." whose process is gone.
  static void sweep_stale(const std::string& prefix) {
    const auto list = sh("ip netns list");
    const std::regex re("^(" + prefix + R"((\d+)-\S+))");
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, re)) continue;
      if (!std::filesystem::exists("/proc/" + m[2].str())) sh("ip netns del " + m[1].str());
    }
  }

 private:
  static int next_serial() {
    static int serial = 0;
    return ++serial;
  }

  std::string prefix_;
  std::string ns_[2];
  std::string dev_[2];
  std::string addr_[2];
  std::string error_;
};

}  // namespace netns_test
