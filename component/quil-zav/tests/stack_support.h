#pragma once
// What the stack tests share: a local identity (key pair and a device whose body asks
// for loopback UDP and TCP on port 0), opening a real ZavStack with it, running a
// coroutine on the stack's executor, and the sockets the process holds as the kernel
// lists them (/proc/net, matched to /proc/self/fd by inode).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <compare>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "eventually.h"
#include "quil_base/crypto/private_key.h"
#include "quil_zav/stack/stack.h"
#include "zav_test_util.h"

namespace stack_test {

using namespace std::chrono_literals;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_zav::stack::StackGuard;
using quil_zav::stack::StackOpenParams;
using quil_zav::stack::ZavStack;

struct LocalIdentity {
  quil_base::crypto::PrivateKey key;
  Device device;
  DeviceId id;

  // `endpoints` are what the body asks to bind.
  static LocalIdentity make(std::string_view label,
                            std::vector<std::string> endpoints = {"L4udp127.0.0.1:0", "L4tcp127.0.0.1:0"}) {
    auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
    std::vector<quil_base::base::Endpoint> eps;
    for (const auto& e : endpoints) eps.push_back(zav_test::endpoint(e));
    // A label unique per call: two identities of one label are two devices.
    static std::atomic<int> n{0};
    auto d = zav_test::make_device(std::string(label) + "-" + std::to_string(n++), key.public_key(), eps);
    auto id = quil_base::objects::object_impl::device_id(d.desc).value();
    return LocalIdentity{std::move(key), std::move(d), id};
  }
};

// `me`'s device with its body signed by its own key (what peers and SNs publish).
inline Device signed_device(const LocalIdentity& me) {
  Device d = me.device;
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(me.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

inline quil_base::Result<StackGuard> open_stack(const LocalIdentity& me, StackOpenParams params = StackOpenParams::make()) {
  return ZavStack::open(me.device, me.key, std::move(params));
}

// Runs `op` on the stack's executor; nullopt when it took longer than `limit`.
template <class T>
std::optional<T> run_on(const ZavStack& s, asio::awaitable<T> op, std::chrono::milliseconds limit = 30000ms) {
  auto f = asio::co_spawn(s.executor(), std::move(op), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

using zav_test::eventually;

inline size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline size_t fd_count() { return count_entries("/proc/self/fd"); }
inline size_t thread_count() { return count_entries("/proc/self/task"); }

// One socket of this process as /proc/net lists it.
struct KernelSocket {
  std::string proto;  // "udp", "tcp", "udp6", "tcp6"
  uint16_t local_port = 0;
  bool listening = false;  // TCP state 0A
  friend auto operator<=>(const KernelSocket&, const KernelSocket&) = default;
  friend bool operator==(const KernelSocket&, const KernelSocket&) = default;
};

inline std::set<unsigned long> socket_inodes() {
  std::set<unsigned long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

// The bound UDP sockets and listening TCP sockets of this process (connected TCP
// sockets left out).
inline std::set<KernelSocket> bound_sockets() {
  const auto inodes = socket_inodes();
  std::set<KernelSocket> out;
  for (const char* proto : {"udp", "tcp", "udp6", "tcp6"}) {
    std::ifstream in(std::string("/proc/self/net/") + proto);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (!inodes.count(std::stoul(inode))) continue;
      const bool tcp = std::string_view(proto).starts_with("tcp");
      if (tcp && st != "0A") continue;
      const auto colon = local.rfind(':');
      out.insert(KernelSocket{proto, uint16_t(std::stoul(local.substr(colon + 1), nullptr, 16)), tcp});
    }
  }
  return out;
}

}  // namespace stack_test
