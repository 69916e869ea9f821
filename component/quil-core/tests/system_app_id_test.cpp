// The process-wide system application id.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_base/base/encoding.h"
#include "quil_core/app/system.h"
#include "quil_testing/command.h"

namespace system_app_id_test {

using namespace quil_core::app;

namespace {

TEST(SystemDecAppId, ComputedOnceLoggedOnceSameEverywhere) {
  quil_base::log::ScopedCapture cap(quil_base::log::Level::Info);
  std::vector<const DecAppId*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &system_dec_app_id(); });
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
  const DecAppId& id = system_dec_app_id();
  EXPECT_EQ(cap.capture().count("init system dec app id: " + id.to_string(), quil_base::log::Level::Info), 1u);

  // It depends only on the all-zero owner and the name.
  EXPECT_EQ(id, init_system_dec_app_id());
  EXPECT_EQ(id.object_id(), DecApp::generate_id(ObjectId(), "quil-system-service").value());
  EXPECT_EQ(id.object_id().data()[0], 0x84);
  auto back = DecAppId::try_from(id.object_id());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
}

TEST(SystemDecAppId, MatchesAnIndependentHashOfItsDescriptor) {
  // 01 90 | 08 00 | 32 zero owner bytes | 00 01 | 00 15 | 0a 13 "quil-system-service"
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) +
                                          " -c 'import hashlib; print(hashlib.sha256(bytes.fromhex(\"01900800\" + "
                                          "\"00\" * 32 + \"00010015\" + \"0a13\") + b\"quil-system-service\").hexdigest())'");
  if (!out) GTEST_SKIP() << "python3 is not available";
  const std::string id_hex = quil_base::base::hex_encode(init_system_dec_app_id().object_id().to_vec());
  EXPECT_EQ(id_hex.substr(0, 10), "8400000000");
  EXPECT_EQ(id_hex.substr(10), out->substr(10, 54));
}

}  // namespace

}  // namespace system_app_id_test
