// A listener out of descriptors: accept fails with EMFILE while the connection waits in
// the kernel's queue; the listener backs off and takes it once descriptors free up, and
// keeps accepting after. Runs in a child process (this binary again, one test) that
// lowers its own RLIMIT_NOFILE, so the test process keeps its descriptors; the child
// reports through its exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "iface_support.h"
#include <asio/error.hpp>

#include "quil_base/log/log.h"
#include "quil_platform/socket.h"
#include "quil_testing/eventually.h"
#include "quil_zav/interface/tcp.h"
#include "quil_zav/interface/tcp_box.h"

extern char** environ;

namespace interface_accept_limits_test {


namespace {
namespace interface = quil_zav::interface;
using iface_test::FakeHost;
using iface_test::Identity;
using iface_test::syn_box;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_zav::interface::TcpListener;

// Exit codes of the child, one per failed step.
enum ChildExit : int {
  kOk = 0,
  kSetupFailed = 10,
  kNoEmfile = 11,
  kAcceptedWhileFull = 12,
  kNotAcceptedAfterFree = 13,
  kSecondNotAccepted = 14,
  kRlimitFailed = 15,
};

const char* exit_text(int code) {
  switch (code) {
    case kSetupFailed: return "setup failed";
    case kNoEmfile: return "descriptors could not be exhausted, or accept never met EMFILE";
    case kAcceptedWhileFull: return "a connection was handed over while no descriptor was free";
    case kNotAcceptedAfterFree: return "the waiting connection was not accepted after descriptors freed";
    case kSecondNotAccepted: return "a later connection was not accepted";
    case kRlimitFailed: return "setrlimit failed";
    default: return "unexpected";
  }
}

// A blocking client on a descriptor made before the table filled up: connects and
// writes one frame.
bool connect_and_send(int fd, uint16_t port, const Bytes& frame) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  return frame.empty() || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
}

int child_main() {
  quil_base::log::ScopedCapture logs(quil_base::log::Level::Debug);
  Identity a = Identity::make("emfile-a", fixture_rsa(1024));
  Identity b = Identity::make("emfile-b", secp_key());
  auto host = std::make_shared<FakeHost>(b);
  auto listener = TcpListener::bind(endpoint("L4tcp127.0.0.1:0"), std::nullopt, std::nullopt);
  if (!listener) return kSetupFailed;
  (*listener)->start(host);
  const uint16_t port = (*listener)->bound_port();

  // Everything a connection needs is made while descriptors are still free.
  std::vector<Bytes> frames;
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    auto key = a.keystore.create_key(b.device, true);
    if (!key) return kSetupFailed;
    Bytes buf(quil_zav::interface::kBoxBufferSize + 2);
    auto rest = quil_zav::interface::encode_tcp_first_box(syn_box(a, b.id, *key), buf);
    if (!rest) return kSetupFailed;
    buf.resize(buf.size() - rest->size());
    frames.push_back(std::move(buf));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kSetupFailed;
    clients.push_back(fd);
  }

  // One connection while descriptors are free. Besides checking the listener, it runs
  // the paths the later ones take once first: the sanitizers' type checks cache their
  // results then, and an uncached check needs a pipe, which a full table cannot give.
  // The silent connection below must stay open for the whole run.
  host->first_box_timeout_ = std::chrono::milliseconds(std::chrono::hours(1));
  if (!connect_and_send(clients[0], port, frames[0])) return kSetupFailed;
  if (!host->wait_for([&] { return host->tcp_boxes.size() == 1; })) return kSetupFailed;
  {
    // The back-off path, likewise, right before the table fills.
    const std::error_code ec(EMFILE, asio::error::get_system_category());
    (void)quil_platform::socket::is_bad_descriptor(ec);
    (void)quil_platform::socket::is_accept_retry_error(ec);
    (void)(ec == asio::error_code(asio::error::would_block));
    constexpr std::string_view kLogTarget = "emfile-test";
    QLOG_DEBUG("warm {} {}", std::string("up"), ec.message());
    (void)logs.capture().count("warm", quil_base::log::Level::Warn);
  }

  // A small table, filled to the last descriptor.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kRlimitFailed;
  // Room for a few more than are open now (the test binary may hold many).
  size_t open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++open_now;
  }
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, open_now + 32);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return kRlimitFailed;
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != EMFILE) return kNoEmfile;
      break;
    }
    fillers.push_back(fd);
  }

  // The accept already waiting in the kernel holds the descriptor it will return, so one
  // more connection still gets through: a silent one, which the listener takes and then
  // waits on. The accept after it fails with EMFILE.
  if (!connect_and_send(clients[1], port, {})) return kSetupFailed;
  // This one completes its handshake in the kernel and waits there; a few back-off
  // rounds (each a warning) pass without a hand-over.
  if (!connect_and_send(clients[2], port, frames[2])) return kSetupFailed;
  const auto emfile_rounds = [&] { return logs.capture().count("Too many open files", quil_base::log::Level::Warn); };
  if (!quil_testing::eventually([&] { return emfile_rounds() >= 2; })) return kNoEmfile;
  {
    std::lock_guard l(host->mu);
    if (host->tcp_boxes.size() > 1) return kAcceptedWhileFull;
  }

  // Descriptors free up: the waiting connection is taken within a back-off or two.
  // The limit goes up first so that several slots open at once: with one closed filler
  // at a time, the accepted connection would take the only free slot.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, lim.rlim_cur + 64);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return kRlimitFailed;
  for (int fd : fillers) ::close(fd);
  fillers.clear();
  if (!host->wait_for([&] { return host->tcp_boxes.size() == 2; })) return kNotAcceptedAfterFree;
  // And the listener did not stop.
  if (!connect_and_send(clients[3], port, frames[3])) return kSetupFailed;
  if (!host->wait_for([&] { return host->tcp_boxes.size() == 3; })) return kSecondNotAccepted;

  (*listener)->stop();
  for (int fd : clients) ::close(fd);
  return kOk;
}

constexpr const char* kChildEnv = "QUIL_ACCEPT_LIMITS_CHILD";

// The child's side: runs only when started by the test below (a fresh process of this
// binary, so no thread of the test process is copied by fork).
TEST(TcpListenerLimits, DISABLED_ChildProcess) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs only as the child of KeepsAcceptingAfterDescriptorsRunOutAndFreeUp";
  int code = kSetupFailed;
  try {
    code = child_main();
  } catch (...) {
  }
  // `_exit` skips the exit handler that joins the host runners handed over (a handler
  // on a runner may drop the host's last reference): join them here, or the thread
  // checker reports the runner as leaked.
  FakeHost::join_ended_runners();
  std::fflush(stderr);
  ::_exit(code);
}

TEST(TcpListenerLimits, KeepsAcceptingAfterDescriptorsRunOutAndFreeUp) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=TcpListenerLimits.DISABLED_ChildProcess",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildEnv) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

  // Bounded wait: a child stuck past 3 min (its own waits give up after 30 s each) is
  // killed and fails the test.
  int status = 0;
  pid_t done = 0;
  if (!quil_testing::eventually([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, 180s)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kOk) << exit_text(WEXITSTATUS(status));
}

}  // namespace

}  // namespace interface_accept_limits_test
