#pragma once
// A small zip reader: the central directory (with zip64 records), entries looked up by
// exact name or taken in directory order, each with its raw central-directory extra
// field, and entry contents that are stored, deflated, bzip2 or zstd compressed.
// Contents are read whole, refused before reading when their recorded size exceeds the
// caller's limit, cut off one byte past the recorded size and checked against the CRC.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quil_platform/mapped_file.h"

namespace quil_backup::object_pack::zip {

// Where the archive's bytes come from: a file or memory.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `buf` from `offset`; an error text when the bytes cannot all be read.
  virtual std::expected<void, std::string> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
};

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  std::expected<void, std::string> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

 private:
  std::span<const uint8_t> bytes_;
};

// An open file.
class FileSource final : public ZipSource {
 public:
  FileSource(quil_platform::RawFile f, uint64_t size) : file_(std::move(f)), size_(size) {}
  uint64_t size() const override { return size_; }
  std::expected<void, std::string> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = file_.read_at(offset + got, buf.subspan(got));
      if (!n) return std::unexpected(n.error().message());
      if (*n == 0) return std::unexpected(std::string("unexpected end of file"));
      got += *n;
    }
    return {};
  }

 private:
  quil_platform::RawFile file_;
  uint64_t size_;
};

struct ZipEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_offset = 0;
  std::vector<uint8_t> extra;  // as stored in the central directory
};

class ZipArchive {
 public:
  using Text = std::expected<void, std::string>;

  // Reads the central directory; an error text when the bytes are not a zip archive.
  static std::expected<ZipArchive, std::string> open(std::unique_ptr<ZipSource> source);

  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The first entry of exactly that name.
  std::optional<size_t> find(std::string_view name) const;
  // The entry's whole content. `limit` caps the recorded size; a content that runs past
  // the recorded size comes back one byte longer than it, for the caller to refuse.
  std::expected<std::vector<uint8_t>, std::string> read(size_t index, uint64_t limit) const;

 private:
  std::unique_ptr<ZipSource> source_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
};

}  // namespace quil_backup::object_pack::zip
