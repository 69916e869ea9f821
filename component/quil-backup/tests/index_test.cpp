/*
 * Checks how an archive index is read from JSON text and from a file, and how it is written back.
 * The cases start from one small valid index and mostly edit its dumped text, so that input a JSON
 * tree cannot hold, such as a repeated key or trailing characters, reaches the reader too. Parsing
 * from text gives plain error strings, while loading from a folder gives error codes with messages
 * and needs a file named index written there first. The last two tests hold the size limits on
 * large input.
 */
#include <gtest/gtest.h>

#include "backup_test_support.h"
#include "quil_backup/archive/index.h"

namespace index_test {

using namespace quil_backup::archive;
using namespace backup_test;
using quil_base::ErrorCode;

namespace {

// A valid index as JSON, for the cases to change.
nlohmann::ordered_json base_index() {
  // Static, so repeated calls give the same device_id. One case takes the id from a second call
  // and searches for it in the text of an earlier one, and that search must hit.
  static const auto dev = make_device("index");
  // ordered_json keeps insertion order. The array-form test walks these keys by position and the
  // text edits rely on their neighbours, so adding or moving a key affects both. The keys owner,
  // en_device_id, data_folder and meta are left out, which makes this index the case of absent
  // optionals as well.
  nlohmann::ordered_json j;
  j["id"] = "a1";
  j["time"] = "t";
  j["format"] = "Zip";
  j["strategy"] = "Uni";
  j["device_id"] = dev.id.to_string();
  j["crypto"] = "None";
  j["object_files"] = nlohmann::ordered_json::array();
  j["chunk_files"] = nlohmann::ordered_json::array();
  return j;
}

// The length is pasted in without quotes, so the exact spelling of the number, such as -1 or 1.5,
// reaches the reader.
std::string pack(std::string hash, std::string len) {
  return R"({"name":"p.zip","hash":")" + hash + R"(","file_len":)" + len + R"(,"data_len":1})";
}

std::string with_pack(std::string hash, std::string len) {
  auto j = base_index();
  std::string text = j.dump();
  // 17 is the length of the replaced text: 14 for the quoted key, 1 for the colon and 2 for the
  // empty brackets. This relies on dump() writing no spaces.
  return text.replace(text.find("\"object_files\":[]"), 17, "\"object_files\":[" + pack(hash, len) + "]");
}

}  // namespace

TEST(ArchiveIndex, ReadingRules) {
  const std::string hex64(64, 'a');
  const auto hv = quil_base::crypto::HashValue::from_str(hex64).value();
  // Encodes the same 32 bytes as hex64, so the two spellings can be compared as hashes at the end
  // of the test.
  const std::string b58 = quil_base::base::base58_encode(hv.as_slice());
  // A well-formed id of another kind: its text is valid, but it must not pass as a device id.
  auto other_type = quil_base::objects::ChunkId::calculate(bytes("x")).value().to_string();
  auto plain = base_index().dump();
  // Changes the first match only, in a fresh copy of the text. The searched text must occur,
  // because replace() throws when find() returns npos. Searching for "id" with both its quotes
  // hits the first key and not device_id, where no quote stands before the i.
  auto replace = [&](std::string from, std::string to) {
    std::string t = plain;
    return t.replace(t.find(from), from.size(), to);
  };
  // Some rows fix which error wins. In "bad pack before a duplicate id" the entry 7 comes first in
  // the text, yet the duplicate key is reported, and a syntax error after a bad pack wins in the
  // same way. A bad entry is thus reported only when the text around it has been read without
  // error. The two deep nesting rows put 200 arrays under an unknown key, which shows that skipped
  // values count towards the depth limit too.
  struct Case {
    std::string name, text, error;  // error empty: loads
  } cases[] = {
      {"absent optionals", plain, ""},
      {"null optionals", replace("\"crypto\"", "\"owner\":null,\"en_device_id\":null,\"data_folder\":null,\"meta\":null,\"crypto\""), ""},
      {"extra key ignored", replace("\"id\"", "\"zz\":[{\"a\":[1,{\"b\":2}]}],\"id\""), ""},
      {"lower-case format", replace("\"Zip\"", "\"zip\""), "unknown variant `zip`, expected `Zip`"},
      {"strategy as unit object", replace("\"Uni\"", "{\"Uni\":null}"), ""},
      {"unknown crypto", replace("\"None\"", "\"Aes\""), "unknown variant `Aes`, expected `None` or `AES`"},
      {"negative length", with_pack(hex64, "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional length", with_pack(hex64, "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"largest length", with_pack(hex64, "18446744073709551615"), ""},
      {"base58 hash", with_pack(b58, "1"), ""},
      {"63-digit hash", with_pack(hex64.substr(1), "1"), "invalid string value: " + hex64.substr(1)},
      {"device id of another type", replace(base_index()["device_id"].get<std::string>(), other_type),
       "invalid string value: " + other_type},
      {"duplicate id", replace("\"time\"", "\"id\":\"b\",\"time\""), "duplicate field `id`"},
      {"missing crypto", replace("\"crypto\":\"None\",", ""), "missing field `crypto`"},
      {"trailing object", plain + "{}", "trailing characters"},
      {"trailing blank lines", plain + "\n\n  \n", ""},
      {"byte-order mark", "\xEF\xBB\xBF" + plain, "expected value at line 1 column 1"},
      {"string instead of object", "\"x\"", "invalid type: string \"x\", expected struct ObjectArchiveIndex"},
      {"deep nesting", replace("\"id\"", "\"zz\":" + std::string(200, '[') + std::string(200, ']') + ",\"id\""),
       "recursion limit exceeded"},
      {"deep nesting in a pack entry",
       with_pack(hex64, "1").replace(with_pack(hex64, "1").find("\"data_len\""), 0,
                                     "\"zz\":" + std::string(200, '[') + std::string(200, ']') + ","),
       "recursion limit exceeded"},
      {"pack list not an array", replace("\"object_files\":[]", "\"object_files\":\"x\""),
       "invalid type: string \"x\", expected a sequence"},
      {"pack entry not a record", replace("\"chunk_files\":[]", "\"chunk_files\":[7]"),
       "invalid type: integer `7`, expected struct ObjectPackFileInfo"},
      {"pack entry as an array", replace("\"chunk_files\":[]", "\"chunk_files\":[[\"p\",\"" + hex64 + "\",1,2]]"), ""},
      {"bad pack before a duplicate id", replace("\"chunk_files\":[]", "\"chunk_files\":[7],\"id\":\"again\""),
       "duplicate field `id`"},
      {"pack list given twice", replace("\"chunk_files\":[]", "\"chunk_files\":[],\"chunk_files\":[]"),
       "duplicate field `chunk_files`"},
      {"syntax error after a bad pack", replace("\"chunk_files\":[]", "\"chunk_files\":[7,}"), "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = ObjectArchiveIndex::from_json_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Matches a part of the message, so wording or a position around the expected text does not
      // matter.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
  // Missing both device_id and crypto: the first in declaration order is named.
  auto j = base_index();
  j.erase("device_id");
  j.erase("crypto");
  EXPECT_EQ(ObjectArchiveIndex::from_json_text(j.dump()).error(), "missing field `device_id`");
  // The same hash as hex and as base58.
  EXPECT_EQ(ObjectArchiveIndex::from_json_text(with_pack(hex64, "1"))->object_files[0].hash,
            ObjectArchiveIndex::from_json_text(with_pack(b58, "1"))->object_files[0].hash);
}

// A record may also come as an array of its fields in declaration order. The array is built from
// the seven keys other than crypto, four values pushed in the crypto step, and meta: 7 + 4 + 1 =
// 12.
TEST(ArchiveIndex, ArrayFormAndWrittenForm) {
  auto j = base_index();
  nlohmann::json arr = nlohmann::json::array();
  for (auto it = j.begin(); it != j.end(); ++it) {
    // The optional fields missing from base_index() sit around crypto, so they are filled in here
    // as nulls to keep the later values at their right positions.
    if (it.key() == "crypto") {
      arr.push_back(nullptr);  // owner
      arr.push_back("None");
      arr.push_back(nullptr);  // en_device_id
      arr.push_back(nullptr);  // data_folder
      continue;
    }
    // Goes through text because the source is ordered_json and the target is plain json, which are
    // different types.
    arr.push_back(nlohmann::json::parse(it.value().dump()));
  }
  // Plain json sorts its keys and keeps the last of two equal ones, so this value is already
  // {"a":{"c":2,"d":1},"b":3} when it is pushed.
  arr.push_back(nlohmann::json::parse(R"({"b":1,"a":{"d":1,"c":2},"b":3})"));
  ASSERT_EQ(arr.size(), 12u);
  auto idx = ObjectArchiveIndex::from_json_text(arr.dump());
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(idx->id, "a1");
  // The written form: every field, in order, null for none; meta keys sorted.
  const auto written = idx->to_json().dump();
  EXPECT_TRUE(written.starts_with("{\"id\":\"a1\",\"time\":\"t\",\"format\":\"Zip\",\"strategy\":\"Uni\",\"device_id\":"));
  EXPECT_NE(written.find("\"owner\":null,\"crypto\":\"None\",\"en_device_id\":null,\"data_folder\":null"), std::string::npos);
  EXPECT_TRUE(written.ends_with("\"meta\":{\"a\":{\"c\":2,\"d\":1},\"b\":3}}")) << written;
  // The object form read back must equal what the array form gave, so both forms lead to the same
  // index.
  auto back = ObjectArchiveIndex::from_json_text(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *idx);

  // The pack lists of the array form are read entry by entry too.
  auto with_packs = arr;
  // Position 10 is chunk_files: five fields up to device_id (0 to 4), owner, crypto, en_device_id
  // and data_folder (5 to 8), object_files (9), then this one.
  with_packs[10] = nlohmann::json::parse("[" + pack(std::string(64, 'b'), "9") + "]");
  auto packed = ObjectArchiveIndex::from_json_text(with_packs.dump());
  ASSERT_TRUE(packed) << packed.error();
  ASSERT_EQ(packed->chunk_files.size(), 1u);
  EXPECT_EQ(packed->chunk_files[0].file_len, 9u);

  // The message gives the real number of elements, even far past the end: 13 for one extra and
  // 1012 for a thousand.
  for (size_t extra : {1u, 1000u}) {
    auto longer = arr;
    for (size_t i = 0; i < extra; ++i) longer.push_back(0);
    EXPECT_EQ(ObjectArchiveIndex::from_json_text(longer.dump()).error(),
              "invalid length " + std::to_string(12 + extra) + ", expected struct ObjectArchiveIndex with 12 elements");
  }
  // Drops meta, the last element. It may be absent in the object form, but the array form needs
  // all 12 places filled.
  arr.erase(arr.end() - 1);
  EXPECT_EQ(ObjectArchiveIndex::from_json_text(arr.dump()).error(),
            "invalid length 11, expected struct ObjectArchiveIndex with 12 elements");
}

TEST(ArchiveIndex, LoadErrorsAndMeta) {
  const auto dir = fresh_dir("index");
  auto missing = ObjectArchiveIndex::load(dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(missing.error().msg().starts_with("load index info from file failed! file=" + (dir / "index").string()));
  // An empty file can be read but not parsed, so the code changes from IoError to InvalidData, and
  // the quoted content between "content=" and the comma is empty.
  write_text(dir / "index", "");
  auto empty = ObjectArchiveIndex::load(dir);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(empty.error().msg().starts_with("invalid index info format! file=" + (dir / "index").string() + ", content=, "));
  // The byte 0xFF cannot occur in UTF-8. Such a file counts as a failed read, not as a badly
  // formed index.
  write_text(dir / "index", "{\"id\":\"\xff\"}");
  EXPECT_EQ(ObjectArchiveIndex::load(dir).error().code(), ErrorCode::IoError);

  auto cid = quil_base::objects::ChunkId::calculate(bytes("k")).value();
  auto j = base_index();
  const std::string zero = R"({"objects":{"count":0,"bytes":0},"chunks":{"count":0,"bytes":0}})";
  j["meta"] = nlohmann::json::parse(R"({"object":{"meta":{"data":)" + zero + R"(,"missing":)" + zero +
                                    R"(,"error":)" + zero + R"(}},"key_data":[{"local_path":"etc/a","data_type":"File","chunk_id":")" +
                                    cid.to_string() + R"("}]})");
  write_text(dir / "index", j.dump());
  auto idx = ObjectArchiveIndex::load(dir);
  ASSERT_TRUE(idx);
  // The index keeps meta as raw JSON, and decoding it into a typed value is this separate step
  // with its own errors.
  auto meta = ObjectArchiveMeta::from_json(*idx->meta);
  ASSERT_TRUE(meta) << meta.error();
  ASSERT_EQ(meta->key_data.size(), 1u);
  EXPECT_EQ(meta->key_data[0].chunk_id, cid);
  EXPECT_EQ(ObjectArchiveMeta::from_json(nlohmann::json::parse(meta->to_json().dump())).value(), *meta);
  // A copy, so the value inside idx stays intact. Variant names are case-sensitive, so "file" is
  // not "File".
  auto bad = *idx->meta;
  bad["key_data"][0]["data_type"] = "file";
  EXPECT_EQ(ObjectArchiveMeta::from_json(bad).error(), "unknown variant `file`, expected `File` or `Dir`");
  EXPECT_EQ(ObjectArchiveMeta::from_json(nlohmann::json("x")).error(),
            "invalid type: string \"x\", expected struct ObjectArchiveMeta");
  fs::remove_all(dir);
}

// An index is read within a few times its size: one of many tiny values is refused
// before its tree grows past that, and an unreadable one is quoted only in part.
TEST(ArchiveIndex, ReadWithinAFewTimesItsSize) {
  const auto dir = fresh_dir("index_size");
  // Many pack files: a large index of the normal kind loads.
  auto j = base_index();
  nlohmann::ordered_json packs = nlohmann::ordered_json::array();
  // Every entry is a full record of four fields, so the text is large in step with the tree built
  // from it.
  for (int i = 0; i < 20000; ++i)
    packs.push_back({{"name", "objects-" + std::to_string(i) + ".zip"},
                     {"hash", std::string(64, 'a')},
                     {"file_len", 1000000 + i},
                     {"data_len", 999000 + i}});
  j["chunk_files"] = packs;
  write_text(dir / "index", j.dump());
  auto many = ObjectArchiveIndex::load(dir);
  ASSERT_TRUE(many) << many.error().msg().substr(0, 300);
  EXPECT_EQ(many->chunk_files.size(), 20000u);

  // 4 MB of zeros in an array under an unknown key: skipped unread, the index loads.
  std::string zeros = "[0";
  while (zeros.size() < (4u << 20)) zeros += ",0";
  // Each element costs two bytes of text, so this holds about two million numbers, and a parsed
  // number takes several times that in memory.
  zeros += "]";
  auto flat = base_index();
  // Inserting at 1 puts the new key right behind the opening brace, ahead of the valid fields.
  write_text(dir / "index", flat.dump().insert(1, "\"extra\":" + zeros + ","));
  auto skipped = ObjectArchiveIndex::load(dir);
  ASSERT_TRUE(skipped) << skipped.error().msg().substr(0, 300);
  EXPECT_FALSE(skipped->meta);
  // The same zeros as the meta value, which is kept: refused before its tree grows past
  // about the text's size.
  const std::string text = flat.dump().insert(1, "\"meta\":" + zeros + ",");
  write_text(dir / "index", text);
  auto refused = ObjectArchiveIndex::load(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::InvalidData);
  const std::string& msg = refused.error().msg();
  // The limit grows with the text: kIndexTreeFactor times its length, plus the fixed
  // kIndexTreeSlack.
  EXPECT_NE(msg.find("JSON value too large to hold in memory (more than " +
                     std::to_string(kIndexTreeFactor * text.size() + kIndexTreeSlack) + " bytes)"),
            std::string::npos)
      << msg.substr(0, 300);
  // The message quotes the start of the text and says how long it was.
  EXPECT_LT(msg.size(), 8192u);
  EXPECT_NE(msg.find("... (" + std::to_string(text.size()) + " bytes)"), std::string::npos);
  fs::remove_all(dir);
}

// The largest index there may be, one array of 8 M numbers just under the cap, as an
// unknown key (skipped unread) and as the meta value (refused once its tree outgrows
// the text's size).
TEST(ArchiveIndex, AnIndexAtTheCapOfOneLongArray) {
  const auto dir = fresh_dir("index_cap");
  const std::string head = base_index().dump();
  for (const char* key : {"extra", "meta"}) {
    SCOPED_TRACE(key);
    std::string text = "{\"" + std::string(key) + "\":[0";
    // Leaves space for the rest of the valid index. The loop stops at room - 2 or room - 1 bytes,
    // and the tail adds head.size() + 1, so the text ends 9 or 8 bytes under kMaxIndexFile.
    const size_t room = kMaxIndexFile - head.size() - 8;
    text.reserve(kMaxIndexFile);
    while (text.size() + 2 < room) text += ",0";
    // The first character of head is dropped because text has already opened the object.
    text += "]," + head.substr(1);
    ASSERT_LE(text.size(), kMaxIndexFile);
    write_text(dir / "index", text);
    auto r = ObjectArchiveIndex::load(dir);
    EXPECT_EQ(r.has_value(), std::string(key) == "extra") << (r ? "" : r.error().msg().substr(r.error().msg().size() - 200));
  }
  fs::remove_all(dir);
}

}  // namespace index_test
