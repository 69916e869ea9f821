// The device contents: the 16-byte descriptor content and the body content's forms.
#include "quil_base/objects/device_content.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contents_test_util.h"
#include "quil_base/log/log.h"

namespace contents_device_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::HasSubstr;

namespace {

UniqueId uid(uint8_t first) {
  UniqueId::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(first + i);
  return UniqueId(b);
}

TEST(DeviceDescContent, IsExactlyTheUniqueIdBytes) {
  const UniqueId id = uid(1);
  const DeviceDescContent c(id);
  EXPECT_EQ(c.raw_measure().value(), 16u);
  const Bytes bytes = codec_test::encode_exact(c);
  EXPECT_EQ(bytes, Bytes(id.as_bytes().begin(), id.as_bytes().end()));

  // Decoding 20 bytes leaves the last 4.
  Bytes longer = bytes;
  longer.insert(longer.end(), {9, 9, 9, 9});
  auto d = DeviceDescContent::raw_decode(longer);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, c);
  EXPECT_EQ(d->second.size(), 4u);
}

TEST(DeviceDescContent, ShortRegionsFail) {
  ScopedCapture cap;
  Bytes fifteen(15, 0xEE);
  auto e = DeviceDescContent(uid(1)).raw_encode(fifteen);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "[raw_encode] not enough buffer for DeviceDescContent, except 16, actual 15");
  EXPECT_EQ(fifteen, Bytes(15, 0xEE));
  EXPECT_EQ(cap.capture().count("DeviceDescContent::raw_encode"), 0u);

  auto d = DeviceDescContent::raw_decode(Bytes(15, 1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(cap.capture().count("DeviceDescContent::raw_decode error:" + d.error().to_string(), Level::Error), 1u);
}

TEST(DeviceContent, DebugForms) {
  EXPECT_EQ(DeviceDescContent(uid(0)).debug_string(),
            "DeviceDescContent { unique_id: UniqueId: " + uid(0).to_string() + " }");
  const DeviceBodyContent body({ep("L4udp1.2.3.4:5")}, {device_id("sn")}, {}, "a\"b", 3);
  EXPECT_EQ(body.debug_string(), "DeviceBodyContent { endpoints: [L4udp1.2.3.4:5], sn_list: [" +
                                     device_id("sn").to_string() +
                                     "], passive_pn_list: [], name: Some(\"a\\\"b\"), zav_version: Some(3) }");
  EXPECT_THAT(DeviceBodyContent{}.debug_string(), HasSubstr("name: None, zav_version: None"));
}

TEST(DeviceContent, BodyFieldsCanBeChangedInPlace) {
  DeviceBodyContent body;
  body.mut_endpoints().push_back(ep("L4tcp10.0.0.1:80"));
  body.mut_sn_list().push_back(device_id("sn"));
  body.set_name("n");
  auto d = DeviceBodyContent::raw_decode(codec_test::encode_exact(body));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, body);
  EXPECT_EQ(d->first.name(), "n");
}

}  // namespace

}  // namespace contents_device_test
