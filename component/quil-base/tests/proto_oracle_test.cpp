// Independent readers and writers of the body messages: protoc --decode_raw reads our
// bytes, and python3-protobuf (with a .proto transcribed from the field tables) reads
// our bytes and writes bytes that we decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "contents_test_util.h"
#include "quil_base/objects/archive_file_meta.h"
#include "quil_base/objects/contract_content.h"
#include "quil_base/objects/device_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/file_content.h"
#include "quil_base/objects/people_content.h"
#include "quil_base/objects/tx_content.h"

namespace proto_oracle_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using codec::protobuf::serialize_to_vec;
using ::testing::Contains;

namespace {

// Bytes are written as the Python script prints them, an x and then hex, so 01 02 becomes x0102.
std::string x(const Bytes& b) { return "x" + to_hex(b); }
// Ids are turned into bytes and passed to the overload above, which as a plain function is
// preferred over this template, so the call does not recurse.
template <class T>
std::string x(const T& id) {
  return x(bytes_of(id));
}
Bytes endpoint_bytes(const base::Endpoint& e) {
  // The buffer is sized by the measure, so the expected text follows the endpoint's own length,
  // IPv4 or IPv6.
  Bytes out(e.raw_measure().value());
  EXPECT_TRUE(e.raw_encode(out));
  return out;
}

// Top-level fields of a decode_raw listing: "N: value" or "N {" at column 0.
std::vector<std::string> top_level(const std::string& listing) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(listing)) {
    // Nested fields are indented and a closing brace stands at column 0, so dropping both leaves
    // one line for each outer field.
    if (!line.empty() && line[0] != ' ' && line[0] != '}') out.push_back(line);
  }
  return out;
}
// The cut is made at the first colon, space or brace, which turns both "4: \"\"" and "1 {" into
// the bare number.
std::string field_no(const std::string& line) { return line.substr(0, line.find_first_of(": {")); }

// GoogleTest builds a new fixture for each test, so each one has its own directory for the
// generated Python module.
class ProtoOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so the tests below may call protoc
    // without asking again.
    if (!have_protoc()) GTEST_SKIP() << "protoc is not installed";
  }

  // Compiles the transcribed .proto for python3-protobuf; false (and a skip) when the
  // python side is missing.
  bool python_ready() {
    if (!codec_test::have_python()) return false;
    int st = 0;
    // The exit status alone is of interest: a failed import means that the module is missing.
    codec_test::run_capture(std::string(QUIL_PYTHON) + " -c 'import google.protobuf' 2>/dev/null", &st);
    if (st != 0) return false;
    // The generated module goes into gen_, and the tests pass that path to the script, so this has
    // to run before python().
    codec_test::run_capture("protoc --python_out=" + gen_.path().string() + " -I " + QUIL_TEST_DATA_DIR +
                                " standard_objects.proto 2>&1",
                            &st);
    // A missing tool leads to a skip, but a .proto that does not compile is recorded as a failure
    // before false is returned.
    EXPECT_EQ(st, 0) << "protoc --python_out failed";
    return st == 0;
  }

  std::string python(const std::string& args, int* st) {
    // Error output is joined to the result, so a Python traceback appears in the failure message.
    // It also means that any warning would become part of the text that is compared.
    return codec_test::run_capture(std::string(QUIL_PYTHON) + " " + QUIL_TEST_DATA_DIR + "/proto_interop.py " + args +
                                       " 2>&1",
                                   st);
  }

  codec_test::TempDir gen_;
};

TEST_F(ProtoOracle, DecodeRawShowsTheDeviceFields) {
  // Name and version are set to empty and zero, the values most easily lost, and two lists have
  // two entries to show the repetition.
  const DeviceBodyContent c({ep("L4udp192.168.1.2:8050"), ep("W6tcp[2001:db8::1]:443")}, {device_id("sn")},
                            {device_id("pn1"), device_id("pn2")}, std::string(), uint8_t(0));
  bool ok = false;
  const std::string listing = decode_raw(codec_test::encode_exact(c), &ok);
  ASSERT_TRUE(ok) << listing;
  const auto top = top_level(listing);
  std::vector<std::string> numbers;
  for (const auto& line : top) numbers.push_back(field_no(line));
  // A repeated field is listed once for each element, so two endpoints give 1 twice and two
  // passive ids give 3 twice.
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "1", "2", "3", "3", "4", "5"})) << listing;
  EXPECT_THAT(top, Contains("4: \"\""));
  EXPECT_THAT(top, Contains("5: 0"));
}

TEST_F(ProtoOracle, DecodeRawShowsNestedMessages) {
  const ObjectId id = device_id("member").object_id();
  // The first member has zero right and shares, the second has both set, so the nested values
  // found below can come from the second alone.
  const OrgBodyContent org{{OrgMember{id, 0, 0}, OrgMember{id, 3, 1000}}, {Director{id, 1}}, 0};
  bool ok = false;
  std::string listing = decode_raw(codec_test::encode_exact(org), &ok);
  ASSERT_TRUE(ok) << listing;
  auto lines = lines_of(listing);
  // Members, then the director; no total_equity (0 is left out), nothing else.
  EXPECT_EQ(top_level(listing), (std::vector<std::string>{"1 {", "1 {", "2 {"})) << listing;
  // Two leading spaces mark a field inside a message, which is why the whole listing is searched
  // here and not its top level.
  EXPECT_THAT(lines, Contains("  2: 3"));
  EXPECT_THAT(lines, Contains("  3: 1000"));
  // The members have no right or a right of 3, so this line can come from the director alone.
  EXPECT_THAT(lines, Contains("  2: 1"));

  const FileBodyContent bundle{ChunkList(ChunkInBundle{ChunkBundle{{chunk("c")}}})};
  listing = decode_raw(codec_test::encode_exact(bundle), &ok);
  ASSERT_TRUE(ok) << listing;
  lines = lines_of(listing);
  EXPECT_EQ(top_level(listing), std::vector<std::string>{"1 {"});
  // Field 1 inside the list is the type, 2 for a bundle. Field 4 is the hash method, which has to
  // be listed although it is 0.
  EXPECT_THAT(lines, Contains("  1: 2"));
  EXPECT_THAT(lines, Contains("  4: 0"));
}

TEST_F(ProtoOracle, PythonReadsOurBytesAndWritesThemTheSame) {
  if (!python_ready()) GTEST_SKIP() << "python3-protobuf is not available";
  codec_test::TempDir cases;
  // The map is walked in name order at the end, so the script's lines have to come in that order
  // as well, whatever the order of the add calls.
  std::map<std::string, std::string> expected;
  auto add = [&](const std::string& name, const std::string& message, const Bytes& bytes, const std::string& fields) {
    // The file name carries the case and the message type, as in tx.TxBodyContentMessage.bin,
    // which is where the script can learn how to parse the bytes.
    codec_test::write_file(cases / (name + "." + message + ".bin"), bytes);
    // One line is expected for each case: its name, the fields as Python saw them, and the word
    // same.
    expected[name] = name + " " + fields + " same";
  };

  const auto e4 = ep("L4udp192.168.1.2:8050");
  const auto e6 = ep("W6tcp[2001:db8::1]:443");
  const auto sn = device_id("sn");
  const auto pn = device_id("pn");
  add("device", "DeviceBodyContentMessage",
      codec_test::encode_exact(DeviceBodyContent({e4, e6}, {sn}, {pn}, "hox", 2)),
      "{endpoints=[" + x(endpoint_bytes(e4)) + "," + x(endpoint_bytes(e6)) + "] sn_list=[" + x(sn) +
          "] passive_pn_list=[" + x(pn) + "] name=\"hox\" zav_version=2}");
  // Set but empty fields must be visible to Python, in contrast to the next case, where nothing is
  // set and the braces stay empty.
  add("device_empty_present", "DeviceBodyContentMessage",
      codec_test::encode_exact(DeviceBodyContent({}, {}, {}, std::string(), uint8_t(0))), "{name=\"\" zav_version=0}");
  add("device_nothing", "DeviceBodyContentMessage", codec_test::encode_exact(DeviceBodyContent{}), "{}");

  const auto icon = file_id("icon");
  add("people", "PeopleBodyContentMessage",
      codec_test::encode_exact(PeopleBodyContent{HOXWorkMode::ActiveStandby, {sn, pn}, "alice", icon}),
      "{hox_list=[" + x(sn) + "," + x(pn) + "] name=\"alice\" icon=" + x(icon) + " hox_work_mode=\"active-standby\"}");
  const ObjectId member = oid(2, "m");
  add("group", "SimpleGroupBodyContentMessage",
      codec_test::encode_exact(SimpleGroupBodyContent{{member}, {sn}, HOXWorkMode::Standalone}),
      "{members=[" + x(member) + "] hox_list=[" + x(sn) + "] hox_work_mode=\"standalone\"}");
  // The first member shows its id alone because its zeros are not on the wire. The second has 255,
  // the largest right that fits in eight bits.
  add("org", "OrgBodyContentMessage",
      codec_test::encode_exact(OrgBodyContent{{OrgMember{member, 0, 0}, OrgMember{member, 255, 7}},
                                              {Director{member, 1}}, 99}),
      "{members=[{id=" + x(member) + "},{id=" + x(member) + " right=255 shares=7}] directors=[{id=" + x(member) +
          " right=1}] total_equity=99}");

  const ChunkId c1 = chunk("one");
  const ChunkId c2 = chunk("two");
  // The list is printed as present and empty, which matches the 0A 00 that an empty file body
  // encodes to.
  add("file_empty", "FileBodyContentMessage", codec_test::encode_exact(FileBodyContent{}), "{chunk_list={}}");
  add("file_list", "FileBodyContentMessage", codec_test::encode_exact(FileBodyContent{ChunkList(ChunkInList{{c1, c2}})}),
      "{chunk_list={chunk_id_list=[" + x(c1) + "," + x(c2) + "]}}");
  add("file_bundle", "FileBodyContentMessage",
      codec_test::encode_exact(FileBodyContent{ChunkList(ChunkInBundle{ChunkBundle{{c1}}})}),
      "{chunk_list={type=2 chunk_id_list=[" + x(c1) + "] hash_method=0}}");
  add("file_in_file", "FileBodyContentMessage",
      codec_test::encode_exact(FileBodyContent{ChunkList(ChunkInFile{icon})}),
      "{chunk_list={type=1 file_id=" + x(icon) + "}}");
  add("tx", "TxBodyContentMessage", codec_test::encode_exact(TxBodyContent{bytes_of("abc")}), "{data=x616263}");
  add("contract", "ContractBodyContentMessage",
      codec_test::encode_exact(ContractBodyContent{ContractData{bytes_of("\x01\x02")}}), "{data=x0102}");

  // The message is serialised directly and not through DirBodyContent, so the entries keep the
  // order given here.
  proto::DirBodyContentMessage dir;
  dir.type = proto::DirBodyContentType::ObjList;
  dir.obj_list = {{bytes_of(member), bytes_of("v"), {}}, {bytes_of(icon), {}, {}}};
  // The second entry has no value line, since empty bytes in a plain field are not written.
  add("dir", "DirBodyContentMessage", serialize_to_vec(dir),
      "{type=1 obj_list=[{obj_id=" + x(member) + " value=x76},{obj_id=" + x(icon) + "}]}");
  ArchiveFileMetaMessage meta;
  meta.u32_value = 7;
  // 2^40 = 1099511627776 does not fit in 32 bits, so a field read too narrowly would be noticed.
  // The first 64-bit value is left at zero and must not be printed.
  meta.second_u64 = 1ull << 40;
  meta.object_id = bytes_of(member);
  meta.kind = ArchiveFileMetaKind::Kind1;
  meta.text = "";
  add("meta", "ArchiveFileMetaMessage", serialize_to_vec(meta),
      "{u32_value=7 second_u64=1099511627776 object_id=" + x(member) + " kind=1 text=\"\"}");

  int st = 0;
  const std::string out = python("check " + gen_.path().string() + " " + cases.path().string(), &st);
  ASSERT_EQ(st, 0) << out;
  std::vector<std::string> want;
  // The names served to sort the lines and are already part of each one.
  for (const auto& [name, line] : expected) want.push_back(line);
  EXPECT_EQ(lines_of(out), want);
}

TEST_F(ProtoOracle, WeDecodeWhatPythonWrites) {
  if (!python_ready()) GTEST_SKIP() << "python3-protobuf is not available";
  const auto sn = device_id("sn");
  const auto icon = file_id("icon");
  const ObjectId member = oid(2, "m");
  const ChunkId c1 = chunk("one");
  const auto e6 = ep("W6udp[fe80::1]:9");
  using nlohmann::json;
  // Byte fields are given as hex text and names as plain strings. The version 260 and the right
  // 258 exceed eight bits, so another writer is needed to put such values on the wire.
  const json build_cases = json::array({
      {{"case", "device"},
       {"message", "DeviceBodyContentMessage"},
       {"fields",
        {{"endpoints", {to_hex(endpoint_bytes(e6))}}, {"sn_list", {to_hex(bytes_of(sn))}}, {"name", ""},
         {"zav_version", 260}}}},
      {{"case", "people"},
       {"message", "PeopleBodyContentMessage"},
       {"fields", {{"hox_list", {to_hex(bytes_of(sn))}}, {"icon", to_hex(bytes_of(icon))},
                   {"hox_work_mode", "active-standby"}}}},
      {{"case", "org"},
       {"message", "OrgBodyContentMessage"},
       {"fields", {{"members", {{{"id", to_hex(bytes_of(member))}, {"right", 258}, {"shares", 5}}}},
                   {"total_equity", 1}}}},
      {{"case", "file"},
       {"message", "FileBodyContentMessage"},
       {"fields", {{"chunk_list", {{"type", 2}, {"chunk_id_list", {to_hex(bytes_of(c1))}}, {"hash_method", 0}}}}}},
      {{"case", "dir"},
       {"message", "DirBodyContentMessage"},
       {"fields", {{"type", 1},
                   {"obj_list", {{{"obj_id", to_hex(bytes_of(member))}, {"value", "01"}},
                                 {{"obj_id", to_hex(bytes_of(icon))}, {"value", "02"}}}}}}},
      {{"case", "tx"}, {"message", "TxBodyContentMessage"}, {"fields", {{"data", "616263"}}}},
      {{"case", "meta"},
       {"message", "ArchiveFileMetaMessage"},
       {"fields", {{"object_id", to_hex(bytes_of(member))}, {"kind", 1}, {"text", ""}, {"first_u64", 3}}}},
  });
  codec_test::TempDir dir;
  const std::string cases_text = build_cases.dump();
  // The JSON text is copied into bytes because write_file is given raw content here, as it is for
  // the message files.
  codec_test::write_file(dir / "cases.json", Bytes(cases_text.begin(), cases_text.end()));
  int st = 0;
  const std::string out =
      python("build " + gen_.path().string() + " " + (dir / "cases.json").string() + " " + dir.path().string(), &st);
  ASSERT_EQ(st, 0) << out;
  // The script is expected to leave one file for each case, named after it, so "org" is read from
  // org.bin.
  auto read = [&](const char* name) { return codec_test::read_file(dir / (std::string(name) + ".bin")); };

  auto device = DeviceBodyContent::raw_decode(read("device"));
  ASSERT_TRUE(device) << device.error().to_string();
  // The empty name arrives as set, and 260 - 256 = 4 is what remains of the version.
  EXPECT_EQ(device->first, DeviceBodyContent({e6}, {sn}, {}, std::string(), uint8_t(4)));
  auto people = PeopleBodyContent::raw_decode(read("people"));
  ASSERT_TRUE(people) << people.error().to_string();
  // No name was given to Python, so it has to come back as nullopt and not as empty text.
  EXPECT_EQ(people->first, (PeopleBodyContent{HOXWorkMode::ActiveStandby, {sn}, std::nullopt, icon}));
  auto org = OrgBodyContent::raw_decode(read("org"));
  ASSERT_TRUE(org) << org.error().to_string();
  // The right 258 narrows to 2, while shares and total equity pass unchanged; the directors that
  // were not given become an empty list.
  EXPECT_EQ(org->first, (OrgBodyContent{{OrgMember{member, 2, 5}}, {}, 1}));
  auto file = FileBodyContent::raw_decode(read("file"));
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->first, (FileBodyContent{ChunkList(ChunkInBundle{ChunkBundle{{c1}}})}));
  auto dir_body = DirBodyContent::raw_decode(read("dir"));
  ASSERT_TRUE(dir_body) << dir_body.error().to_string();
  // The list is keyed by plain object ids, so the typed file id is converted before it is
  // compared.
  EXPECT_EQ(dir_body->first, DirBodyContent(DirBodyObjList{{member, {1}}, {icon.object_id(), {2}}}));
  EXPECT_EQ(TxBodyContent::raw_decode(read("tx"))->first.data, bytes_of("abc"));
  auto meta = ObjectArchiveFileMeta::raw_decode(read("meta"));
  ASSERT_TRUE(meta) << meta.error().to_string();
  // The 3 written as first_u64 must land in the second member, and the two numbers that were not
  // given read as 0.
  EXPECT_EQ(meta->first, (ObjectArchiveFileMeta{0, 3, 0, member, ArchiveFileMetaKind::Kind1, std::string()}));
}

}  // namespace

}  // namespace proto_oracle_test
