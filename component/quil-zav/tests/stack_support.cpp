#include "stack_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quil_testing/command.h"
#include "quil_zav/sn/client/manager.h"
#include "stream_support.h"
#include "tunnel_support.h"

namespace stack_test {

LocalIdentity LocalIdentity::make(std::string_view label, std::vector<std::string> endpoints) {
  auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& e : endpoints) eps.push_back(zav_test::endpoint(e));
  // A label unique per call: two identities of one label are two devices.
  static std::atomic<int> n{0};
  auto d = zav_test::make_device(std::string(label) + "-" + std::to_string(n++), key.public_key(), eps);
  auto id = quil_base::objects::object_impl::device_id(d.desc).value();
  return LocalIdentity{std::move(key), std::move(d), id};
}

Device signed_device(const LocalIdentity& me) {
  Device d = me.device;
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(me.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

quil_base::Result<StackGuard> open_stack(const LocalIdentity& me, StackOpenParams params) {
  return ZavStack::open(me.device, me.key, std::move(params));
}

std::shared_ptr<quil_zav::sn::client::ping::PingClients> ping_sn(const std::shared_ptr<StackSnHost>& host,
                                                                 const std::shared_ptr<ZavStack>& s, const Device& sn) {
  namespace snc = quil_zav::sn::client;
  auto client = s->sn_client();
  auto set = snc::ping::PingClients::make(std::weak_ptr<snc::SnClientHost>(host), client->sequence(), s->net_listener(),
                                          client->cache(), {sn}, s->local_device());
  client->reset_ping(set);
  set->start();
  return set;
}

size_t count_entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

size_t fd_count() { return count_entries("/proc/self/fd"); }

size_t thread_count() { return count_entries("/proc/self/task"); }

std::set<unsigned long> socket_inodes() {
  std::set<unsigned long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

std::set<KernelSocket> bound_sockets() {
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

NftTable::NftTable(std::string family, std::string_view name, const std::string& body)
    : family_(std::move(family)), table_(std::string(name) + "_" + std::to_string(::getpid())) {
  const std::string script = "nft -f - 2>&1 <<'EOF'\ntable " + family_ + " " + table_ + " {\n" + body + "}\nEOF\n";
  std::string out;
  const int rc = ::getuid() == 0 ? quil_testing::run(script, &out, true) : -2;
  if (rc == 0)
    installed_ = true;
  else
    error_ = rc == -2 ? "not root" : "nft: " + out;
}

NftTable::~NftTable() {
  if (installed_) (void)quil_testing::run("nft delete table " + family_ + " " + table_ + " 2>&1");
}

void promised_only(quil_zav::stack::StackConfig& c, std::chrono::milliseconds recycle) {
  c.tunnel = tunnel_test::promised_only(recycle);
  c.stream = stream_test::promised_only_streams();
}

}  // namespace stack_test
