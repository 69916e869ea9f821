#include "quil_zav/protocol/package_box.h"

#include <fmt/format.h>

#include <array>

namespace quil_zav::protocol {
namespace package_box {
namespace {
// Lists kept per thread, and the largest list kept: a box of a datagram holds one
// package or a few, and a receiving thread hands each box on and ends it before it opens
// the next datagram. (A package takes 376 bytes: a thread keeps 24 KiB at most.)
constexpr size_t kKeptLists = 8;
constexpr size_t kKeptCapacity = 8;

struct KeptLists {
  std::array<std::vector<DynamicPackage>, kKeptLists> lists;
  size_t count = 0;
  ~KeptLists();
};

// Set once the thread's lists are gone: a box that ends later in the thread's exit
// frees its list.
thread_local bool t_lists_gone = false;
thread_local KeptLists t_lists;

KeptLists::~KeptLists() { t_lists_gone = true; }

void keep_list(std::vector<DynamicPackage>& list) {
  if (list.capacity() == 0 || list.capacity() > kKeptCapacity || t_lists_gone) return;
  // Cleared first: a package's end may end a box of its own, which keeps its list here.
  list.clear();
  KeptLists& kept = t_lists;
  if (kept.count == kKeptLists) return;
  kept.lists[kept.count++] = std::move(list);
}
}  // namespace
}  // namespace package_box

std::vector<DynamicPackage> take_package_list() {
  if (!package_box::t_lists_gone) {
    package_box::KeptLists& kept = package_box::t_lists;
    if (kept.count > 0) return std::move(kept.lists[--kept.count]);
  }
  std::vector<DynamicPackage> list;
  list.reserve(4);
  return list;
}

PackageBox::~PackageBox() { package_box::keep_list(packages_); }

const SessionKey& PackageBox::zero_key() {
  static const SessionKey zero;
  return zero;
}

void PackageBox::append_packages(std::vector<DynamicPackage> packages) {
  if (packages_.empty()) {
    package_box::keep_list(packages_);
    packages_ = std::move(packages);
    return;
  }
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
