#pragma once
// `ByteRing`: a fixed-size single-producer single-consumer byte ring. One `Writer`
// appends, one `Reader` takes from the front; each end may live on its own thread.
// Writes are all or nothing, so a reader that always takes whole blocks sees the
// blocks exactly as they were written.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace quil_zav::types {

class ByteRing {
 public:
  struct Shared;

  class Writer {
   public:
    Writer() = default;
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends all of `data`, or nothing when fewer bytes are free; true when written.
    bool try_write(std::span<const uint8_t> data);
    // Stores `data` `offset` bytes past the written end, in free space, without making
    // it readable: bytes that arrive before the ones in front of them wait where they
    // will be read. False, storing nothing, when it would reach past the free space.
    bool write_ahead(size_t offset, std::span<const uint8_t> data);
    // Copies out bytes stored ahead (`offset` past the written end); false, copying
    // nothing, past the free space.
    bool peek_ahead(size_t offset, std::span<uint8_t> out) const;
    // Makes the first `n` bytes past the written end readable, as they were stored
    // ahead; false, with nothing published, when fewer than `n` bytes are free.
    bool commit(size_t n);
    // Bytes that can be written now.
    size_t free_space() const;
    // True when the ring holds its whole capacity.
    bool is_full() const { return free_space() == 0; }
    size_t capacity() const;
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    friend class ByteRing;
    explicit Writer(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  class Reader {
   public:
    Reader() = default;
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Takes exactly `out.size()` bytes from the front, or nothing when fewer are held;
    // true when taken.
    bool try_read_exact(std::span<uint8_t> out);
    // Takes up to `out.size()` bytes; returns how many.
    size_t read_some(std::span<uint8_t> out);
    // Bytes that can be read now.
    size_t readable() const;
    bool is_empty() const { return readable() == 0; }
    size_t capacity() const;
    explicit operator bool() const { return shared_ != nullptr; }

   private:
    friend class ByteRing;
    explicit Reader(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
  };

  // A ring of `capacity` bytes (at least 1) and its two ends.
  static std::pair<Writer, Reader> make(size_t capacity);
};

}  // namespace quil_zav::types
