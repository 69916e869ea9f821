#pragma once
// A super node for tests, on a real UdpInterface: it answers pings with the endpoint it
// saw and turns a call into a called package for the callee (when the callee has
// pinged it), its payload relayed unchanged. `silent` makes it drop everything.
#include <atomic>
#include <vector>

#include "iface_support.h"
#include "quil_zav/interface/udp.h"

namespace iface_test {

class FakeSn : public FakeHost {
 public:
  explicit FakeSn(const Identity& me) : FakeHost(me), me_(me) {}

  // Binds loopback and starts receiving; the interface is returned for reaching it.
  static std::shared_ptr<FakeSn> start(const Identity& me, const std::string& local = "L4udp127.0.0.1:0") {
    auto sn = std::make_shared<FakeSn>(me);
    sn->iface_ = quil_zav::interface::UdpInterface::bind(endpoint(local), std::nullopt, std::nullopt, {}).value();
    sn->iface_->start(sn);
    return sn;
  }
  ~FakeSn() override {
    if (iface_) iface_->stop();
  }
  Endpoint reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(iface_->bound_port())); }

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override {
    if (silent) return {};
    const DeviceId remote = box.remote();
    const auto key = box.key();
    std::vector<DynamicPackage> answers;
    std::optional<std::pair<Endpoint, SnCalled>> relay;
    for (const auto& p : box.packages_after_exchange()) {
      if (p.is<SnPing>()) {
        const auto& ping = p.as_ref<SnPing>();
        {
          std::lock_guard l(mu);
          std::erase_if(seen_, [&](const auto& e) { return e.first == remote; });
          seen_.emplace_back(remote, from);
        }
        answers.push_back(DynamicPackage::from(SnPingResp{ping.seq, me_.id, 0, std::nullopt, {from}, std::nullopt}));
      } else if (p.is<SnCall>()) {
        const auto& call = p.as_ref<SnCall>();
        std::optional<Endpoint> callee;
        {
          std::lock_guard l(mu);
          for (const auto& [id, ep] : seen_)
            if (id == call.to_peer_id) callee = ep;
        }
        // Result 0 when the callee is known, else a refusal.
        answers.push_back(DynamicPackage::from(
            SnCallResp{call.seq, me_.id, uint8_t(callee ? 0 : 1), std::nullopt}));
        if (!callee || !call.peer_info) continue;
        relay.emplace(*callee, SnCalled{.seq = call.seq,
                                        .sn_peer_id = me_.id,
                                        .to_peer_id = call.to_peer_id,
                                        .reverse_endpoint_array = call.reverse_endpoint_array.value_or(
                                            std::vector<Endpoint>{}),
                                        .active_pn_list = call.active_pn_list.value_or(std::vector<DeviceId>{}),
                                        .peer_info = *call.peer_info,
                                        .call_seq = call.seq,
                                        .call_send_time = call.send_time,
                                        .payload = call.payload});
      }
    }
    auto recorded = FakeHost::on_udp_package_box(std::move(box), via, from);  // learns the key
    if (!answers.empty()) {
      PackageBox resp(remote, key);
      resp.append_packages(std::move(answers));
      (void)via->send_box_to({}, resp, from);
    }
    if (relay) {
      auto k = me_.keystore.get_key_by_remote(relay->second.to_peer_id, true);
      if (k) {
        PackageBox called(relay->second.to_peer_id, k->key);
        called.push(std::move(relay->second));
        (void)via->send_box_to({}, called, relay->first);
      }
    }
    return recorded;
  }

  std::atomic<bool> silent{false};

 private:
  Identity me_;
  // Who pinged, at the endpoint the ping came from.
  std::vector<std::pair<DeviceId, Endpoint>> seen_;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
};

}  // namespace iface_test
