#include "fake_pn.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace iface_test {
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::SynProxy;
using zav_test::endpoint;

int bound_loopback_socket(int type, uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

HeldLoopbackPort::~HeldLoopbackPort() {
  if (fd >= 0) ::close(fd);
}

PnRelayLink::PnRelayLink(DeviceId first, DeviceId second) : ids_{std::move(first), std::move(second)} {
  fd_ = bound_loopback_socket(SOCK_DGRAM | SOCK_NONBLOCK, port_);
  thread_ = std::thread([this] { run(); });
}

PnRelayLink::~PnRelayLink() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void PnRelayLink::set_address(const DeviceId& device, const Endpoint& at) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(at.port());
  const auto ip = at.addr().ip().v4_octets();
  std::memcpy(&a.sin_addr.s_addr, ip.data(), 4);
  std::lock_guard l(mu_);
  for (int i = 0; i < 2; ++i)
    if (ids_[i] == device) addr_[i] = a;
}

uint64_t PnRelayLink::forwarded_from(const DeviceId& device) const {
  std::lock_guard l(mu_);
  return ids_[0] == device ? forwarded_[0] : ids_[1] == device ? forwarded_[1] : 0;
}

bool PnRelayLink::same(const sockaddr_in& x, const sockaddr_in& y) {
  return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
}

void PnRelayLink::run() {
  std::vector<uint8_t> buf(65536);
  zav_test::PollingThread polling;
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, 1);
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      std::optional<sockaddr_in> to;
      {
        std::lock_guard l(mu_);
        for (int i = 0; i < 2; ++i) {
          if (!addr_[i] || !same(*addr_[i], from)) continue;
          if (addr_[1 - i]) {
            to = addr_[1 - i];
            ++forwarded_[i];
          }
          break;
        }
      }
      if (!to) {
        ++dropped_;
        continue;
      }
      ::sendto(fd_, buf.data(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
    }
    // Each datagram goes on in the pass that took it: idle once nothing waits unread.
    int unread = 0;
    polling.pass(::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0);
  }
}

std::shared_ptr<FakePn> FakePn::start(const Identity& me, bool relaying) {
  auto pn = std::make_shared<FakePn>(me);
  pn->relaying_ = relaying;
  pn->iface_ =
      quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {}).value();
  pn->bound_port_ = pn->iface_->bound_port();
  pn->iface_->start(pn);
  return pn;
}

void FakePn::stop() {
  if (!iface_) return;
  iface_->stop();
  // What the interface posted (signature checks) holds the host while it runs: drain it.
  std::promise<void> drained;
  asio::post(io_, [&] { drained.set_value(); });
  drained.get_future().wait();
  iface_.reset();
}

Endpoint FakePn::reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(bound_port_)); }

Device FakePn::device() const {
  auto d = me_.device;
  d.body->content.mut_endpoints() = {reach()};
  auto h = d.body->body_hash().value();
  d.signs = {};
  d.signs.set_body_sign(me_.key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

std::shared_ptr<PnRelayLink> FakePn::link(const DeviceId& x, const DeviceId& y) const {
  std::lock_guard l(links_mu_);
  auto it = links_.find(pair_key(x, y));
  return it == links_.end() ? nullptr : it->second;
}

void FakePn::drop_links() {
  std::map<std::pair<DeviceId, DeviceId>, std::shared_ptr<PnRelayLink>> gone;
  std::lock_guard l(links_mu_);
  gone.swap(links_);
}

quil_base::Result<void> FakePn::on_udp_package_box(PackageBox box,
                                                   std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                                   const Endpoint& from) {
  const DeviceId remote = box.remote();
  const auto key = box.key();
  std::vector<DynamicPackage> answers;
  std::vector<std::shared_ptr<PnRelayLink>> joined;
  for (const auto& p : box.packages_after_exchange()) {
    if (!p.is<SynProxy>()) continue;
    const auto& syn = p.as_ref<SynProxy>();
    requests++;
    AckProxy ack{syn.seq, syn.to_device_id, std::nullopt, std::nullopt};
    if (refuse) {
      ack.err = quil_base::ErrorCode::NotFound;
    } else if (relaying_ && syn.from_device_desc.id() == remote) {
      auto l = link_for(remote, syn.to_device_id);
      joined.push_back(l);
      ack.proxy_endpoint = endpoint("L4udp127.0.0.1:" + std::to_string(l->port()));
    } else if (relaying_) {
      // Only the box's own sender may ask for a relay to itself.
      ack.err = quil_base::ErrorCode::InvalidInput;
    } else {
      ack.proxy_endpoint = reach();
    }
    answers.push_back(DynamicPackage::from(ack));
  }
  auto recorded = FakeHost::on_udp_package_box(std::move(box), via, from);
  if (!answers.empty()) {
    PackageBox resp(remote, key);
    resp.append_packages(std::move(answers));
    (void)via->send_box_to({}, resp, from);
  }
  // A caller is relayed to only once it was told the relay port.
  for (const auto& l : joined) l->set_address(remote, from);
  return recorded;
}

std::pair<DeviceId, DeviceId> FakePn::pair_key(const DeviceId& x, const DeviceId& y) {
  return x < y ? std::pair(x, y) : std::pair(y, x);
}

std::shared_ptr<PnRelayLink> FakePn::link_for(const DeviceId& x, const DeviceId& y) {
  std::lock_guard l(links_mu_);
  auto& slot = links_[pair_key(x, y)];
  if (!slot) slot = std::make_shared<PnRelayLink>(x, y);
  return slot;
}

}  // namespace iface_test
