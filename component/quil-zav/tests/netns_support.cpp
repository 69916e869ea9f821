/*
 * Sets up namespaces by running ip, ethtool and tc through sh(), with a non-zero code as failure
 * and the captured output as its reason. A NetnsPair fixes its names first, then runs its commands
 * in order and stops at the first failure, which callers must look for in error(). The process id
 * in each namespace name lets sweep_stale tell leftovers from namespaces still in use. enter_netns
 * makes the system call itself, since a child process could not move the calling thread.
 */
#include "netns_support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "quil_testing/command.h"

namespace netns_test {

Shell sh(const std::string& cmd, const std::string& input) {
  Shell r;
  if (input.empty()) {
    r.rc = quil_testing::run(cmd, &r.out, true);
    return r;
  }
  static int serial = 0;
  const auto in_path = std::filesystem::temp_directory_path() /
                       ("qzav_netns_" + std::to_string(::getpid()) + "_" + std::to_string(++serial) + ".in");
  {
    // A short write (a full disk) must not pass for an empty script: nft -f reads an
    // empty input as nothing to change and exits 0, which left a drop rule in place.
    std::ofstream f(in_path, std::ios::binary);
    f << input;
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state tested next.
    f.close();
    if (!f) {
      // Saved before remove(), which may overwrite errno. rc keeps its initial -1 on this path, so
      // callers see a failure though no command ran.
      const int e = errno;
      std::error_code ec;
      std::filesystem::remove(in_path, ec);
      r.out = "cannot write the input of `" + cmd + "` to " + in_path.string() + ": " + std::strerror(e);
      return r;
    }
  }
  r.rc = quil_testing::run(cmd + " <" + in_path.string(), &r.out, true);
  std::filesystem::remove(in_path);
  return r;
}

std::string missing_root_or_tools(std::initializer_list<const char*> tools) {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  for (const char* tool : tools)
    if (sh(std::string("command -v ") + tool).rc != 0) return std::string("`") + tool + "` is not installed";
  return {};
}

std::string missing_netns_with_nft(std::string_view prefix) {
  if (auto why = missing_root_or_tools({"ip", "nft", "ethtool"}); !why.empty()) return why;
  const std::string probe = std::string(prefix) + std::to_string(::getpid()) + "-probe";
  const auto made = sh("ip netns add " + probe);
  if (made.rc != 0) return "`ip netns add` failed: " + made.out;
  const auto nft = sh("ip netns exec " + probe + " nft list ruleset");
  // Deleted before the result is looked at, so the probe goes whether or not nft ran.
  sh("ip netns del " + probe);
  if (nft.rc != 0) return "nft does not run in a namespace: " + nft.out;
  return {};
}

bool enter_netns(const std::string& ns, std::string& error) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    error = "setns into " + ns + " failed: " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

NetnsPair::NetnsPair(std::string prefix, const std::string& subnet, const std::string& veth)
    : prefix_(std::move(prefix)) {
  sweep_stale(prefix_);
  const int n = next_serial();
  const auto tag = std::to_string(::getpid()) + "-" + std::to_string(n);
  ns_[0] = prefix_ + tag + "-a";
  ns_[1] = prefix_ + tag + "-b";
  // The pid is cut to six digits to bound the length: "qp", pid 1234567 and n 1 give
  // "qp234567_1a", and the peer differs only in its last letter.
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
      // Each UDP datagram crosses the pair alone, as on a wire: a segmented send is cut
      // into its datagrams before the pair, so the peer's input rules see each one.
      "ip netns exec " + ns_[0] + " ethtool -K " + dev_[0] + " tx-udp-segmentation off",
      "ip netns exec " + ns_[1] + " ethtool -K " + dev_[1] + " tx-udp-segmentation off",
      "ip -n " + ns_[0] + " link set " + dev_[0] + " up",
      "ip -n " + ns_[1] + " link set " + dev_[1] + " up",
      "ip -n " + ns_[0] + " link set lo up",
      "ip -n " + ns_[1] + " link set lo up",
  };
  for (const auto& c : cmds) {
    if (auto r = sh(c); r.rc != 0) {
      // Returning instead of throwing lets the destructor run and delete whatever was already
      // created.
      error_ = c + ": " + r.out;
      return;
    }
  }
}
NetnsPair::~NetnsPair() {
  for (const auto& n : ns_)
    if (!n.empty()) sh("ip netns del " + n);
}

std::optional<std::string> NetnsPair::shape(const std::string& qdisc) const {
  for (int i = 0; i < 2; ++i) {
    // replace works with or without an earlier root qdisc, so shape can be called repeatedly. End
    // 0 is already changed when end 1 fails.
    auto r = sh(exec(i) + "tc qdisc replace dev " + dev_[i] + " root " + qdisc);
    while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
    if (r.rc != 0) return r.out.empty() ? std::string("tc failed") : r.out;
  }
  return std::nullopt;
}

void NetnsPair::sweep_stale(const std::string& prefix) {
  const auto list = sh("ip netns list");
  // Group 1 is the whole name and group 2 the pid: "qpkg-4321-1-a (id: 0)" gives "qpkg-4321-1-a"
  // and "4321", as \S+ stops at the space. The prefix is read as regex text. Probe namespaces
  // match too.
  const std::regex re("^(" + prefix + R"((\d+)-\S+))");
  std::istringstream lines(list.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    if (!std::filesystem::exists("/proc/" + m[2].str())) sh("ip netns del " + m[1].str());
  }
}

int NetnsPair::next_serial() {
  // Shared by all pairs in the process, so pairs alive together get different names; the first
  // gets 1.
  static int serial = 0;
  return ++serial;
}

}  // namespace netns_test
