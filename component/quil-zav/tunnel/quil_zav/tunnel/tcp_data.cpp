// The TCP tunnel's data path: the receive loop of the current connection, and the send
// loop that writes the queued packages and the raw-data ring.
#include "quil_zav/tunnel/tcp_parts.h"

namespace quil_zav::tunnel {

constexpr std::string_view kLogTarget = "quil_zav::tunnel::tcp";

using quil_base::ErrorCode;
using quil_base::err;
using interface::PackageInterface;
using protocol::PackageCommand;
using tcp_parts::SendItem;
using tcp_parts::StActive;

// ---- data path ----

asio::awaitable<void> TcpTunnel::recv_loop(std::shared_ptr<TunnelContainer> container,
                                           std::shared_ptr<PackageInterface> iface) {
  std::vector<uint8_t> buf(kTcpFrameBufferSize);
  auto self = shared_from_this();
  for (;;) {
    auto frame = co_await iface->receive_package(buf);
    if (!frame) {
      on_interface_error(iface, frame.error());
      co_return;
    }
      last_active_mono_.store(tcp_parts::mono_ns());
    if (auto* raw = std::get_if<std::span<uint8_t>>(&*frame)) {
      (void)container->on_raw_data(*raw, self);
      continue;
    }
    auto& box = std::get<protocol::PackageBox>(*frame);
    if (box.starts_with_exchange()) {
      // The key is recorded only when the exchange verifies for this device.
      auto host = container->host();
      if (host && protocol::verify_package(box.packages().front().as_ref<protocol::Exchange>(),
                                           host->local_device_id()))
        host->keystore().add_key(box.key(), box.remote());
    }
    for (const auto& pkg : box.packages_after_exchange()) {
      Result<void> r;
      switch (pkg.cmd_code()) {
        case PackageCommand::PingTunnel:
          on_ping(pkg.as_ref<protocol::PingTunnel>());
          break;
        case PackageCommand::PingTunnelResp:
          break;
        case PackageCommand::Datagram:
          r = container->on_package(pkg.as_ref<protocol::Datagram>(), self);
          break;
        case PackageCommand::SessionData:
          r = container->on_package(pkg.as_ref<protocol::SessionData>(), self);
          break;
        case PackageCommand::TcpSynConnection:
          r = container->on_package(pkg.as_ref<protocol::TcpSynConnection>(), self);
          break;
        default:
          r = err(ErrorCode::UnSupport, fmt::format("unexpected package {} on tunnel", static_cast<int>(pkg.cmd_code())));
          break;
      }
      if (!r) {
        QLOG_LIMITED(container->log_limit(), quil_base::log::Level::Warn, "package error", to_string(),
                     "{} package error {}", to_string(), r.error().to_string());
        break;
      }
    }
  }
}

asio::awaitable<Result<void>> TcpTunnel::flush_raw_data(PackageInterface& iface, SendQueueReceiver& queue) {
  // The ring's blocks become raw data frames laid back to back and written together, up
  // to kRawGatherBlocks at a time: the same frames on the wire as one write each, for a
  // fraction of the writes.
  constexpr size_t kRawGatherBlocks = 44;
  std::vector<uint8_t> out(kRawGatherBlocks * kTcpRawBlockSize);
  for (;;) {
    size_t used = 0;
    size_t blocks = 0;
    bool more = true;
    while (blocks < kRawGatherBlocks) {
      auto slot = std::span<uint8_t>(out.data() + used, kTcpRawBlockSize);
      if (!queue.ring.try_read_exact(slot)) {
        more = false;
        break;
      }
      ++blocks;
      const size_t len = (size_t(slot[0]) << 8) | slot[1];
      if (len != 0 && len <= kTcpRawBlockMaxPayload) {
        auto frame = slot.first(2 + len);
        if (auto h = PackageInterface::put_raw_header(frame); !h) co_return h;
        used += frame.size();
      }
      if (queue.has_items()) {  // queued packages go before further raw data
        more = false;
        break;
      }
    }
    if (used > 0) {
      auto r = co_await iface.send_frames(std::span<const uint8_t>(out.data(), used));
      if (!r) co_return r;
    }
    if (!more) break;
  }
  co_return Result<void>{};
}

asio::awaitable<void> TcpTunnel::send_loop(std::shared_ptr<TunnelContainer> container,
                                           std::shared_ptr<SendQueueReceiver> queue) {
  std::shared_ptr<PackageInterface> iface;
  {
    auto g = inner_->state.lock();
    auto* a = std::get_if<StActive>(&*g);
    if (!a) co_return;
    iface = a->interface;
  }
  const auto flush = container->config().flush_interval;
  container.reset();
  QLOG_TCP_TUNNEL(Info, "{} send loop start, {}", to_string(), flush.count());
  std::vector<uint8_t> box_buf(kTcpFrameBufferSize);
  auto& q = *queue->queue;
  auto fail = [&](const Error& e) {
    on_interface_error(iface, e);
    QLOG_TCP_TUNNEL(Info, "{} send loop break for err {}", to_string(), e.to_string());
  };
  for (;;) {
    std::optional<SendItem> item;
    q.items.try_receive([&](std::error_code ec, SendItem it) {
      if (!ec) item = std::move(it);
    });
    if (!item) {
      if (q.closed.load() && !q.items.ready()) {
        QLOG_TCP_TUNNEL(Info, "{} send loop break for err {}", to_string(), "channel closed");
        co_return;
      }
      // Nothing queued: drain raw data, then wait for the doorbell or the flush tick.
      auto r = co_await flush_raw_data(*iface, *queue);
      if (!r) {
        fail(r.error());
        co_return;
      }
      if (q.items.ready()) continue;
      auto wait = q.bell.wait(flush);
      (void)co_await std::move(wait);
      continue;
    }
    Result<void> r;
    if (item->package) {
      std::fill(box_buf.begin(), box_buf.end(), 0);
      auto op = iface->send_package_with_buffer(box_buf, std::move(*item->package));
      r = co_await std::move(op);
    } else {
      r = co_await iface->send_raw_data(item->raw);
    }
    if (!r) {
      fail(r.error());
      co_return;
    }
    if (!q.items.ready()) {
      auto f = co_await flush_raw_data(*iface, *queue);
      if (!f) {
        fail(f.error());
        co_return;
      }
    }
  }
}

}  // namespace quil_zav::tunnel
