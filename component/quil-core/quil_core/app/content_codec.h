#pragma once
// The raw codec of a content record that travels as one proto3 message.
//
// The record supplies
//   Result<Msg> to_message() const;               // its message, converted afresh
//   static Result<Record> from_message(Msg&& m);  // back from a decoded message
// and ContentCodec<Record, Msg> gives it raw_measure, raw_encode and raw_decode:
//   measure  the message's encoded length;
//   encode   OutOfLimit "raw_encode failed.err <buffer> except <length>" when the
//            buffer is shorter (nothing is written), else the message and the rest;
//   decode   the whole range as the message (Failed with the decode failure's text),
//            then the record; the rest is what lies behind the message's canonical
//            length, so content that carries more than it re-encodes to leaves a rest.
// The purpose is not looked at. Failures are logged at error level under the
// record's target.
#include <algorithm>
#include <string_view>
#include <utility>

#include "quil_base/codec/raw.h"
#include "quil_core/codec/protos/core_objects.h"

namespace quil_core::app {

namespace detail {
quil_base::Error content_encode_short(std::string_view target, size_t have, size_t need);
quil_base::Error content_decode_failed(std::string_view target, const codec::protos::DecodeError& e);
}  // namespace detail

template <class Record, class Msg, const std::string_view& Target>
struct ContentCodec {
  static quil_base::Result<size_t> measure(const Record& r) {
    QUIL_TRY(auto m, r.to_message());
    return m.encoded_len();
  }

  static quil_base::Result<quil_base::codec::Region> encode(const Record& r, quil_base::codec::Region buf) {
    QUIL_TRY(auto m, r.to_message());
    const size_t len = m.encoded_len();
    if (len > buf.size()) return std::unexpected(detail::content_encode_short(Target, buf.size(), len));
    return m.encode_to(buf);
  }

  static quil_base::Result<quil_base::codec::Decoded<Record>> decode(quil_base::codec::Input buf) {
    auto m = Msg::decode(buf);
    if (!m) return std::unexpected(detail::content_decode_failed(Target, m.error()));
    const size_t len = std::min(m->encoded_len(), buf.size());
    QUIL_TRY(auto r, Record::from_message(std::move(*m)));
    return quil_base::codec::Decoded<Record>{std::move(r), buf.subspan(len)};
  }
};

}  // namespace quil_core::app

// Declares the three codec members of a content record inside its struct.
#define QUIL_CORE_CONTENT_CODEC_MEMBERS(Record)                                                     \
  quil_base::Result<size_t> raw_measure(const quil_base::codec::Purpose& = std::nullopt) const;     \
  quil_base::Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,              \
                                                         const quil_base::codec::Purpose& = std::nullopt) const; \
  static quil_base::Result<quil_base::codec::Decoded<Record>> raw_decode(quil_base::codec::Input buf)

// Defines them in the record's .cpp through ContentCodec.
#define QUIL_CORE_CONTENT_CODEC_DEFINE(Record, Msg, Target)                                            \
  quil_base::Result<size_t> Record::raw_measure(const quil_base::codec::Purpose&) const {              \
    return ContentCodec<Record, Msg, Target>::measure(*this);                                          \
  }                                                                                                    \
  quil_base::Result<quil_base::codec::Region> Record::raw_encode(quil_base::codec::Region buf,         \
                                                                 const quil_base::codec::Purpose&) const { \
    return ContentCodec<Record, Msg, Target>::encode(*this, buf);                                      \
  }                                                                                                    \
  quil_base::Result<quil_base::codec::Decoded<Record>> Record::raw_decode(quil_base::codec::Input buf) { \
    return ContentCodec<Record, Msg, Target>::decode(buf);                                             \
  }
