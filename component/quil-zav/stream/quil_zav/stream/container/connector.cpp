#include "quil_zav/stream/container/connector.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil_base/base/overloaded.h"
#include "quil_base/log/log.h"
#include "quil_zav/interface/manager.h"
#include "quil_zav/stream/package/stream.h"
#include "quil_zav/stream/tcp.h"
#include "quil_zav/tunnel/builder/accept_stream.h"
#include "quil_zav/tunnel/builder/connect_stream/builder.h"
#include "quil_zav/tunnel/builder/connect_stream/package.h"
#include "quil_zav/tunnel/builder/connect_stream/tcp.h"
#include "quil_zav/tunnel/container.h"
#include "quil_zav/tunnel/tcp.h"
#include "quil_base/async/timer.h"

namespace quil_zav::stream {

namespace {

constexpr std::string_view kLogTarget = "quil_zav::stream::container::connector";
using quil_base::ErrorCode;
using quil_base::err;
using protocol::SessionData;
using protocol::TcpAckConnection;
using protocol::TcpSynConnection;

}  // namespace

namespace container_connector {
namespace {
constexpr std::string_view kContainerTarget = "quil_zav::stream::container";

Result<OnPackageResult> handled(Result<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return OnPackageResult::Handled;
}

// The stream's view of a package action: the SYN-ACK's handler.
class PackageActionHandler final : public SessionDataHandler {
 public:
  explicit PackageActionHandler(std::shared_ptr<cs::ConnectPackageStream> a) : a_(std::move(a)) {}
  Result<OnPackageResult> on_package(const SessionData& pkg, const std::shared_ptr<interface::AcceptInterface>&) override {
    return handled(a_->on_session_data(pkg));
  }

 private:
  std::shared_ptr<cs::ConnectPackageStream> a_;
};

// The reverse action: the remote's TcpAckConnection on its connection back.
class ReverseActionHandler final : public TcpAckHandler {
 public:
  explicit ReverseActionHandler(std::shared_ptr<cs::AcceptReverseTcpStream> a) : a_(std::move(a)) {}
  Result<OnPackageResult> on_package(const TcpAckConnection& pkg,
                                     const std::shared_ptr<interface::AcceptInterface>& iface) override {
    return handled(a_->on_tcp_ack_connection(pkg, iface));
  }

 private:
  std::shared_ptr<cs::AcceptReverseTcpStream> a_;
};

class BuilderHandler final : public SessionDataHandler, public TcpAckHandler {
 public:
  explicit BuilderHandler(std::shared_ptr<cs::ConnectStreamBuilder> b) : b_(std::move(b)) {}
  Result<OnPackageResult> on_package(const SessionData& pkg, const std::shared_ptr<interface::AcceptInterface>&) override {
    return handled(b_->on_session_data(pkg));
  }
  Result<OnPackageResult> on_package(const TcpAckConnection& pkg,
                                     const std::shared_ptr<interface::AcceptInterface>& iface) override {
    return handled(b_->on_tcp_ack_connection(pkg, iface));
  }

 private:
  std::shared_ptr<cs::ConnectStreamBuilder> b_;
};

class AcceptHandler final : public SessionDataHandler, public TcpSynHandler {
 public:
  explicit AcceptHandler(std::shared_ptr<tunnel::builder::AcceptStreamBuilder> b) : b_(std::move(b)) {}
  Result<OnPackageResult> on_package(const SessionData& pkg, const std::shared_ptr<interface::AcceptInterface>&) override {
    return handled(b_->on_session_data(pkg));
  }
  // With a connection: a TcpSynConnection that opened it; without: a reverse request.
  Result<OnPackageResult> on_package(const TcpSynConnection& pkg,
                                     const std::shared_ptr<interface::AcceptInterface>& iface) override {
    if (iface) return handled(b_->on_tcp_syn_connection(pkg, iface));
    return handled(b_->on_reverse_tcp_syn_connection(pkg));
  }

 private:
  std::shared_ptr<tunnel::builder::AcceptStreamBuilder> b_;
};

asio::awaitable<void> run_build(std::shared_ptr<cs::ConnectStreamBuilder> builder) {
  auto op = builder->build();
  co_await std::move(op);
}

void spawn_on_stack(const StreamContainerPtr& stream, asio::awaitable<void> task) {
  auto host = stream->stack();
  if (!host) return;
  asio::co_spawn(host->executor(), std::move(task), asio::detached);
}

std::string answer_len(const std::optional<std::vector<uint8_t>>& a) { return std::to_string(a ? a->size() : 0); }
}  // namespace
}  // namespace container_connector

// ---- ProviderSpec ----

const std::optional<std::vector<uint8_t>>& ProviderSpec::answer() const {
  return std::visit([](const auto& v) -> const std::optional<std::vector<uint8_t>>& { return v.answer; }, value);
}

std::string ProviderSpec::to_string() const {
  return std::visit(quil_base::base::Overloaded{
                        [](const Package& p) {
                          return "Package{remote_session_id:" + p.remote_session_id.to_string() +
                                 ", answer:" + container_connector::answer_len(p.answer) + "}";
                        },
                        [](const Tcp& t) {
                          return "Tcp{interface:" + (t.interface ? t.interface->to_string() : std::string("none")) +
                                 ", answer:" + container_connector::answer_len(t.answer) + "}";
                        },
                    },
                    value);
}

// ---- connectors ----

std::string TcpProvider::to_string() const {
  return "TcpProvider:{tunnel:" + (tunnel_ ? tunnel_->to_string() : std::string("none")) +
         ", remote_timestamp:" + std::to_string(remote_timestamp_) + "}";
}

void TcpProvider::start_connect(const StreamContainerPtr& stream) {
  QLOG_DEBUG("{} connect with {}", stream->to_string(), to_string());
  auto action = cs::ConnectTcpStream::create(stream->weak_stack(), stream, tunnel_);
  container_connector::spawn_on_stack(stream, connect_task(action, stream));
}

std::string PackageProvider::to_string() const {
  return "PackageProvider:{remote_timestamp:" + std::to_string(remote_timestamp_) + "}";
}

void PackageProvider::start_connect(const StreamContainerPtr& stream) {
  QLOG_DEBUG("{} connect with {}", stream->to_string(), to_string());
  container_connector::spawn_on_stack(stream, connect_task(action_, stream));
  action_->start();
}

std::string ReverseProvider::to_string() const {
  return "ReverseProvider:{local\xEF\xBC\x9A" + local_.to_string() +
         ", remote_timestamp:" + std::to_string(remote_timestamp_) + "}";
}

std::vector<Endpoint> ReverseProvider::reverse_endpoints(const interface::NetListener& listener, const Endpoint& local) {
  std::vector<Endpoint> out;
  for (const auto& l : listener.tcp()) {
    auto outer = l->outer();
    if (!outer) {
      out.push_back(local);
    } else if (*outer == local || l->local() == local) {
      out.push_back(*outer);
    }
  }
  return out;
}

void ReverseProvider::start_connect(const StreamContainerPtr& stream) {
  QLOG_DEBUG("{} connect with {}", stream->to_string(), to_string());
  auto syn = stream->syn_tcp_connection();
  if (!syn) {
    // The stream left Connecting meanwhile: nothing to ask for.
    QLOG_DEBUG("{} reverse connect skipped for stream not connecting", stream->to_string());
    return;
  }
  std::vector<Endpoint> endpoints;
  if (auto host = stream->stack())
    if (auto listener = host->net_listener()) endpoints = reverse_endpoints(*listener, local_);
  syn->reverse_endpoint = std::move(endpoints);
  container_connector::spawn_on_stack(stream, wait_reverse(stream, action_, std::move(*syn)));
}

asio::awaitable<void> ReverseProvider::wait_reverse(StreamContainerPtr stream,
                                                    std::shared_ptr<cs::AcceptReverseTcpStream> action,
                                                    TcpSynConnection syn) {
  std::shared_ptr<cs::StreamBuildAction> as_action = action;
  auto op = wait_reverse_action(std::move(stream), std::move(as_action), std::move(syn));
  co_await std::move(op);
}

asio::awaitable<void> ReverseProvider::wait_reverse_action(StreamContainerPtr stream,
                                                           std::shared_ptr<cs::StreamBuildAction> action,
                                                           TcpSynConnection syn) {
  // The request goes out at once, then again every interval while the remote has not
  // connected back: waiting one interval first would add it to every reverse connect.
  auto send_syn = [&] {
    if (auto container = stream->tunnel()) {
      std::vector<protocol::DynamicPackage> packages;
      packages.push_back(protocol::DynamicPackage::from(syn));
      (void)container->send_packages(std::move(packages));
    }
  };
  send_syn();
  for (;;) {
    auto host = stream->stack();
    if (!host) co_return;
    const auto interval = host->config().reverse_resend_interval;
    host.reset();
    auto wait = action->wait_pre_establish();
    auto state = co_await quil_base::async::with_timeout(std::move(wait), interval);
    if (!state) {
      // Still waiting for the remote: ask again while the stream has a tunnel.
      send_syn();
      continue;
    }
    if (*state == cs::StreamActionState::PreEstablish) {
      auto cont = action->continue_connect();
      auto spec = co_await std::move(cont);
      if (!spec) {
        (void)stream->cancel_connecting_with(spec.error());
        co_return;
      }
      auto est = stream->establish_with(std::move(*spec));
      (void)co_await std::move(est);
      co_return;
    }
    (void)stream->cancel_connecting_with(Error(ErrorCode::ErrorState, "action not pre establish"));
    co_return;
  }
}

void BuilderConnector::start_connect(const StreamContainerPtr& stream) { container_connector::spawn_on_stack(stream, container_connector::run_build(builder_)); }

SelectedProvider select_provider(const StreamContainerPtr& stream, StreamRoute route) {
  return std::visit(
      quil_base::base::Overloaded{
          [&](StreamRoute::Package& p) {
            auto action = cs::ConnectPackageStream::create(stream);
            return SelectedProvider{ConnectorPackage{p.remote_timestamp, std::make_shared<container_connector::PackageActionHandler>(action)},
                                    std::make_unique<PackageProvider>(p.remote_timestamp, action)};
          },
          [&](StreamRoute::Tcp& t) {
            if (t.tunnel->remote().port() != 0)
              return SelectedProvider{ConnectorTcp{t.remote_timestamp, t.tunnel},
                                      std::make_unique<TcpProvider>(t.remote_timestamp, t.tunnel)};
            // An accepted connection: the remote cannot be dialled there, so it is asked
            // to connect back to one of our listeners.
            auto action = cs::AcceptReverseTcpStream::create(stream, t.tunnel->local(), t.tunnel->remote());
            return SelectedProvider{
                ConnectorReverse{t.remote_timestamp, std::make_shared<container_connector::ReverseActionHandler>(action), t.tunnel->local(),
                                 t.tunnel->remote()},
                std::make_unique<ReverseProvider>(t.remote_timestamp, action, t.tunnel->local(), t.tunnel->remote())};
          },
          [&](StreamRoute::Builder& b) {
            auto h = std::make_shared<container_connector::BuilderHandler>(b.builder);
            return SelectedProvider{ConnectorBuilder{h, h}, std::make_unique<BuilderConnector>(b.builder)};
          },
      },
      route.value);
}

asio::awaitable<void> connect_task(std::shared_ptr<cs::StreamBuildAction> action, StreamContainerPtr stream) {
  auto wait = action->wait_pre_establish();
  auto state = co_await std::move(wait);
  if (state != cs::StreamActionState::PreEstablish) {
    (void)stream->cancel_connecting_with(Error(ErrorCode::ErrorState, "action not pre establish"));
    co_return;
  }
  auto cont = action->continue_connect();
  auto spec = co_await std::move(cont);
  if (!spec) {
    (void)stream->cancel_connecting_with(spec.error());
    co_return;
  }
  auto est = stream->establish_with(std::move(*spec));
  (void)co_await std::move(est);
}

// ---- establishment ----

asio::awaitable<Result<void>> StreamContainer::establish_with(ProviderSpec spec) {
  auto fail = [this](Error e) -> Result<void> {
    QLOG_TARGET(quil_base::log::Level::Error, container_connector::kContainerTarget, "{} try establish failed for {}", to_string(),
                e.to_string());
    return std::unexpected(std::move(e));
  };
  auto container = tunnel();
  if (!container) co_return fail(Error(ErrorCode::ErrorState, "tunnel not active"));
  auto wait = container->wait_active();
  auto active = co_await std::move(wait);
  if (!active.is_active()) co_return fail(Error(ErrorCode::ErrorState, "tunnel not active"));

  auto self = shared_from_this();
  Result<std::shared_ptr<StreamProvider>> provider = std::visit(
      quil_base::base::Overloaded{
          // A package stream over the tunnel container's default UDP tunnel; its task
          // starts when it is installed.
          [&](const ProviderSpec::Package& p) -> Result<std::shared_ptr<StreamProvider>> {
            auto r = package::PackageStream::create(self, self->local_id(), p.remote_session_id);
            if (!r) return std::unexpected(std::move(r.error()));
            if (p.before_install) p.before_install(*r);
            return std::shared_ptr<StreamProvider>(std::move(*r));
          },
          [&](const ProviderSpec::Tcp& t) -> Result<std::shared_ptr<StreamProvider>> {
            if (!t.interface) return err(ErrorCode::InvalidInput, "tcp provider without interface");
            auto host = self->stack();
            if (!host) return err(ErrorCode::ErrorState, "stack released");
            auto r = TcpStream::create(self, t.interface, host->config());
            if (!r) return std::unexpected(std::move(r.error()));
            return std::shared_ptr<StreamProvider>(std::move(*r));
          },
      },
      spec.value);
  if (!provider) co_return fail(std::move(provider.error()));
  auto answer = std::visit([](auto& v) { return std::move(v.answer); }, spec.value);
  co_return install_provider(std::move(*provider), active.remote_timestamp, std::move(answer));
}

// ---- accept side ----

AcceptingBuilder make_accepting_builder(const StreamContainerPtr& stream,
                                        const std::shared_ptr<tunnel::TunnelContainer>& tunnel) {
  auto b = tunnel::builder::AcceptStreamBuilder::create(stream->weak_stack(), stream, tunnel);
  auto h = std::make_shared<container_connector::AcceptHandler>(b);
  AcceptingBuilder out;
  out.on_session_data = h;
  out.on_tcp_syn = h;
  out.confirm = [b](std::span<const uint8_t> answer) { return b->confirm(answer); };
  out.builder = b;
  out.on_called = [b](const protocol::SnCalled& called, const protocol::PackageBox& caller) {
    b->on_called(called, caller);
  };
  return out;
}

}  // namespace quil_zav::stream
