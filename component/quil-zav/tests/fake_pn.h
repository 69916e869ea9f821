#pragma once
// A proxy node for tests, on a real UdpInterface: it answers a SynProxy with an
// AckProxy for the same sequence and target, under the key the request came with,
// naming its own endpoint as the proxy endpoint (or, with `refuse`, an error).
#include <atomic>

#include "iface_support.h"
#include "quil_zav/interface/udp.h"

namespace iface_test {

class FakePn : public FakeHost {
 public:
  explicit FakePn(const Identity& me) : FakeHost(me), me_(me) {}
  static std::shared_ptr<FakePn> start(const Identity& me) {
    auto pn = std::make_shared<FakePn>(me);
    pn->iface_ = quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {})
                     .value();
    pn->iface_->start(pn);
    return pn;
  }
  ~FakePn() override {
    if (iface_) iface_->stop();
  }
  Endpoint reach() const { return endpoint("L4udp127.0.0.1:" + std::to_string(iface_->bound_port())); }

  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override {
    const DeviceId remote = box.remote();
    const auto key = box.key();
    std::vector<DynamicPackage> answers;
    for (const auto& p : box.packages_after_exchange()) {
      if (!p.is<SynProxy>()) continue;
      const auto& syn = p.as_ref<SynProxy>();
      requests++;
      AckProxy ack{syn.seq, syn.to_device_id, std::nullopt, std::nullopt};
      if (refuse)
        ack.err = quil_base::ErrorCode::NotFound;
      else
        ack.proxy_endpoint = reach();
      answers.push_back(DynamicPackage::from(ack));
    }
    auto recorded = FakeHost::on_udp_package_box(std::move(box), via, from);
    if (!answers.empty()) {
      PackageBox resp(remote, key);
      resp.append_packages(std::move(answers));
      (void)via->send_box_to({}, resp, from);
    }
    return recorded;
  }

  std::atomic<bool> refuse{false};
  std::atomic<int> requests{0};

 private:
  Identity me_;
  std::shared_ptr<quil_zav::interface::UdpInterface> iface_;
};

}  // namespace iface_test
