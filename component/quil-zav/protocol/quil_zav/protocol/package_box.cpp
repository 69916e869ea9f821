#include "quil_zav/protocol/package_box.h"

#include <fmt/format.h>

#include "quil_zav/types/kept_vectors.h"

namespace quil_zav::protocol {
namespace package_box {
namespace {
struct PackageListTag;
// Lists kept per thread, and the largest list kept: a box of a datagram holds one
// package or a few, and a receiving thread hands each box on and ends it before it opens
// the next datagram. (A package takes 376 bytes: a thread keeps 24 KiB at most.)
using KeptLists = types::KeptVectors<DynamicPackage, PackageListTag, 8, 8>;
}  // namespace
}  // namespace package_box

std::vector<DynamicPackage> take_package_list() { return package_box::KeptLists::take(4); }

PackageBox::~PackageBox() { package_box::KeptLists::give(packages_); }

const SessionKey& PackageBox::zero_key() {
  static const SessionKey zero;
  return zero;
}

void PackageBox::append_packages(std::vector<DynamicPackage> packages) {
  if (packages_.empty()) {
    package_box::KeptLists::give(packages_);
    packages_ = std::move(packages);
    return;
  }
  packages_.reserve(packages_.size() + packages.size());
  for (auto& p : packages) packages_.push_back(std::move(p));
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
