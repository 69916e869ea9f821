#include "quil_zav/protocol/package_box.h"

#include <fmt/format.h>

namespace quil_zav::protocol {

const SessionKey& PackageBox::zero_key() {
  static const SessionKey zero;
  return zero;
}

void PackageBox::append_packages(std::vector<DynamicPackage> packages) {
  packages_.reserve(packages_.size() + packages.size());
  for (auto& p : packages) packages_.push_back(std::move(p));
}

bool PackageBox::starts_with_exchange() const {
  return !packages_.empty() && packages_.front().cmd_code() == PackageCommand::Exchange;
}

std::span<const DynamicPackage> PackageBox::packages_after_exchange() const {
  std::span<const DynamicPackage> all(packages_);
  return starts_with_exchange() ? all.subspan(1) : all;
}

Result<void> PackageBox::check_tailed_last() const {
  for (size_t i = 0; i + 1 < packages_.size(); ++i) {
    const PackageCommand c = packages_[i].cmd_code();
    if (is_tailed_kind(c))
      return quil_base::err(quil_base::ErrorCode::InvalidParam,
                            fmt::format("{} must be the last package of a box, found at {} of {}", debug_name(c),
                                        i + 1, packages_.size()));
  }
  return {};
}

std::string PackageBox::to_string() const {
  std::string out = "PackageBox:{remote:" + remote_.to_string() + ",key:" + key().to_string() + ",packages:";
  for (const auto& p : packages_) out += p.to_string() + ";";
  out += "}";
  return out;
}

}  // namespace quil_zav::protocol
