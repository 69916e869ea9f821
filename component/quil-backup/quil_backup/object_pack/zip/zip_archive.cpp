/*
 * Parses a zip archive through a `ZipSource` and unpacks single entries on request. `open` works
 * backwards from the end of the file: the end record gives the place of the central directory,
 * which is loaded whole and turned into entries plus a name index. `read` then trusts the sizes in
 * that index, not those in the local header, and hands the packed bytes to the decompressor for
 * the entry's method. Offsets and sizes from the file are range-checked before they are used to
 * read or allocate, and failures come back as error texts.
 */
#include "quil_backup/object_pack/zip/zip_archive.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace quil_backup::object_pack::zip {
namespace zip_zip_archive {
namespace {

// Signatures as `le32` yields them: 0x06054b50 is stored on disk as the bytes 50 4b 05 06.
constexpr uint32_t kEocdSig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EocdSig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
// Lengths of the fixed parts; names, extra fields and comments follow them and are added
// separately.
constexpr size_t kEocdLen = 22;
constexpr size_t kCentralLen = 46;
constexpr size_t kLocalLen = 30;
// The largest central directory read into memory.
constexpr uint64_t kMaxCentralDir = 256ull << 20;

// Built byte by byte, so the result depends on neither the host's byte order nor the alignment of
// `p`. The caller must have checked that 2, 4 or 8 bytes are readable.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

std::unexpected<std::string> bad(std::string s) { return std::unexpected(std::move(s)); }

// Decompresses into `out`, stopping once it holds `cap` bytes.
std::expected<void, std::string> inflate_raw(std::span<const uint8_t> in, std::vector<uint8_t>& out, uint64_t cap) {
  z_stream zs{};
  // Negative window bits select raw deflate, which is what zip stores; a positive value would make
  // zlib expect its own header and trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return bad("inflate init failed");
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  uint8_t buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END && out.size() < cap) {
    zs.next_out = buf;
    // The output window shrinks near the cap so `out` cannot pass it: with a cap of 70000 the
    // first full round yields 65536 bytes and the next at most 4464.
    zs.avail_out = uInt(std::min<uint64_t>(sizeof buf, cap - out.size()));
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return bad(fmt::format("invalid deflate data ({})", zs.msg ? zs.msg : "error"));
    }
    out.insert(out.end(), buf, buf + (zs.next_out - buf));
    // The last input was taken and gave no output, so the stream stops short; leaving here lets
    // the check after the loop report it.
    if (rc == Z_OK && zs.avail_in == 0 && zs.next_out == buf) break;
  }
  inflateEnd(&zs);
  // Stopping at the cap is not an error even though the stream has not ended; the size of `out`
  // tells the caller.
  if (rc != Z_STREAM_END && out.size() < cap) return bad("truncated deflate data");
  return {};
}

// Same contract and loop shape as `inflate_raw`: appends to `out` up to `cap`, and frees the
// decoder on each way out after a successful init.
std::expected<void, std::string> bunzip(std::span<const uint8_t> in, std::vector<uint8_t>& out, uint64_t cap) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return bad("bzip2 init failed");
  bs.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(in.data()));
  bs.avail_in = unsigned(in.size());
  char buf[65536];
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END && out.size() < cap) {
    bs.next_out = buf;
    bs.avail_out = unsigned(std::min<uint64_t>(sizeof buf, cap - out.size()));
    rc = BZ2_bzDecompress(&bs);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&bs);
      return bad("invalid bzip2 data");
    }
    out.insert(out.end(), reinterpret_cast<uint8_t*>(buf), reinterpret_cast<uint8_t*>(bs.next_out));
    // libbz2 answers BZ_OK when it merely lacks input, so without this exit truncated data would
    // keep the loop spinning.
    if (rc == BZ_OK && bs.avail_in == 0 && bs.next_out == buf) break;
  }
  BZ2_bzDecompressEnd(&bs);
  if (rc != BZ_STREAM_END && out.size() < cap) return bad("truncated bzip2 data");
  return {};
}

// Follows the same contract for zstd, where the return value is a hint of further input rather
// than a status: 0 means that a frame is fully decoded and flushed. Decoding ends at the first
// finished frame.
std::expected<void, std::string> unzstd(std::span<const uint8_t> in, std::vector<uint8_t>& out, uint64_t cap) {
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return bad("zstd init failed");
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  uint8_t buf[65536];
  // Starts non-zero, meaning unfinished, until a call reports the end of the frame.
  size_t rc = 1;
  while (out.size() < cap) {
    ZSTD_outBuffer ob{buf, size_t(std::min<uint64_t>(sizeof buf, cap - out.size())), 0};
    rc = ZSTD_decompressStream(ds, &ob, &ib);
    if (ZSTD_isError(rc)) {
      std::string why = ZSTD_getErrorName(rc);
      ZSTD_freeDStream(ds);
      return bad("invalid zstd data (" + why + ")");
    }
    out.insert(out.end(), buf, buf + ob.pos);
    if (rc == 0) break;
    // Input is used up and nothing more came out, so `rc` stays non-zero and the check below
    // reports truncation.
    if (ib.pos == ib.size && ob.pos == 0) break;
  }
  ZSTD_freeDStream(ds);
  if (rc != 0 && out.size() < cap) return bad("truncated zstd data");
  return {};
}

}  // namespace
}  // namespace zip_zip_archive

std::expected<void, std::string> MemorySource::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  // The subtraction comes after the offset check and cannot wrap, whereas `offset + buf.size()`
  // could. With 100 bytes, offset 90 and a 20-byte buffer, 20 > 10 is refused.
  if (offset > bytes_.size() || buf.size() > bytes_.size() - offset) return zip_zip_archive::bad("read past the end of the archive");
  // An empty span may hold a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + offset, buf.size());
  return {};
}

// Takes over the source and keeps it in the archive only on success; on an error return it is
// destroyed along with the parameter.
std::expected<ZipArchive, std::string> ZipArchive::open(std::unique_ptr<ZipSource> source) {
  const uint64_t size = source->size();
  if (size < zip_zip_archive::kEocdLen) return zip_zip_archive::bad("file too small to be a zip archive");
  // The end record sits in the last 22 + 65535 bytes.
  const uint64_t tail_len = std::min<uint64_t>(size, zip_zip_archive::kEocdLen + 0xFFFF);
  std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
  if (auto r = source->read_at(size - tail_len, tail); !r) return zip_zip_archive::bad(r.error());
  std::optional<size_t> eocd;
  // Searches from the last place a 22-byte record fits down to 0; a 100-byte tail starts at 78.
  // The comment length must also reach exactly to the end of the file, which rejects most chance
  // occurrences of the signature inside a comment or entry data.
  for (size_t i = tail.size() - zip_zip_archive::kEocdLen + 1; i-- > 0;) {
    if (zip_zip_archive::le32(&tail[i]) == zip_zip_archive::kEocdSig && i + zip_zip_archive::kEocdLen + zip_zip_archive::le16(&tail[i + 20]) == tail.size()) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return zip_zip_archive::bad("invalid Zip archive: end of central directory not found");
  const uint8_t* e = &tail[*eocd];
  // Back from an index in the tail to a file offset: for a file of 1000000 bytes the tail is 65557
  // long, so index 0 is offset 934443.
  const uint64_t eocd_pos = size - tail_len + *eocd;
  uint64_t count = zip_zip_archive::le16(e + 10);
  uint64_t cd_size = zip_zip_archive::le32(e + 12);
  uint64_t cd_offset = zip_zip_archive::le32(e + 16);
  if (zip_zip_archive::le16(e + 4) != 0 || zip_zip_archive::le16(e + 6) != 0) return zip_zip_archive::bad("multi-disk zip archives are not supported");
  // A field at its maximum says the real value is in the zip64 record. One such field is enough to
  // take all three values from there.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // The 20-byte locator sits directly before the end record, so a smaller position leaves no
    // room and the subtraction below would wrap.
    if (eocd_pos < 20) return zip_zip_archive::bad("invalid Zip archive: zip64 locator missing");
    uint8_t loc[20];
    if (auto r = source->read_at(eocd_pos - 20, loc); !r) return zip_zip_archive::bad(r.error());
    if (zip_zip_archive::le32(loc) != zip_zip_archive::kZip64LocatorSig) return zip_zip_archive::bad("invalid Zip archive: zip64 locator missing");
    const uint64_t z64 = zip_zip_archive::le64(loc + 8);
    uint8_t rec[56];
    if (z64 > size || size - z64 < sizeof rec) return zip_zip_archive::bad("invalid Zip archive: zip64 record out of range");
    if (auto r = source->read_at(z64, rec); !r) return zip_zip_archive::bad(r.error());
    if (zip_zip_archive::le32(rec) != zip_zip_archive::kZip64EocdSig) return zip_zip_archive::bad("invalid Zip archive: zip64 record missing");
    count = zip_zip_archive::le64(rec + 32);
    cd_size = zip_zip_archive::le64(rec + 40);
    cd_offset = zip_zip_archive::le64(rec + 48);
  }
  if (cd_offset > size || cd_size > size - cd_offset) return zip_zip_archive::bad("invalid Zip archive: central directory out of range");
  // Must precede the allocation of `cd`, since the size is still just a number claimed by the
  // file.
  if (cd_size > zip_zip_archive::kMaxCentralDir) return zip_zip_archive::bad("central directory too large");
  // No more entries than the directory's bytes can hold.
  if (count > cd_size / zip_zip_archive::kCentralLen) return zip_zip_archive::bad("invalid Zip archive: entry count exceeds the central directory");

  std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
  if (auto r = source->read_at(cd_offset, cd); !r) return zip_zip_archive::bad(r.error());
  ZipArchive za;
  za.entries_.reserve(size_t(count));
  size_t p = 0;
  for (uint64_t n = 0; n < count; ++n) {
    // `p` never exceeds `cd.size()`, because the overrun check below runs before `p` is advanced;
    // the subtraction therefore cannot wrap.
    if (cd.size() - p < zip_zip_archive::kCentralLen || zip_zip_archive::le32(&cd[p]) != zip_zip_archive::kCentralSig)
      return zip_zip_archive::bad(fmt::format("invalid Zip archive: bad central directory record {}", n));
    const uint8_t* h = &cd[p];
    ZipEntry ent;
    ent.flags = zip_zip_archive::le16(h + 8);
    ent.method = zip_zip_archive::le16(h + 10);
    ent.crc32 = zip_zip_archive::le32(h + 16);
    ent.compressed_size = zip_zip_archive::le32(h + 20);
    ent.uncompressed_size = zip_zip_archive::le32(h + 24);
    const size_t name_len = zip_zip_archive::le16(h + 28), extra_len = zip_zip_archive::le16(h + 30), comment_len = zip_zip_archive::le16(h + 32);
    ent.local_offset = zip_zip_archive::le32(h + 42);
    const size_t var = name_len + extra_len + comment_len;
    // Has to come before the name and extra field are copied, as both lengths come from the file.
    if (cd.size() - p - zip_zip_archive::kCentralLen < var) return zip_zip_archive::bad(fmt::format("invalid Zip archive: record {} overruns", n));
    ent.name.assign(reinterpret_cast<const char*>(h + zip_zip_archive::kCentralLen), name_len);
    ent.extra.assign(h + zip_zip_archive::kCentralLen + name_len, h + zip_zip_archive::kCentralLen + name_len + extra_len);
    // Sizes and offset that did not fit 32 bits come from the zip64 extra record.
    for (size_t q = 0; q + 4 <= ent.extra.size();) {
      const uint16_t id = zip_zip_archive::le16(&ent.extra[q]), len = zip_zip_archive::le16(&ent.extra[q + 2]);
      if (q + 4 + len > ent.extra.size()) break;
      if (id == 0x0001) {
        const uint8_t* z = &ent.extra[q + 4];
        size_t left = len;
        // The zip64 record holds just the values whose 32-bit field is at its maximum, in a fixed
        // order, so the calls below must keep theirs. If only `compressed_size` is 0xFFFFFFFF, the
        // first call consumes nothing and the second takes the first 8 bytes.
        auto take = [&](uint64_t& field) {
          if (field == 0xFFFFFFFF && left >= 8) {
            field = zip_zip_archive::le64(z);
            z += 8;
            left -= 8;
          }
        };
        take(ent.uncompressed_size);
        take(ent.compressed_size);
        take(ent.local_offset);
      }
      q += 4 + len;
    }
    p += zip_zip_archive::kCentralLen + var;
    // The current size is the index the entry is about to get, and `ent.name` must be used before
    // the move below. For a duplicate name `try_emplace` keeps the earlier index, while both
    // entries stay in `entries_`.
    za.by_name_.try_emplace(ent.name, za.entries_.size());
    za.entries_.push_back(std::move(ent));
  }
  za.source_ = std::move(source);
  return za;
}

std::optional<size_t> ZipArchive::find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<uint8_t>, std::string> ZipArchive::read(size_t index, uint64_t limit) const {
  // `at` throws `std::out_of_range` for an index outside the list; it is not turned into an error
  // text.
  const ZipEntry& ent = entries_.at(index);
  if (ent.uncompressed_size > limit)
    return zip_zip_archive::bad(fmt::format("entry of {} bytes exceeds the limit of {}", ent.uncompressed_size, limit));
  if (ent.flags & 0x0001) return zip_zip_archive::bad("encrypted zip entries are not supported");
  const uint64_t size = source_->size();
  uint8_t lh[zip_zip_archive::kLocalLen];
  if (ent.local_offset > size || size - ent.local_offset < zip_zip_archive::kLocalLen) return zip_zip_archive::bad("local header out of range");
  if (auto r = source_->read_at(ent.local_offset, lh); !r) return zip_zip_archive::bad(r.error());
  if (zip_zip_archive::le32(lh) != zip_zip_archive::kLocalSig) return zip_zip_archive::bad("invalid local file header");
  // The data start comes from the local header's own name and extra lengths, which may differ from
  // the central ones. At offset 100 with a 5-byte name and a 20-byte extra field, the data begins
  // at 155.
  const uint64_t data_off = ent.local_offset + zip_zip_archive::kLocalLen + zip_zip_archive::le16(lh + 26) + zip_zip_archive::le16(lh + 28);
  if (data_off > size || ent.compressed_size > size - data_off) return zip_zip_archive::bad("entry data out of range");
  // Stored data is its own output, so its packed size is held to the limit before the buffer is
  // allocated.
  if (ent.method == 0 && ent.compressed_size > limit + 1)
    return zip_zip_archive::bad(fmt::format("stored entry of {} bytes exceeds the limit of {}", ent.compressed_size, limit));
  // Compressed data can be larger than its content, so packed input gets 256 MiB of room above the
  // limit.
  if (ent.compressed_size > zip_zip_archive::kMaxCentralDir + limit) return zip_zip_archive::bad("compressed entry too large");
  std::vector<uint8_t> packed(static_cast<size_t>(ent.compressed_size));
  if (auto r = source_->read_at(data_off, packed); !r) return zip_zip_archive::bad(r.error());

  // One byte past the recorded size is enough to tell a longer content.
  const uint64_t cap = ent.uncompressed_size + 1;
  std::vector<uint8_t> out;
  std::expected<void, std::string> r;
  switch (ent.method) {
    case 0:
      out = std::move(packed);
      if (out.size() > cap) out.resize(size_t(cap));
      break;
    case 8: r = zip_zip_archive::inflate_raw(packed, out, cap); break;
    case 12: r = zip_zip_archive::bunzip(packed, out, cap); break;
    case 93: r = zip_zip_archive::unzstd(packed, out, cap); break;
    default: return zip_zip_archive::bad(fmt::format("unsupported compression method {}", ent.method));
  }
  if (!r) return zip_zip_archive::bad(r.error());
  // The recorded CRC covers the full content and cannot match one cut at `cap`. With 10 bytes
  // recorded and a stream of 12, `out` holds 11 and is returned without the comparison.
  if (out.size() == ent.uncompressed_size) {
    const uint32_t crc = uint32_t(::crc32(0L, out.data(), uInt(out.size())));
    if (crc != ent.crc32) return zip_zip_archive::bad(fmt::format("crc32 mismatch: recorded {:08x}, got {:08x}", ent.crc32, crc));
  }
  return out;
}

}  // namespace quil_backup::object_pack::zip
