/*
 * Reads across a list of packs in two ways. The roll reader walks them in order, and its state is
 * current_ plus next_file_index_, which moves on only when a pack is exhausted, so an open
 * current_ is the pack at that index. The random reader needs open to succeed first and then asks
 * the packs in list order for each id.
 */
#include "quil_backup/object_pack/roll/reader.h"

#include "quil_base/log/log.h"

namespace quil_backup::object_pack {
namespace {
constexpr std::string_view kLogTarget = "quil_backup::object_pack::roll::reader";
}  // namespace

Result<std::optional<std::pair<ObjectId, ObjectPackInnerFile>>> ObjectPackRollReader::next_data() {
  using Out = std::optional<std::pair<ObjectId, ObjectPackInnerFile>>;
  for (;;) {
    if (!current_) {
      // The index stays at the list's size, so further calls keep returning none until reset.
      if (next_file_index_ >= file_list_.size()) return Out();
      const auto path = root_ / file_list_[size_t(next_file_index_)].name;
      QLOG_INFO("will open pad file: index={}, file={}", next_file_index_, path.string());
      auto reader = ObjectPackFactory::create_reader(path, crypto_);
      // The reader becomes current_ only after it has opened, so a failure leaves both current_
      // and the index unchanged.
      QUIL_TRY_VOID(reader->open());
      current_ = std::move(reader);
    }
    // A failure or an entry goes back as the pack reader gave it.
    auto next = current_->next_data();
    // An error leaves current_ in place, so the next call goes on with the same pack.
    if (!next || next->has_value()) return next;
    // The loop then opens the next pack within the same call, so a pack without entries is passed
    // over and does not look like the end of the list.
    current_.reset();
    ++next_file_index_;
  }
}

void ObjectPackRollReader::reset() {
  current_.reset();
  next_file_index_ = 0;
}

ObjectPackRandomReader::ObjectPackRandomReader(std::filesystem::path root, const std::vector<ObjectPackFileInfo>& files,
                                               std::optional<AesKey> key)
    : root_(std::move(root)), crypto_(std::move(key)) {
  for (const auto& f : files) items_.push_back(Item{nullptr, f});
}

Result<void> ObjectPackRandomReader::open() {
  // Hides the file's constant of the same name, so the log lines of this method go out under the
  // pack target.
  constexpr std::string_view kLogTarget = "quil_backup::object_pack::pack";
  for (auto& item : items_) {
    // Packs opened by an earlier call are kept, so calling open again after a failure tries just
    // those still missing.
    if (item.reader) continue;
    const auto path = root_ / item.info.name;
    QLOG_INFO("will open pack file: file={}", path.string());
    auto reader = ObjectPackFactory::create_reader(path, crypto_);
    QUIL_TRY_VOID(reader->open());
    item.reader = std::move(reader);
  }
  return {};
}

Result<std::optional<ObjectPackInnerFile>> ObjectPackRandomReader::get_data(const ObjectId& id) {
  constexpr std::string_view kLogTarget = "quil_backup::object_pack::pack";
  for (auto& item : items_) {
    // Reaching a pack that is not open ends the lookup, since none would wrongly say that the id
    // is in no pack.
    if (!item.reader)
      return quil_base::err(quil_base::ErrorCode::ErrorState,
                            fmt::format("pack file not open! file={}", item.info.name));
    auto r = item.reader->get_data(id);
    // A read error is returned at once, without trying later packs that may hold the same id.
    if (!r) {
      QLOG_ERROR("get object from pack file failed! object={}, file={}, {}", id.to_string(), item.info.name,
                 r.error().to_string());
      return std::unexpected(std::move(r.error()));
    }
    if (*r) return r;
  }
  // Logged as an error but returned as an empty result, so the caller decides whether a missing
  // entry is a failure.
  QLOG_ERROR("get object from pack file but not found! object={}", id.to_string());
  return std::optional<ObjectPackInnerFile>();
}

}  // namespace quil_backup::object_pack
