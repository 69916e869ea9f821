// Opening and configuring the transport stack: defaults, the log lines of open and of
// the statistic task, the sockets it binds, configuration checks, the local device it
// signs and publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "quil_base/base/clock.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_zav/datagram/manager.h"
#include "quil_zav/ndn/chunk/manager.h"
#include "quil_zav/ndn/stack.h"
#include "quil_zav/pn/client/manager.h"
#include "quil_zav/sn/client/manager.h"
#include "quil_zav/tunnel/manager.h"
#include "quil_zav/tunnel/verify_device.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include <asio/ip/tcp.hpp>
#include "stack_support.h"
#include "clock_support.h"
#include "fake_sn.h"
#include "quil_zav/sn/client/call/client.h"
#include "quil_zav/utils/stream_pool.h"

namespace stack_open_test {

namespace {

using quil_testing::eventually;
using namespace stack_test;
using namespace std::chrono_literals;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_zav::stack::StackConfig;
using quil_zav::stack::StackState;

// Builds the exact statistic line of an idle stack, with the stack's own to_string as prefix. The
// id in that prefix keeps a count of this text from matching another stack's line. The uneven
// spacing is part of the expected text: the two session counters and ChunkCacheCount have no blank
// after the colon, the other counters have one.
std::string statistic_line(const ZavStack& s) {
  return s.to_string() +
         " statistic: TunnelCount: 0, StreamCount: 0, ChannelCount: 0, UploadSessionCount:0, "
         "DownloadSessionCount:0, ChunkCacheCount:0, UsedMem: 0";
}

TEST(StackOpen, DefaultsGiveABareStackAndTheOpenedLine) {
  // The capture has to exist before open_stack, because the lines counted below are written while
  // the stack opens.
  ScopedCapture cap(Level::Info);
  auto me = LocalIdentity::make("open-defaults");
  auto guard = open_stack(me);
  // gtest evaluates the streamed text only when the check fails, so error() is not touched on a
  // successful result. The other checks of this form rely on the same thing.
  ASSERT_TRUE(guard) << guard.error().to_string();
  const auto& s = guard->stack();
  EXPECT_EQ(s->state(), StackState::Open);
  EXPECT_EQ(s->to_string(), "ZavStack{local:" + me.id.to_string() + "}");
  EXPECT_EQ(s->local_device_id(), me.id);
  EXPECT_EQ(cap.capture().count(s->to_string() + ": opened, version 0.5.4", Level::Info), 1u);
  // Open passes through the SN list reset even when no SN is configured, so the empty list still
  // leaves exactly one line.
  EXPECT_EQ(cap.capture().count(s->to_string() + " reset_known_sn_list []", Level::Info), 1u);
  // No console, no SN, no proxies, a chunk store, every component present.
  EXPECT_FALSE(s->config().debug.has_value());
  ASSERT_TRUE(s->sn_client());
  EXPECT_TRUE(s->sn_client()->cache()->known_list().empty());
  ASSERT_TRUE(s->proxy_manager());
  EXPECT_TRUE(s->proxy_manager()->active_proxies().empty());
  EXPECT_TRUE(s->proxy_manager()->passive_proxies().empty());
  ASSERT_TRUE(s->ndn());
  EXPECT_TRUE(s->ndn()->chunk_manager());
  EXPECT_TRUE(s->ndn()->event_handler());
  EXPECT_TRUE(s->tunnel_manager());
  EXPECT_TRUE(s->stream_manager());
  ASSERT_TRUE(s->datagram_manager());
  // Vport 1 (channels) and vport 3 (ping responder) are the stack's own.
  EXPECT_TRUE(s->datagram_manager()->is_bound(1));
  // Vport 1 has to be bound by the time open returns, so it is read once. Vport 3 may be bound a
  // little later, so it is polled.
  EXPECT_TRUE(eventually([&] { return s->datagram_manager()->is_bound(3); }));
  EXPECT_TRUE(s->executor());
  // The published device names what was bound, and its body verifies.
  const Device d = s->local_device();
  ASSERT_TRUE(d.body);
  ASSERT_EQ(d.body->content.endpoints().size(), 2u);
  // Port 0 only ever means a request for some free port; a published endpoint must carry the port
  // that was really bound, or peers could not reach it.
  for (const auto& e : d.body->content.endpoints()) EXPECT_NE(e.port(), 0) << e.to_string();
  EXPECT_TRUE(quil_zav::tunnel::verify_device(d));
  ASSERT_TRUE(d.signs.body_signs());
  ASSERT_EQ(d.signs.body_signs()->size(), 1u);
  EXPECT_EQ((*d.signs.body_signs())[0].sign_source(), quil_base::crypto::SignatureSource::RefIndex(255));
}

TEST(StackOpen, StatisticLineAtOnceAndEveryInterval) {
  // Declared before the guard so that the stack takes its timers from this clock and is destroyed
  // before it. Time then moves only when the test advances it.
  quil_base::base::ScopedManualClock clock;
  ScopedCapture cap(Level::Info);
  auto me = LocalIdentity::make("open-statistic");
  auto guard = open_stack(me);
  ASSERT_TRUE(guard) << guard.error().to_string();
  const std::string line = statistic_line(*guard->stack());
  auto lines = [&] { return cap.capture().count(line, Level::Info); };
  // The line is written by a task of the stack, not by open itself, so it is polled rather than
  // read once.
  ASSERT_TRUE(eventually([&] { return lines() == 1; })) << "the first line comes at once";
  // The statistic task waits its interval on the clock.
  ASSERT_TRUE(clock->wait_deadline(60s));
  // Advancing is only meaningful once the task is known to be waiting: a wait that began after the
  // advance would count its 60 s from the later time. Here 59 s of the 60 s pass, which leaves the
  // 1 s deadline checked next.
  ASSERT_TRUE(clock->advance_and_wake(59s));
  ASSERT_TRUE(clock->wait_deadline(1s));  // still waiting
  EXPECT_EQ(lines(), 1u);
  ASSERT_TRUE(clock->advance_and_wake(1s));
  EXPECT_TRUE(eventually([&] { return lines() == 2; })) << "the next one 60 s later";
  // A closed stack writes no more: close ends its tasks before it returns.
  guard->stack()->close();
  // 120 s spans two whole intervals, so a task still waiting on the clock would have come due.
  ASSERT_TRUE(clock->advance_and_wake(120s));
  EXPECT_EQ(lines(), 2u);
}

TEST(StackOpen, BindsOnlyItsOwnEndpoints) {
  // Sockets that exist before the open are subtracted later, so only what the open adds is
  // compared.
  const auto before = bound_sockets();
  auto me = LocalIdentity::make("open-sockets");
  auto guard = open_stack(me);
  ASSERT_TRUE(guard) << guard.error().to_string();
  std::set<KernelSocket> expected;
  const Device published = guard->stack()->local_device();
  // The expected set comes from the published device, not from the requested endpoints, so it
  // holds the real ports. The last field is true for TCP alone, as a UDP socket is bound but never
  // listens.
  for (const auto& e : published.body->content.endpoints())
    expected.insert(KernelSocket{e.protocol() == quil_base::base::EndpointProtocol::Udp ? "udp" : "tcp", e.port(),
                                 e.protocol() == quil_base::base::EndpointProtocol::Tcp});
  std::set<KernelSocket> added;
  for (const auto& k : bound_sockets())
    if (!before.count(k)) added.insert(k);
  // Set equality works in both directions: an additional socket fails the check, and so does a
  // published endpoint that has no socket behind it.
  EXPECT_EQ(added, expected) << "no debug console, no other listener";
  // `ss` agrees on the TCP listener.
  const uint16_t tcp_port = std::find_if(expected.begin(), expected.end(), [](const auto& k) {
                              return k.listening;
                            })->local_port;
  // A missing `ss` or a failed command ends up as an empty string. The next check is then skipped,
  // so this cross-check does not make the tool a requirement of the test.
  const std::string out =
      quil_testing::command_output("ss -ltn 'sport = :" + std::to_string(tcp_port) + "' 2>/dev/null").value_or("");
  if (out.find("LISTEN") != std::string::npos) { EXPECT_NE(out.find(":" + std::to_string(tcp_port)), std::string::npos); }
  guard->stack()->close();
  EXPECT_EQ(bound_sockets(), before) << "close unbinds";
}

// One row of the validation table: change spoils a default config in one place, and field is the
// text the resulting error has to contain.
struct ConfigCase {
  const char* name;
  std::function<void(StackConfig&)> change;
  const char* field;  // empty: valid
};

TEST(StackConfigValidate, EachBadFieldIsNamed) {
  // The rows pin boundaries as well as plain zeros. A vport range needs low strictly below high
  // (40000 to 40000 is refused), and a second stage delay equal to the session timeout is already
  // too long. The console host has to be a dotted IPv4 address of four octets up to 255 without
  // leading zeros, while its port may be 0. The ledbat row uses std::get, which throws unless the
  // default channel config holds that alternative.
  const ConfigCase cases[] = {
      {"defaults", [](StackConfig&) {}, ""},
      {"statistic 0", [](StackConfig& c) { c.statistic_interval = 0ms; }, "statistic_interval"},
      {"vport range low == high", [](StackConfig& c) { c.datagram.random_vport_range = {40000, 40000}; },
       "datagram.random_vport_range"},
      {"vport range low > high", [](StackConfig& c) { c.datagram.random_vport_range = {50000, 40000}; },
       "datagram.random_vport_range"},
      {"backlog 0", [](StackConfig& c) { c.stream.listen_backlog = 0; }, "stream.listen_backlog"},
      {"ledbat history 0",
       [](StackConfig& c) { std::get<quil_zav::cc::LedbatConfig>(c.ndn.channel.cc.variant).history_len = 0; },
       "channel.cc"},
      {"max record 0", [](StackConfig& c) { c.stream.max_record = 0; }, "stream.max_record"},
      {"min above max record", [](StackConfig& c) { c.stream.min_record = 4096; }, "stream.min_record"},
      {"sn call stage", [](StackConfig& c) { c.sn_call.second_stage_delay = c.sn_call.session_timeout; },
       "sn_call.second_stage_delay"},
      {"sn ping 0", [](StackConfig& c) { c.sn_ping.timer_interval = 0ms; }, "sn_ping.timer_interval"},
      {"tunnel 0", [](StackConfig& c) { c.tunnel.udp_connect_timeout = 0ms; }, "tunnel.udp_connect_timeout"},
      {"unproven send burst below one datagram", [](StackConfig& c) { c.tunnel.unproven_send_burst = 1471; },
       "tunnel.unproven_send_burst"},
      {"unproven send rate 0", [](StackConfig& c) { c.tunnel.unproven_send_rate = 0; }, "tunnel.unproven_send_rate"},
      {"unproven addresses 0", [](StackConfig& c) { c.tunnel.unproven_addresses = 0; }, "tunnel.unproven_addresses"},
      {"keystore capacity 0", [](StackConfig& c) { c.keystore.capacity = 0; }, "keystore.capacity"},
      {"keystore time 0", [](StackConfig& c) { c.keystore.active_time = 0ms; }, "keystore.active_time"},
      {"device cache capacity 0", [](StackConfig& c) { c.device_cache.capacity = 0; }, "device_cache.capacity"},
      {"device cache expire 0", [](StackConfig& c) { c.device_cache.expire = 0ms; }, "device_cache.expire"},
      {"exchange window 0", [](StackConfig& c) { c.interface.exchange_window = 0ms; }, "interface.exchange_window"},
      {"exchange window below the key store's clock offset",
       [](StackConfig& c) { c.interface.exchange_window = std::chrono::minutes(15); }, "interface.exchange_window"},
      {"exchange record cap 0", [](StackConfig& c) { c.interface.exchange_record_cap = 0; },
       "interface.exchange_record_cap"},
      {"ndn tick 0", [](StackConfig& c) { c.ndn.tick = std::chrono::microseconds(0); }, "ndn.tick"},
      {"debug host name",
       [](StackConfig& c) { c.debug = {"localhost", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug host v6", [](StackConfig& c) { c.debug = {"::1", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug host 5 octets",
       [](StackConfig& c) { c.debug = {"1.2.3.4.5", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug host octet 256",
       [](StackConfig& c) { c.debug = {"127.0.0.256", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug host leading zero",
       [](StackConfig& c) { c.debug = {"127.0.0.01", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug host empty", [](StackConfig& c) { c.debug = {"", quil_zav::utils::ndn::MemChunkStore::create(), 9000}; },
       "debug.host"},
      {"debug without store", [](StackConfig& c) { c.debug = {"127.0.0.1", nullptr, 9000}; }, "debug.chunk_store"},
      {"debug ok", [](StackConfig& c) { c.debug = {"127.0.0.1", quil_zav::utils::ndn::MemChunkStore::create(), 0}; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each row keeps changes from piling up, so the error can only come from
    // the field this row touched.
    StackConfig config;
    c.change(config);
    auto r = config.validate();
    // The view compares characters; comparing the const char* with a literal directly would
    // compare addresses. A valid row has to leave the loop body here, as there is no error to
    // inspect.
    if (std::string_view(c.field).empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    // A substring match lets the message say more than the field, and lets a row name only the end
    // of a path, as channel.cc does for c.ndn.channel.cc.
    EXPECT_TRUE(r.error().to_string().find(c.field) != std::string::npos) << r.error().to_string();
  }
}

// Shows that open applies the same validation itself: a caller that never calls validate still
// gets InvalidParam, and no socket stays bound afterwards.
TEST(StackConfigValidate, OpenRefusesABadRecordBeforeBinding) {
  const auto before = bound_sockets();
  auto me = LocalIdentity::make("open-bad-config");
  auto params = StackOpenParams::make();
  params.config.stream.listen_backlog = 0;
  auto r = open_stack(me, std::move(params));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(bound_sockets(), before);
}

// Pins the defaults by value, so changing one has to be a deliberate edit in two places. Rows of
// EachBadFieldIsNamed lean on these values, because they change one field and leave the rest at
// its default.
TEST(StackConfigValidate, DefaultsAreTheDocumentedOnes) {
  const StackConfig c;
  EXPECT_EQ(c.statistic_interval, 60s);
  // The casts give the pair the element type of the field; 65535 is the largest value a uint16_t
  // can hold.
  EXPECT_EQ(c.datagram.random_vport_range, std::make_pair(uint16_t(32767), uint16_t(65535)));
  // 100 MiB: 100 x 1024 x 1024 = 104857600. The receive buffer on the next line is 50 MiB, counted
  // the same way.
  EXPECT_EQ(c.datagram.fragment_cache_limit, 104857600u);
  EXPECT_EQ(c.interface.udp_recv_buffer, 52428800u);
  // One minute above the 15 minutes that EachBadFieldIsNamed expects to be refused, so there is
  // little room to lower this default.
  EXPECT_EQ(c.interface.exchange_window, std::chrono::minutes(16));
  EXPECT_EQ(c.interface.exchange_record_cap, 65536u);
  EXPECT_EQ(c.sn_ping.timer_interval, 100ms);
  EXPECT_EQ(c.sn_ping.ping_interval, 25s);
  EXPECT_EQ(c.sn_call.session_timeout, 5s);
  EXPECT_EQ(c.tunnel.udp_ping_timeout, 180s);
  EXPECT_EQ(c.tunnel.container_timer_interval, 5s);
  EXPECT_EQ(c.stream.listen_backlog, 100u);
  EXPECT_EQ(c.stream.recv_buffer, 1048576u);
  EXPECT_EQ(c.stream.cc.kind, 1u);
  EXPECT_EQ(c.device_cache.expire, 300s);
  EXPECT_EQ(c.device_cache.capacity, 1048576u);
  EXPECT_EQ(c.keystore.active_time, 300s);
  EXPECT_EQ(c.keystore.capacity, 10000u);
  EXPECT_EQ(c.ndn.tick, 10ms);
  EXPECT_EQ(c.ndn.maintain_interval, 1s);
  // Differs from the stream default of 1 above. The ledbat row of EachBadFieldIsNamed depends on
  // which alternative this default holds.
  EXPECT_EQ(c.ndn.channel.cc.kind, 0u);
  // 1 GiB. The cast makes the shift a 64-bit one, in keeping with a byte count that may grow past
  // 32 bits.
  EXPECT_EQ(c.ndn.raw_cache_capacity, uint64_t(1) << 30);
  EXPECT_TRUE(c.raw_cache_path.empty());
  EXPECT_FALSE(c.debug);
}

TEST(StackOpen, ADebugEntryOffLoopbackIsRefused) {
  const auto before = bound_sockets();
  auto me = LocalIdentity::make("open-debug");
  auto params = StackOpenParams::make();
  params.config.debug = quil_zav::stack::StackDebugConfig{"0.0.0.0", quil_zav::utils::ndn::MemChunkStore::create(), 0};
  auto r = open_stack(me, std::move(params));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(bound_sockets(), before) << "what open bound is released";
}

// Every step of an open that can fail comes before the stack's first thread: a failing
// one leaves no thread running, no receive started and nothing bound. The witness is the
// interfaces' start lines: the TCP listener's thread writes its own first thing, the UDP
// interface its line when its receive starts on the executor (as a good open shows).
TEST(StackOpen, AFailingStepStartsNoThreadAndLeavesNoListener) {
  // Fragments of the two start lines. The failure cases below expect a count of zero, which would
  // hold for any misspelt text, so a good open first proves that these fragments do appear.
  const std::string tcp_started = " start accept", udp_started = " receive on the executor";
  {
    // The enclosing block closes this good stack and drops its capture before the failure cases
    // start, so neither its lines nor its sockets mix with theirs.
    ScopedCapture cap(Level::Info);
    auto me = LocalIdentity::make("open-witness");
    auto guard = open_stack(me);
    ASSERT_TRUE(guard) << guard.error().to_string();
    EXPECT_TRUE(eventually([&] { return cap.capture().count(tcp_started) >= 1 && cap.capture().count(udp_started) >= 1; }));
  }
  asio::io_context io;
  // Port 0 lets the kernel pick a free port, and the acceptor holds it until the test ends. The
  // console's bind to the same address and port therefore has to fail. As it is bound before the
  // loop, it is in both socket snapshots of each case and cancels out.
  asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto nameless = LocalIdentity::make("open-fail-known");
  nameless.device.desc.public_key = {};  // no key: its id cannot be computed
  // Checks the precondition of the second case: if an id could still be computed, that open would
  // have no reason to fail.
  ASSERT_FALSE(quil_base::objects::object_impl::device_id(nameless.device.desc));
  struct Case {
    const char* step;
    std::function<void(StackOpenParams&)> set;
  };
  // The lambdas capture by reference, so taken and nameless have to outlive the loop that runs
  // them.
  const Case cases[] = {
      {"the console's port is taken",
       [&](StackOpenParams& p) {
         p.config.debug = quil_zav::stack::StackDebugConfig{"127.0.0.1", quil_zav::utils::ndn::MemChunkStore::create(),
                                                            taken.local_endpoint().port()};
       }},
      // The last step before the threads.
      {"a known device has no id", [&](StackOpenParams& p) { p.known_device = std::vector<Device>{nameless.device}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Taken anew for each case, so a socket leaked by one case is not counted against the next.
    const auto before = bound_sockets();
    ScopedCapture cap(Level::Info);
    auto me = LocalIdentity::make("open-fail");
    auto params = StackOpenParams::make();
    c.set(params);
    auto r = open_stack(me, std::move(params));
    ASSERT_FALSE(r);
    // Read once without polling. That is enough as long as failing steps come before the first
    // thread; moving a step that can fail behind the thread start would break this rule.
    EXPECT_EQ(cap.capture().count(tcp_started), 0u);
    EXPECT_EQ(cap.capture().count(udp_started), 0u);
    EXPECT_EQ(cap.capture().count(": opened, version"), 0u);
    EXPECT_EQ(bound_sockets(), before) << "what open bound is released";
  }
}

TEST(StackOpen, ADeviceWithoutBodyIsRefused) {
  auto me = LocalIdentity::make("open-nobody");
  // Open publishes its endpoints, update time and passive proxy list in the body, so a device
  // without one gives it nothing to fill in and sign.
  me.device.body.reset();
  auto r = open_stack(me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
}

TEST(StackOpen, NothingBindableIsTheListenersError) {
  // The empty list leaves the device with a body but no endpoint to listen on, which sets this
  // case apart from the missing body above.
  auto me = LocalIdentity::make("open-noendpoint", {});
  auto r = open_stack(me);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
}

TEST(StackOpen, UpdateTimeInTheFutureStepsByOneAndWarns) {
  ScopedCapture cap(Level::Warn);
  auto me = LocalIdentity::make("open-future");
  // One hour ahead, with the clock counting microseconds: 3600 x 1000000 = 3600000000. The ull
  // suffixes keep the product in 64 bits, as it does not fit a signed 32-bit int.
  const uint64_t future = quil_base::base::time::node_time_now() + 3600ull * 1000000ull;
  me.device.body->update_time = future;
  auto guard = open_stack(me);
  ASSERT_TRUE(guard) << guard.error().to_string();
  // The update time must grow with each signing, or peers could not tell the newer body. When the
  // old value is ahead of the clock, the new one is the old one plus 1 and not the current time.
  EXPECT_EQ(guard->stack()->local_device().body->update_time, future + 1);
  bool found = false;
  // The value after now= cannot be known in advance, so the message is matched by its fixed start
  // and by its end, which has to carry the exact future time.
  for (const auto& e : cap.capture().entries())
    if (e.target == "quil_base::objects::object" && e.level == Level::Warn &&
        e.message.starts_with("object body new time is older than current time! now=") &&
        e.message.ends_with(", cur=" + std::to_string(future)))
      found = true;
  EXPECT_TRUE(found);
}

TEST(StackOpen, UpdateTimeInThePastBecomesNow) {
  ScopedCapture cap(Level::Warn);
  auto me = LocalIdentity::make("open-past");
  me.device.body->update_time = 100;
  const uint64_t before = quil_base::base::time::node_time_now();
  auto guard = open_stack(me);
  ASSERT_TRUE(guard) << guard.error().to_string();
  const uint64_t t = guard->stack()->local_device().body->update_time;
  // The new time is bracketed by one clock reading from before the open and one from after it,
  // since the exact moment of signing is not known.
  EXPECT_GE(t, before);
  EXPECT_LE(t, quil_base::base::time::node_time_now());
  // The warning belongs to a time in the future only; an ordinary open has to stay silent.
  EXPECT_EQ(cap.capture().count("object body new time is older"), 0u);
}

TEST(StackOpen, PassiveProxiesAreAppendedBeforeSigning) {
  auto me = LocalIdentity::make("open-pn");
  const auto kept = zav_test::device_id("open-pn-kept");
  // An id the device already lists before the open, there to show that configured proxies are
  // added to the list and do not replace it.
  me.device.body->content.mut_passive_pn_list() = {kept};
  auto p1 = LocalIdentity::make("open-pn-1"), p2 = LocalIdentity::make("open-pn-2"),
       active = LocalIdentity::make("open-pn-active");
  auto params = StackOpenParams::make();
  params.passive_pn = std::vector<Device>{signed_device(p1), signed_device(p2)};
  params.active_pn = std::vector<Device>{signed_device(active)};
  params.known_device = std::vector<Device>{signed_device(active)};
  auto guard = open_stack(me, std::move(params));
  ASSERT_TRUE(guard) << guard.error().to_string();
  const auto& s = guard->stack();
  const Device d = s->local_device();
  // Compares vectors, so order counts: the id already present comes first, then the configured
  // proxies in the order they were passed.
  EXPECT_EQ(d.body->content.passive_pn_list(), (std::vector<DeviceId>{kept, p1.id, p2.id}));
  // The signature covers the body's content, passive list included. Appending the ids after
  // signing would leave a body that fails this check.
  EXPECT_TRUE(quil_zav::tunnel::verify_device(d)) << "signed after the list changed";
  auto passive = s->proxy_manager()->passive_proxies();
  // Compared as sets because the manager's order is not part of the rule. The kept id is absent
  // here: it is published in the body, but only proxies configured with a device reach the
  // manager.
  EXPECT_EQ(std::set<DeviceId>(passive.begin(), passive.end()), (std::set<DeviceId>{p1.id, p2.id}));
  auto act = s->proxy_manager()->active_proxies();
  EXPECT_TRUE(std::find(act.begin(), act.end(), active.id) != act.end());
}

TEST(StackOpen, ResetKnownSnListLogsIdsInOrderAndReplacesTheList) {
  ScopedCapture cap(Level::Info);
  auto me = LocalIdentity::make("open-sn");
  auto sn1 = LocalIdentity::make("open-sn-1"), sn2 = LocalIdentity::make("open-sn-2");
  // A configured SN (and a known device) whose body carries no valid signature, as the built-in ones.
  auto sn3 = LocalIdentity::make("open-sn-3"), known = LocalIdentity::make("open-sn-known");
  // Both devices have to fail verification here, otherwise finding them in the cache later would
  // say nothing about unsigned devices being accepted from the configuration.
  ASSERT_FALSE(quil_zav::tunnel::verify_device(sn3.device));
  ASSERT_FALSE(quil_zav::tunnel::verify_device(known.device));
  auto params = StackOpenParams::make();
  params.known_sn = std::vector<Device>{signed_device(sn1), signed_device(sn2), sn3.device};
  params.known_device = std::vector<Device>{known.device};
  auto guard = open_stack(me, std::move(params));
  ASSERT_TRUE(guard) << guard.error().to_string();
  const auto& s = guard->stack();
  // One line has to name all three ids in configuration order, the unsigned SN included.
  EXPECT_EQ(cap.capture().count(s->to_string() + " reset_known_sn_list [" + sn1.id.to_string() + ", " +
                                    sn2.id.to_string() + ", " + sn3.id.to_string() + "]",
                                Level::Info),
            1u);
  EXPECT_EQ(s->sn_client()->cache()->known_list().size(), 3u);
  EXPECT_TRUE(s->device_cache()->get_inner(sn1.id).has_value());
  EXPECT_TRUE(s->device_cache()->get_inner(sn3.id).has_value());
  EXPECT_TRUE(s->device_cache()->get_inner(known.id).has_value());
  // The same device from a peer is still refused.
  s->device_cache()->remove(sn3.id);
  // This add is the path for devices learned from others, and it drops the same unsigned device
  // that the configuration got in. The remove before it is needed, because the configured entry
  // would otherwise still answer the lookup.
  s->device_cache()->add(sn3.id, sn3.device);
  EXPECT_FALSE(s->device_cache()->get_inner(sn3.id).has_value());
  s->reset_known_sn_list({});
  // The capture also covers the open, but that one logged three ids. The single line with an empty
  // list therefore comes from the reset just made.
  EXPECT_EQ(cap.capture().count(s->to_string() + " reset_known_sn_list []", Level::Info), 1u);
  EXPECT_TRUE(s->sn_client()->cache()->known_list().empty());
}

// What the stack declares (its SN, its known devices, its proxies) stays cached however
// long the node runs; what traffic taught expires. Past the expiry the stack still calls
// through its SN and reaches a known device by its id alone.
TEST(StackOpen, DeclaredDevicesOutliveTheCacheExpiry) {
  // Declared first so that it outlives both stacks and the fake SN, which are destroyed before it.
  quil_base::base::ScopedManualClock clock;
  clock_test::SettledClock step{*clock, std::nullopt};
  auto sn_id = iface_test::Identity::make("open-expiry-sn", zav_test::secp_key());
  auto sn = iface_test::FakeSn::start(sn_id);
  auto ib = LocalIdentity::make("open-expiry-b");
  // B opens before A because A is given B's device as a known one, and that device names the ports
  // B really bound only after B's open.
  auto gb = open_stack(ib);
  ASSERT_TRUE(gb) << gb.error().to_string();
  auto pn = LocalIdentity::make("open-expiry-pn"), learned = LocalIdentity::make("open-expiry-learned");

  auto params = StackOpenParams::make();
  // A short expiry keeps the test small: the 10 s passed below are ten times this limit.
  params.config.device_cache.expire = 1s;
  params.known_sn = std::vector<Device>{sn->device()};
  params.known_device = std::vector<Device>{(*gb)->local_device()};
  params.active_pn = std::vector<Device>{signed_device(pn)};
  auto ga = open_stack(LocalIdentity::make("open-expiry-a"), std::move(params));
  ASSERT_TRUE(ga) << ga.error().to_string();
  const auto& a = ga->stack();
  const auto b_id = (*gb)->local_device_id();
  // The learned device goes in through the same add a peer's device takes, so it has to be signed.
  // Unsigned it would be refused at once, and its absence later would not prove expiry.
  a->device_cache()->add(learned.id, signed_device(learned));

  // Well past the expiry, with the stacks' own timers running.
  ASSERT_TRUE(step.pass(10s));
  EXPECT_FALSE(a->device_cache()->get_inner(learned.id)) << "a learned device expires";
  EXPECT_TRUE(a->device_cache()->get_inner(sn_id.id)) << "the configured SN";
  EXPECT_TRUE(a->device_cache()->get_inner(b_id)) << "the known device";
  EXPECT_TRUE(a->device_cache()->get_inner(pn.id)) << "the proxy";

  // A call through the SN finds the SN's device.
  auto group = a->sn_client()->call()->call(std::nullopt, b_id, {sn_id.id},
                                             [](const quil_zav::protocol::SnCall&) {
                                               return quil_base::Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
                                             });
  // Only the start of the call matters here, not its answer: it needs the SN's device, given by id
  // alone, to be in the cache still.
  ASSERT_TRUE(group) << group.error().to_string();

  // A stream to the known device by its id alone: its desc and endpoints come from the
  // cache (B is online at no SN, so the connect goes straight to B's endpoints).
  a->reset_known_sn_list({});
  // connect takes no port, so both pools are created with the same 80. B's pool is not used again
  // but has to stay alive to take the incoming stream.
  auto pa = quil_zav::utils::StreamPool::create(a, 80, {});
  auto pb = quil_zav::utils::StreamPool::create(gb->stack(), 80, {});
  ASSERT_TRUE(pa && pb);
  auto connected = asio::co_spawn(a->executor(), pa->connect(b_id), asio::use_future);
  // Waits by stepping the clock until the future is ready. Blocking in get() directly could hang,
  // because timers the connect depends on move only when the clock is advanced.
  ASSERT_TRUE(step.wait(connected));
  auto stream = connected.get();
  EXPECT_TRUE(stream) << stream.error().to_string();
}

// Every SN call names the caller's active proxies, so the callee can answer through
// them too; a caller without one names none.
TEST(StackOpen, SnCallsNameTheActiveProxies) {
  // Declared outside the loop, like the fake SN, so both rounds share them and each round opens
  // its own stack.
  quil_base::base::ScopedManualClock clock;
  // Short steps, well inside the call's resend interval and budget.
  clock_test::SettledClock step{*clock, 20ms, 500};
  auto sn_id = iface_test::Identity::make("open-call-pn-sn", zav_test::secp_key());
  auto sn = iface_test::FakeSn::start(sn_id);
  const auto pn1 = LocalIdentity::make("open-call-pn-1"), pn2 = LocalIdentity::make("open-call-pn-2");
  const auto callee = LocalIdentity::make("open-call-pn-callee");
  struct Case {
    const char* name;
    std::vector<LocalIdentity> pns;
  };
  // Runs the same call with and without proxies, so that the list seen at the SN can be traced to
  // the configuration and is not there regardless.
  for (const auto& c : {Case{"no active proxy", {}}, Case{"two active proxies", {pn1, pn2}}}) {
    SCOPED_TRACE(c.name);
    auto params = StackOpenParams::make();
    params.known_sn = std::vector<Device>{sn->device()};
    std::vector<Device> pns;
    for (const auto& p : c.pns) pns.push_back(signed_device(p));
    // Without proxies the option stays unset instead of holding an empty vector, which makes the
    // first round a stack that was never given any.
    if (!pns.empty()) params.active_pn = pns;
    // The case name is part of the identity's name, so each round calls from its own device id and
    // can be told apart at the SN.
    auto ga = open_stack(LocalIdentity::make(std::string("open-call-pn-a-") + c.name), std::move(params));
    ASSERT_TRUE(ga) << ga.error().to_string();
    const auto& a = ga->stack();
    // The fake SN adds to calls from another thread, so the size is read under its lock, which the
    // lambda releases at once. Calls from before this point belong to an earlier round and are
    // skipped below.
    const size_t before = [&] {
      std::lock_guard l(sn->mu);
      return sn->calls.size();
    }();
    auto group = a->sn_client()->call()->call(std::nullopt, callee.id, {sn_id.id}, [](const quil_zav::protocol::SnCall&) {
      return quil_base::Result<std::vector<uint8_t>>(std::vector<uint8_t>{});
    });
    ASSERT_TRUE(group) << group.error().to_string();
    // next() runs on the stack's executor while the test thread goes on stepping the clock; its
    // future is collected at the end of the round.
    auto finished = asio::co_spawn(a->executor(), (*group)->next(), asio::use_future);
    std::optional<quil_zav::protocol::SnCall> seen;
    // Each poll takes the lock only for the scan and copies the match, so seen can be examined
    // afterwards without holding it. The search filters on the caller's id, and a resent call
    // simply overwrites the copy with a later one.
    ASSERT_TRUE(step.until([&] {
      std::lock_guard l(sn->mu);
      for (size_t i = before; i < sn->calls.size(); ++i)
        if (sn->calls[i].remote == a->local_device_id()) seen = sn->calls[i].call;
      return seen.has_value();
    })) << "the call never reached the SN";
    // None means that the optional field is absent, which is not the same as a list that is
    // present but empty.
    if (c.pns.empty()) {
      EXPECT_FALSE(seen->active_pn_list) << "a caller without active proxies names none";
    } else {
      ASSERT_TRUE(seen->active_pn_list) << "the call names no active proxy";
      std::vector<DeviceId> want;
      for (const auto& p : c.pns) want.push_back(p.id);
      // The call carries the ids in sorted order and not in the order they were configured, so the
      // expected list is sorted before an exact comparison.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(*seen->active_pn_list, want);
      EXPECT_EQ(*seen->active_pn_list, a->proxy_manager()->active_proxies());
    }
    // The SN refuses the unknown callee; the call ends.
    EXPECT_TRUE(step.wait(finished));
  }
}

}  // namespace

}  // namespace stack_open_test
