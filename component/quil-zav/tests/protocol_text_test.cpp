// The text and debug forms by which packages, boxes and receipts appear in logs.
#include <gtest/gtest.h>

#include "quil_base/base/debug_text.h"
#include "quil_zav/protocol/package_box.h"
#include "zav_test_util.h"

namespace protocol_text_test {

namespace {

using quil_base::base::Endpoint;
using quil_zav::IncreaseId;
using quil_zav::TempSeq;
using quil_zav::protocol::AckAckTunnel;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Datagram;
using quil_zav::protocol::DatagramType;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::PingTunnel;
using quil_zav::protocol::SessionData;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SessionSynInfo;
using quil_zav::protocol::SnCall;
using quil_zav::protocol::SnCalled;
using quil_zav::protocol::SnCalledResp;
using quil_zav::protocol::StreamRanges;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::SynTunnel;
using quil_zav::protocol::TcpAckAckConnection;
using quil_zav::protocol::TcpAckConnection;
using quil_zav::protocol::TcpSynConnection;
using quil_zav::protocol::debug_name;
using zav_test::device_id;
using zav_test::endpoint;
using zav_test::hex;
using zav_test::shared_device;
using quil_base::crypto::AesKey;

TEST(TextFormTest, PackagesOfTableA) {
  const auto a = shared_device("a");
  const auto b = device_id("b");
  const auto sn = device_id("sn");
  const std::string A = a.id().to_string(), B = b.to_string(), SN = sn.to_string();

  SynTunnel syn{.sequence = TempSeq(3), .to_device_id = b, .from_device_desc = a};
  EXPECT_EQ(syn.to_string(), "SynTunnel:{sequence:TempSeq(3), to_device_id:" + B + ", from_device_desc:" + A + "}");

  SnCall call{.seq = TempSeq(1), .sn_peer_id = sn, .to_peer_id = b, .from_peer_id = a.id()};
  call.payload.data = {1, 2, 3, 4};
  const std::string head = "SnCall:{seq:TempSeq(1), sn_peer_id:" + SN + ", to_peer_id:" + B + ", from_peer_id:" + A;
  EXPECT_EQ(call.to_string(),
            head + ", reverse_endpoint_array:None, active_pn_list:None, peer_info:false, payload:4}");
  call.reverse_endpoint_array = std::vector<Endpoint>{};
  call.active_pn_list = std::vector<DeviceId>{sn};
  call.peer_info = a;
  EXPECT_EQ(call.to_string(), head + ", reverse_endpoint_array:Some([]), active_pn_list:Some([" + SN +
                                  "]), peer_info:true, payload:4}");

  Datagram dg;
  dg.data.data = {1, 2, 3};
  EXPECT_EQ(dg.to_string(), "Datagram:{sequence:None, create_time:None, data:3}");
  dg.sequence = TempSeq(9);
  dg.create_time = 12;
  dg.data.data.clear();
  EXPECT_EQ(dg.to_string(), "Datagram:{sequence:Some(TempSeq(9)), create_time:Some(12), data:0}");

  TcpSynConnection tsyn{.sequence = TempSeq(4), .to_vport = 80, .to_device_id = b, .from_device_desc = a};
  EXPECT_EQ(tsyn.to_string(), "TcpSynConnection:{sequence:TempSeq(4),to_vport:80,from_device_id:" + A +
                                  ", reverse_endpoint:None}");
  tsyn.reverse_endpoint = std::vector<Endpoint>{endpoint("L4tcp10.0.0.1:80"), endpoint("W6udp[::1]:9")};
  EXPECT_EQ(tsyn.to_string(), "TcpSynConnection:{sequence:TempSeq(4),to_vport:80,from_device_id:" + A +
                                  ", reverse_endpoint:Some([L4tcp10.0.0.1:80, W6udp[::1]:9])}");
  TcpAckConnection tack{TempSeq(4), IncreaseId(17), 0, a, {}};
  EXPECT_EQ(tack.to_string(), "TcpAckConnection:{sequence:TempSeq(4),to_session_id:17}");
}

TEST(TextFormTest, SessionData) {
  SessionData sd;
  sd.stream_pos = 10;
  sd.ack_stream_pos = 20;
  sd.session_id = IncreaseId(5);
  sd.send_time = 30;
  sd.flags = 0x000C;
  sd.syn_info = SessionSynInfo{TempSeq(7), IncreaseId(8), 80};
  sd.payload.data = {1, 2};
  EXPECT_EQ(sd.to_string(),
            "SessionData {pos:10,ack_pos:20,sack=,sendtime:30, session_id:5,to_session_id:None, payload:2, "
            "flags:|Syn|Ack , syn info {sequence:TempSeq(7), from_session_id:8, to_vport:80}}");
  sd.syn_info.reset();
  sd.sack = StreamRanges{{{1, 2}, {5, 6}}};
  sd.to_session_id = IncreaseId(9);
  sd.flags = 0x3C03;
  EXPECT_EQ(sd.to_string(),
            "SessionData {pos:10,ack_pos:20,sack=[pos:1,len:2][pos:5,len:6],sendtime:30, session_id:5,to_session_id:9, "
            "payload:2, flags:|PackageID|AckPackageID|Fin|FinAck|Reset|Ping }");
  // The debug form shows the payload's length, never its bytes.
  const std::string dbg = sd.debug_string();
  EXPECT_NE(dbg.find("payload: TailedOwnedData(len=2)"), std::string::npos) << dbg;
  EXPECT_NE(dbg.find("sack: Some(StreamRanges([StreamRange { pos: 1, length: 2 }, StreamRange { pos: 5, length: 6 }]))"),
            std::string::npos)
      << dbg;
  EXPECT_NE(dbg.find("to_session_id: Some(IncreaseId(9))"), std::string::npos) << dbg;
}

TEST(TextFormTest, KeysShowOnlyTheirMixHash) {
  const auto a = shared_device("a");
  const auto b = device_id("b");
  const AesKey mix = AesKey::random();
  const AesKey enc = AesKey::random();
  SynTunnel syn{.sequence = TempSeq(3), .to_device_id = b, .from_device_desc = a};
  Exchange ex = Exchange::from(syn, {9, 9, 9}, mix);
  const std::string mh = mix.mix_hash().to_string();
  ASSERT_EQ(mh.size(), 16u);
  EXPECT_EQ(ex.to_string(), "Exchange:{sequence:TempSeq(3), to_device_id:" + b.to_string() +
                                ", from_device_desc:" + a.id().to_string() + ", mix_key:" + mh + "}");
  SynProxy proxy{.seq = TempSeq(2), .to_device_id = b, .from_device_desc = a, .mix_key = mix};
  EXPECT_EQ(proxy.to_string(), "SynProxy:{sequence:TempSeq(2), to:" + b.to_string() + ", from:" +
                                   a.id().to_string() + ", mix_key:" + mh + "}");

  PackageBox box(b, SessionKey{enc, mix});
  box.push(ex);
  box.push(syn);
  box.push(AckAckTunnel{TempSeq(7)});
  const std::string text = box.to_string();
  EXPECT_EQ(text, "PackageBox:{remote:" + b.to_string() + ",key:" + mh + ",packages:" + ex.to_string() + ";" +
                      syn.to_string() + ";AckAckTunnel { seq: TempSeq(7) };}");
  // Neither key's bytes in any form.
  for (const AesKey* k : {&mix, &enc}) {
    const std::string kh = hex(k->as_slice());
    EXPECT_EQ(text.find(kh.substr(0, 16)), std::string::npos);
  }
  EXPECT_EQ(text.find(enc.mix_hash().to_string()), std::string::npos);
}

TEST(TextFormTest, DebugFormsOfTableB) {
  const auto sn = device_id("sn");
  EXPECT_EQ(AckAckTunnel{TempSeq(7)}.debug_string(), "AckAckTunnel { seq: TempSeq(7) }");
  EXPECT_EQ((PingTunnel{1, 2, 3}.debug_string()), "PingTunnel { package_id: 1, send_time: 2, recv_data: 3 }");
  EXPECT_EQ((SnCalledResp{TempSeq(1), sn, 4}.debug_string()),
            "SnCalledResp { seq: TempSeq(1), sn_peer_id: " + sn.to_string() + ", result: 4 }");
  EXPECT_EQ((AckProxy{TempSeq(1), sn, endpoint("L4udp1.2.3.4:5"), quil_base::ErrorCode(quil_base::ErrorCode::NotFound)}
                 .debug_string()),
            "AckProxy { seq: TempSeq(1), to_peer_id: " + sn.to_string() +
                ", proxy_endpoint: Some(L4udp1.2.3.4:5), err: Some(NotFound) }");
  EXPECT_EQ((TcpAckAckConnection{TempSeq(2), 1}.debug_string()), "TcpAckAckConnection { sequence: TempSeq(2), result: 1 }");
  Datagram dg{.to_vport = 1, .from_vport = 2, .piece = std::pair<uint8_t, uint8_t>{2, 5}};
  dg.data.data = {7, 7, 7, 7, 7};
  EXPECT_EQ(dg.debug_string(),
            "Datagram { to_vport: 1, from_vport: 2, dest_zone: None, hop_limit: None, sequence: None, piece: Some((2, 5)), "
            "send_time: None, create_time: None, author_id: None, author: None, inner_type: Data, data: "
            "TailedOwnedData(len=5) }");
  SnCalled called{.seq = TempSeq(1), .sn_peer_id = sn, .to_peer_id = sn, .peer_info = shared_device("a")};
  called.payload.data = {0xaa, 0xbb};
  const std::string cd = called.debug_string();
  EXPECT_NE(cd.find("payload: SizedOwnedData(len=2) }"), std::string::npos) << cd;
  EXPECT_EQ(cd.find("aabb"), std::string::npos);
}

TEST(TextFormTest, ValueForms) {
  using quil_base::base::debug_duration;
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string text;
  } cases[] = {{0ns, "0ns"},           {7ns, "7ns"},       {1500ns, "1.5\u00b5s"}, {1ms, "1ms"},
               {1500ms, "1.5s"},       {30s, "30s"},       {1000001us, "1.000001s"}, {250ms, "250ms"},
               {1234567ns, "1.234567ms"}};
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.d), c.text) << c.d.count();
  EXPECT_EQ(quil_base::base::debug_system_time(system_clock::time_point(seconds(1700000000) + microseconds(5))),
            "SystemTime { tv_sec: 1700000000, tv_nsec: 5000 }");
  const std::vector<std::string> items = {"a", "b"};
  EXPECT_EQ(quil_base::base::debug_list(items), "[a, b]");
  EXPECT_EQ(quil_base::base::debug_list({}), "[]");
  EXPECT_EQ(quil_base::base::debug_optional(std::nullopt), "None");
  EXPECT_EQ(quil_base::base::debug_optional("x"), "Some(x)");
  EXPECT_EQ(quil_base::base::DebugStruct("Empty").finish(), "Empty");
  EXPECT_EQ(TempSeq(5).debug_string(), "TempSeq(5)");
  EXPECT_EQ(IncreaseId(5).debug_string(), "IncreaseId(5)");
  EXPECT_EQ(IncreaseId(5).to_string(), "5");
  EXPECT_EQ(debug_name(DatagramType::Data), "Data");
}

}  // namespace

}  // namespace protocol_text_test
