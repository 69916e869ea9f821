#include "hox_installer/desc_tool.h"

#include <fmt/format.h>

#include "hox_installer/paths.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/unique_id.h"

namespace hox_installer::desc {
namespace {
constexpr std::string_view kLogTarget = "desc_tool::desc";
namespace objects = quil_base::objects;
using quil_base::crypto::PrivateKey;
}  // namespace

std::optional<std::pair<objects::Device, PrivateKey>> create_device_desc(
    std::optional<objects::Area> area, uint8_t inner_code, uint32_t key_bits, std::string_view unique_id_text,
    std::optional<objects::ObjectId> owner, const std::vector<std::string>& endpoints,
    std::vector<objects::DeviceId> sn_list, const std::optional<std::filesystem::path>& save_folder) {
  if (!area) {
    QLOG_WARN("None area, now use default: country: 0, carrier: 0, city: 0, inner: 0");
    area = objects::Area{};
  }
  std::vector<quil_base::base::Endpoint> eps;
  for (const auto& text : endpoints) {
    auto ep = quil_base::base::Endpoint::from_str(text);
    if (!ep) {
      QLOG_ERROR("ep {} format error", text);
      return std::nullopt;
    }
    eps.push_back(*ep);
  }
  auto unique_id = objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(unique_id_text.data()), unique_id_text.size()));

  std::optional<PrivateKey> key;
  if (key_bits >= 1024) {
    auto rsa = PrivateKey::generate_rsa(key_bits);
    if (!rsa) return std::nullopt;  // the key module logged the unsupported size
    key = std::move(*rsa);
  } else {
    key = PrivateKey::generate_secp256k1();
  }

  objects::Device device = objects::object_impl::device_new(owner, unique_id, std::move(eps), std::move(sn_list), {},
                                                            key->public_key(), *area, inner_code)
                               .build();
  auto id = objects::object_impl::device_id(device.desc);
  if (!id) {
    QLOG_ERROR("calculate device id failed: {}", id.error().to_string());
    return std::nullopt;
  }

  if (save_folder) {
    const auto sec_file = *save_folder / (id->to_string() + ".sec");
    if (auto w = quil_base::codec::encode_to_file(*key, sec_file, kSecretFileMode); !w) {
      QLOG_ERROR("encode secret to file failed, err {}", w.error().to_string());
      return std::nullopt;
    }
    QLOG_INFO("succ encode secret to {}", sec_file.string());
    const auto desc_file = *save_folder / (id->to_string() + ".desc");
    if (auto w = quil_base::codec::encode_to_file(device, desc_file, kConfigFileMode); !w) {
      QLOG_ERROR("encode peerdesc to file failed, err {}", w.error().to_string());
      return std::nullopt;
    }
    QLOG_INFO("success encode peerdesc to {}", desc_file.string());
  }
  return std::pair<objects::Device, PrivateKey>(std::move(device), std::move(*key));
}

}  // namespace hox_installer::desc
