#include "hox_control/access_token.h"

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>

#include "quil_async_h1/http_types.h"
#include "quil_base/crypto/openssl_util.h"
#include "quil_base/log/log.h"
#include "quil_platform/fs.h"
#include "quil_util/util/path_util.h"

namespace hox_control::access_token {
namespace {
constexpr std::string_view kLogTarget = "hox_control::access_token";
constexpr uint32_t kRejectFrom = 62u << 26;
}  // namespace

std::filesystem::path token_file() {
  const auto dir = quil_util::util::get_service_data_dir("hox-control");
  if (auto r = quil_platform::fs::create_dir_with_mode(dir, 0700); !r) {
    QLOG_ERROR("create data dir error! {}, {}", dir.string(), r.error().message());
  }
  return dir / "access-token";
}

uint32_t secure_random_u32() {
  std::array<uint8_t, 4> b{};
  quil_base::crypto::detail::secure_random(b);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

std::string generate(size_t n, const Random32& random) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    const uint32_t v = random();
    if (v >= kRejectFrom) continue;
    out.push_back(kAlphabet[v >> 26]);
  }
  return out;
}

bool secret_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

std::string load_or_create(const std::filesystem::path& file, size_t len) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && in.is_open()) {
      auto bad = quil_async_h1::utf8_error(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (!bad) {
        QLOG_INFO("load access-token from file: {}", file.string());
        return text;
      }
      QLOG_ERROR("load access-token from file error! {}, {}", file.string(), *bad);
    } else {
      QLOG_ERROR("load access-token from file error! {}, {}", file.string(), "read failed");
    }
  } else {
    QLOG_INFO("access-token file not exists: {}", file.string());
  }
  std::string token = generate(len);
  if (auto r = quil_platform::fs::write_file_atomic(file, std::string_view(token), 0600); !r) {
    QLOG_ERROR("save access-token to file error! {}, {}", file.string(), r.error().message());
  } else {
    QLOG_INFO("save access-token to file: {}", file.string());
  }
  return token;
}

}  // namespace hox_control::access_token
