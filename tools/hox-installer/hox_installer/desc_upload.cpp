#include "hox_installer/desc_upload.h"

#include <fmt/format.h>

#include "hox_installer/not_built.h"
#include "quil_base/log/log.h"

namespace hox_installer::desc_upload {
namespace {
constexpr std::string_view kLogTarget = "hox_installer::desc_upload";
using quil_base::ErrorCode;
}  // namespace

quil_base::Result<std::string> create_desc_on_meta(const quil_base::objects::Device&,
                                                   const quil_base::crypto::PrivateKey&) {
  return std::unexpected(not_built(kLogTarget, "upload device desc to meta", "the meta chain client"));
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
    return quil_base::err(ErrorCode::Unknown, std::move(msg));
  }
  QLOG_INFO("create desc on meta success! txid={}, device={}", *tx, id.to_string());
  return {};
}

}  // namespace hox_installer::desc_upload
