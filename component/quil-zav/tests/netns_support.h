#pragma once
// Two network namespaces joined by a veth pair, for the suites that put a real path
// (nft drops, tc qdiscs) between two ends: the namespaces are named after this process,
// deleted when the pair goes (also when the test failed), and ones left by a process
// that died are swept first. Also a shell runner that captures what a command printed.
#include <future>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace netns_test {

struct Shell {
  int rc = -1;
  std::string out;
};

// Runs `cmd` by /bin/sh with its output (stderr too) captured; `input`, when given,
// goes to its standard input.
Shell sh(const std::string& cmd, const std::string& input = {});

// Why namespace runs cannot happen here (not root, or one of `tools` missing), or empty.
std::string missing_root_or_tools(std::initializer_list<const char*> tools);

// Why namespace runs with nftables cannot happen here, or empty: root, `ip`, `nft` and
// `ethtool`, and a probe namespace "<prefix><pid>-probe" in which nft runs.
std::string missing_netns_with_nft(std::string_view prefix);

// Moves the calling thread into the named network namespace; false with the reason in
// `error` when it cannot.
bool enter_netns(const std::string& ns, std::string& error);

// Namespaces "<prefix><pid>-<n>-a|b" with a veth pair between them: A has
// <subnet>.1/24, B <subnet>.2/24 (the addresses exist only inside the namespaces).
// `veth` names the devices "<veth><pid>_<n>a|b" (kept within the 15 characters a device
// name may have, so at most 3 characters).
class NetnsPair {
 public:
  NetnsPair(std::string prefix, const std::string& subnet, const std::string& veth);
  ~NetnsPair();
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
  std::optional<std::string> shape(const std::string& qdisc) const;

  // Runs `f` on a thread of its own inside namespace `i` and gives its result: sockets
  // it opens, and threads it starts, live there.
  template <class F>
  auto inside(int i, F f) const -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    std::string err;
    std::thread t([&] {
      if (enter_netns(ns_[i], err)) task();
    });
    t.join();
    if (!err.empty()) throw std::runtime_error(err);
    return fut.get();
  }

  // Deletes namespaces "<prefix><pid>-..." whose process is gone.
  static void sweep_stale(const std::string& prefix);

 private:
  static int next_serial();

  std::string prefix_;
  std::string ns_[2];
  std::string dev_[2];
  std::string addr_[2];
  std::string error_;
};

}  // namespace netns_test
