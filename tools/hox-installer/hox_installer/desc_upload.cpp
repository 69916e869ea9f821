#include "hox_installer/desc_upload.h"

#include <fmt/format.h>

#include <chrono>
#include <functional>

#include "hox_daemon/util/async_util.h"
#include "hox_daemon/util/wait_progress.h"
#include "quil_base/async/blocking.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/standard_object.h"
#include "quil_base_meta/tx.h"
#include "quil_debug/process_info.h"
#include "quil_meta_lib/client.h"
#include "quil_meta_lib/meta_target.h"
#include "quil_platform/http_client.h"

namespace hox_installer::desc_upload {
namespace {
constexpr std::string_view kLogTarget = "hox_installer::desc_upload";
using quil_base::ErrorCode;
}  // namespace

quil_base::Result<std::string> create_desc_on_meta(const quil_base::objects::Device& device,
                                                   const quil_base::crypto::PrivateKey& key) {
  // The meta service of the release channel (QUIL_META_URL overrides its address);
  // no request time-out of our own.
  QUIL_TRY(auto client, quil_meta_lib::MetaClient::new_client(quil_meta_lib::MetaMinerTarget::default_target()));
  QUIL_TRY(auto id, quil_base::objects::object_impl::device_id(device.desc));
  // The registration is two exchanges (nonce, then commit), each bounded only by the
  // HTTP client's own limit; the wait says so every 10 s while the service is silent.
  // The call blocks in libcurl, so it runs on the blocking pool while the loop reports.
  const auto exchange_limit = quil_platform::http::ClientConfig{}.timeout;
  const auto gives_up = std::chrono::duration_cast<std::chrono::seconds>(2 * exchange_limit);
  std::function<quil_base::Result<std::string>()> job = [&client, &device, &key]() -> quil_base::Result<std::string> {
    QUIL_TRY(auto txid, client.create_desc(quil_base::objects::StandardObject(device),
                                           quil_base_meta::SavedMetaObject::device(device), 0, 0, 0, key));
    return txid.to_string();
  };
  auto wait = hox_daemon::util::with_progress(
      quil_base::async::run_blocking(std::move(job)),
      fmt::format("the meta service {} to register device {}", client.url().redacted(), id.to_string()),
      fmt::format("each request gives up after {}s, the registration at the latest at {}",
                  std::chrono::duration_cast<std::chrono::seconds>(exchange_limit).count(),
                  hox_daemon::util::time_of_day_in(gives_up)));
  return hox_daemon::util::block_on(std::move(wait));
}

quil_base::Result<void> upload(quil_util::device::LocalDeviceManager& devices) {
  QUIL_TRY(auto entry, devices.load("device"));
  QUIL_TRY(auto id, quil_base::objects::object_impl::device_id(entry.device.desc));
  if (!entry.private_key) {
    std::string msg = fmt::format("local device has no private key, cannot sign the upload! device={}", id.to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::NotFound, std::move(msg));
  }
  auto tx = create_desc_on_meta(entry.device, *entry.private_key);
  if (!tx) {
    std::string msg = fmt::format("create desc on meta error! peerid={}, err={}", id.to_string(), tx.error().to_string());
    QLOG_ERROR("{}", msg);
    // The user sees why the run ends, whatever the console log level.
    quil_debug::print_line(msg);
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  QLOG_INFO("create desc on meta success! txid={}, device={}", *tx, id.to_string());
  return {};
}

}  // namespace hox_installer::desc_upload
