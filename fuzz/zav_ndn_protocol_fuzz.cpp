// Feeds arbitrary bytes to the NDN channel protocol's decoders. Byte 0 picks the form:
// 0 a port-1 control command (bytes 1..4 are the carrying datagram's sequence, 0 none),
// 1 PieceData, 2 PieceControl, 3 ChannelEstimate, 4 a coding desc with the fill and
// covers rules. Whatever decodes must encode again to bytes that decode to the same
// value; a Continue control sent in runs must carry every lost entry once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_zav/ndn/channel/protocol.h"

namespace {
using namespace quil_zav::ndn::channel;
using quil_zav::TempSeq;

[[noreturn]] void fail() { std::abort(); }

void check(bool ok) {
  if (!ok) fail();
}

void command(Input in) {
  if (in.size() < 4) return;
  const uint32_t seq = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
  const std::optional<TempSeq> sequence = seq ? std::optional(TempSeq(seq)) : std::nullopt;
  auto cmd = decode_command(in.subspan(4), sequence);
  if (!cmd) return;
  auto enc = encode_command(*cmd);
  // A decoded command may be too long for one datagram only if its input was.
  if (!enc) {
    check(in.size() - 4 > kPackageBufferLen);
    return;
  }
  check(enc->second.sequence == sequence);
  auto again = decode_command(enc->first, enc->second.sequence);
  check(again && *again == *cmd);
}

void piece(Input in) {
  auto p = PieceData::decode(in);
  if (!p) return;
  std::vector<uint8_t> buf(PieceData::kDataOffset + p->data.size());
  auto rest = PieceData::encode_header(p->session_id, p->chunk, p->desc, buf);
  check(rest && rest->size() == p->data.size());
  std::copy(p->data.begin(), p->data.end(), rest->begin());
  if (p->est_seq) check(PieceData::write_est_seq(buf, *p->est_seq).has_value());
  auto again = PieceData::decode(Input(buf).subspan(1));
  check(again && *again == *p);
}

void control(Input in) {
  auto c = PieceControl::decode(in);
  if (!c) return;
  std::vector<uint8_t> buf(in.size() + 64);
  auto rest = c->encode(buf);
  check(rest.has_value());
  auto again = PieceControl::decode(Input(buf.data() + 1, buf.size() - rest->size() - 1));
  check(again && *again == *c);

  // Sent in runs: every entry arrives once, in order, and each packet repeats the rest.
  std::vector<IndexRange> seen;
  size_t packets = 0;
  auto sent = c->send(8, [&](std::span<uint8_t> b) -> quil_base::Result<void> {
    ++packets;
    auto part = PieceControl::decode(Input(b).subspan(9));
    check(part && part->sequence == c->sequence && part->session_id == c->session_id && part->chunk == c->chunk &&
          part->command == c->command && part->max_index == c->max_index);
    if (part->lost_index) seen.insert(seen.end(), part->lost_index->begin(), part->lost_index->end());
    return {};
  });
  // Only a whole list too long for one packet can fail, and only outside Continue.
  if (!sent) {
    check(c->command != PieceControlCommand::Continue && c->lost_index && c->lost_index->size() > kMaxLostPerPacket);
    return;
  }
  if (c->lost_index) check(seen == *c->lost_index);
  if (c->command == PieceControlCommand::Continue && c->lost_index)
    check(packets == (c->lost_index->size() + kMaxLostPerPacket - 1) / kMaxLostPerPacket);
  else
    check(packets == 1);
}

void estimate(Input in) {
  auto e = ChannelEstimate::decode(in);
  if (!e) return;
  std::vector<uint8_t> buf(ChannelEstimate::kLen);
  check(e->encode(buf).has_value());
  auto again = ChannelEstimate::decode(Input(buf).subspan(1));
  check(again && *again == *e);
}

void coding(Input in) {
  auto d = ChunkCodingDesc::raw_decode(in);
  if (!d) return;
  std::vector<uint8_t> buf(32);
  auto rest = d->first.raw_encode(buf);
  check(rest.has_value());
  auto again = ChunkCodingDesc::raw_decode(Input(buf.data(), buf.size() - rest->size()));
  check(again && again->first == d->first);
  // The fill and the covers rule refuse what they cannot do; they never stop the run.
  quil_base::objects::ChunkId::Bytes raw{};
  for (size_t i = 0; i < raw.size() && i < d->second.size(); ++i) raw[i] = d->second[i];
  const quil_base::objects::ChunkId chunk(raw);
  auto filled = d->first.fill(chunk);
  if (filled) {
    auto covers = d->first.covers(*filled);
    // A filled stream covers itself.
    if (covers && d->first.as_stream()) check(*filled->covers(*filled));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  const Input in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: command(in); break;
    case 1: piece(in); break;
    case 2: control(in); break;
    case 3: estimate(in); break;
    default: coding(in); break;
  }
  return 0;
}
