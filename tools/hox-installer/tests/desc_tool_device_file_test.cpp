// The descriptor tool's device files: the object file holds exactly the standard
// codec's bytes of the Device (so either side reads what the other wrote, to the same
// id), and the key file stays owner-only also when it replaces an existing file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hox_installer/desc_tool.h"
#include "hox_installer/paths.h"
#include "installer_test_support.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/codec/raw.h"
#include "quil_base/objects/object_impl/device.h"

namespace desc_tool_device_file_test {

namespace {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
using hox_installer::test::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
unsigned mode_bits(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(DescToolDeviceFiles, ObjectFileIsTheStandardEncodingAndDecodesToTheSameId) {
  TempDir tmp;
  auto made = hox_installer::desc::create_device_desc(objects::Area{1, 2, 3, 4}, 9, 0, "unique-device", std::nullopt,
                                                      {"L4udp127.0.0.1:8050"}, {}, tmp.path());
  ASSERT_TRUE(made);
  const objects::Device& device = made->first;
  const std::string id = device.calculate_id().value().to_string();

  // Two files, one stem: the id's base58 text.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{id + ".desc", id + ".sec"}));

  const Bytes file = read_all(tmp.path() / (id + ".desc"));
  objects::NamedObjectContext ctx(1, 0);
  EXPECT_EQ(file.size(), device.raw_measure_ex(ctx).value());
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0x00);
  EXPECT_EQ(file[1], 0x01);
  // A body, no signatures, no nonce.
  EXPECT_TRUE(ctx.has_body());
  EXPECT_EQ(ctx.obj_flags() & 0x001c, 0);
  // The standard codec writes the same bytes ...
  EXPECT_EQ(device.encode_to_vec().value(), file);
  // ... and reads the tool's file back to the same id and the same bytes.
  auto back = objects::Device::raw_decode(quil_base::codec::Input(file));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(back->second.empty());
  EXPECT_EQ(back->first.calculate_id().value().to_string(), id);
  EXPECT_EQ(back->first.encode_to_vec().value(), file);

  // The secp256k1 key file: the type byte and the 32-byte secret, owner-only.
  const fs::path sec = tmp.path() / (id + ".sec");
  EXPECT_EQ(read_all(sec).size(), 33u);
  EXPECT_EQ(mode_bits(sec), 0600u);
  auto key = quil_base::codec::raw_decode<quil_base::crypto::PrivateKey>(quil_base::codec::Input(read_all(sec)));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->first.public_key(), device.desc.public_key);
}

TEST(DescToolDeviceFiles, KeyFileReplacingAReadableLongerFileIsOwnerOnlyAndExact) {
  TempDir tmp;
  const fs::path sec = tmp.path() / "device.sec";
  {
    std::ofstream out(sec, std::ios::binary);
    out << std::string(500, 'x');
  }
  ASSERT_EQ(::chmod(sec.c_str(), 0644), 0);
  const auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  auto n = quil_base::codec::encode_to_file(key, sec, hox_installer::kSecretFileMode);
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 33u);
  EXPECT_EQ(mode_bits(sec), 0600u);
  EXPECT_EQ(read_all(sec), quil_base::codec::encode_to_vec(key).value());
}

TEST(DescToolDeviceFiles, MissingFolderFailsAndWritesNothing) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "absent";
  EXPECT_FALSE(hox_installer::desc::create_device_desc(std::nullopt, 0, 0, "u", std::nullopt, {}, {}, folder));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace

}  // namespace desc_tool_device_file_test
