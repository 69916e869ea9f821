/*
 * Checks the readers that take objects out of pack files: lookup by id and enumeration in a zip,
 * decryption on top of it, and the walk over a list of packs. The zips are written by Python, so
 * the readers are tested against files they did not make themselves, including entries with wrong
 * names, extra fields and sizes. Results come in two layers, where the outer one says whether
 * reading worked and the inner one is empty when there is no such object or no further entry.
 */
#include <gtest/gtest.h>

#include "backup_test_support.h"
#include "quil_backup/object_pack/aes.h"
#include "quil_backup/object_pack/roll/reader.h"
#include "quil_backup/object_pack/zip/reader.h"
#include "quil_base/log/log.h"

namespace pack_reader_test {

using namespace backup_test;
using namespace quil_backup::object_pack;
using quil_base::ErrorCode;
using quil_base::log::Level;

namespace {

// python's zipfile writes the entries: [name, hex data, hex extra or null].
void make_zip(const fs::path& path, const nlohmann::json& entries) {
  // The entries travel in a file beside the zip, which keeps names and data out of the shell
  // command.
  const auto layout = path.string() + ".json";
  write_text(layout, entries.dump());
  // The script is passed inside double quotes in a shell command, so it may hold only single
  // quotes itself.
  const std::string script =
      "import sys,json,zipfile\n"
      "e=json.load(open(sys.argv[1]))\n"
      "with zipfile.ZipFile(sys.argv[2],'w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for n,d,x in e:\n"
      "    i=zipfile.ZipInfo(n,(2026,1,1,0,0,0)); i.compress_type=zipfile.ZIP_DEFLATED\n"
      "    i.extra=bytes.fromhex(x) if x else b''\n"
      "    z.writestr(i,bytes.fromhex(d))\n";
  // A failed ASSERT leaves only this helper. The calling test goes on and then fails on the
  // missing zip.
  ASSERT_EQ(quil_testing::run(std::string(QUIL_PYTHON) + " -c \"" + script + "\" '" + layout + "' '" + path.string() + "'"), 0);
}

// An id whose base36 text ends in `tail` (a big number with those last digits).
quil_base::objects::ObjectId id_ending_in(const std::string& tail) {
  // Rounds a 256-bit number down to a multiple of 36^k, for a tail of k characters, and adds the
  // tail's value. For "aux" that value is 10*1296 + 30*36 + 33 = 14073, below 36^3 = 46656, so the
  // last three base36 digits are exactly the tail.
  const std::string script =
      "import sys\n"
      "a='0123456789abcdefghijklmnopqrstuvwxyz'; v=0\n"
      "for c in sys.argv[1]: v=v*36+a.index(c)\n"
      "m=36**len(sys.argv[1]); n=(0xF0 << 248) // m * m + v\n"
      "print(n.to_bytes(32,'big').hex())\n";
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) + " -c \"" + script + "\" " + tail);
  EXPECT_TRUE(out);
  // Takes the 64 hex digits without the newline that print adds. If the command failed, 64 zeros
  // stand in, so the 32-byte span below still has its bytes.
  auto b = quil_base::base::hex_decode(out ? out->substr(0, 64) : std::string(64, '0'));
  return quil_base::objects::ObjectId::from_bytes(std::span<const uint8_t, 32>(b->data(), 32));
}

}  // namespace

// An entry name is folder/rest, and the id text is the rest followed by the folder, without the
// underscore that "aux_" carries. Exactly one slash is needed. Relative names may have several
// parts, but no empty, "." or ".." part, no backslash and no colon.
TEST(PackNames, EntryNamesAndRelativeNames) {
  const std::string p(46, 'k');
  EXPECT_EQ(id_text_of_entry_name("aux_/" + p), p + "aux");
  EXPECT_EQ(id_text_of_entry_name("abc/" + p), p + "abc");
  EXPECT_FALSE(id_text_of_entry_name("abc"));
  EXPECT_FALSE(id_text_of_entry_name("a/b/c"));
  for (const char* ok : {"p.zip", "sub/p.zip", "a/b/c"}) EXPECT_TRUE(is_relative_name(ok)) << ok;
  for (const char* bad : {"", "../x", "a/../b", "/abs", "a\\b", "./a", "a//b", "a/", "c:x"})
    EXPECT_FALSE(is_relative_name(bad)) << bad;
}

TEST(ZipObjectPackReader, NamesExtraFieldsAndEnumeration) {
  const auto dir = fresh_dir("zip");
  auto a = make_device("zip-a");
  auto b = make_device("zip-b");
  // A zip extra field has a two-byte header id, a two-byte little-endian length and the data. Here
  // 0400 declares 4 bytes and 01020304 supplies them.
  const std::string meta4 = "656d0400" "01020304";
  // The order matters, since next_data() is expected to return the entries as listed. The names
  // built from 46 equal characters and a three-letter folder give 49 base36 digits, which still
  // fit in 256 bits and so decode as ids.
  nlohmann::json entries = nlohmann::json::array({
      {entry_name_of(a.id), hex(a.raw), meta4},
      {"abc/", "", nullptr},                               // a folder entry
      {"plain", "00", nullptr},                            // no "/"
      {"a/b/c", "00", nullptr},                            // two "/"
      {"abc/!!!", "00", nullptr},                          // not base36
      {entry_name_of(b.id), hex(b.raw), "656d0500" "01020304"},  // declared 5, holds 4
      {"zzz/" + std::string(46, 'z'), "00", "656d01"},      // 3 bytes of extra
      {"yyy/" + std::string(46, 'y'), "00", "0100040001020304"},  // another header id
  });
  make_zip(dir / "p.zip", entries);

  zip::ZipObjectPackReader r(dir / "p.zip");
  ASSERT_TRUE(r.open());
  auto got = r.get_data(a.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<Bytes>((*got)->data.value), a.raw);
  EXPECT_EQ((*got)->meta, (Bytes{1, 2, 3, 4}));
  // An absent id is not an error: the outer result is good and the optional inside is empty.
  EXPECT_FALSE(*r.get_data(make_device("absent").id));

  quil_base::log::ScopedCapture cap;
  // The lookups above have not moved the enumeration, which starts at the first entry.
  auto first = r.next_data();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, a.id);
  // Each bad name costs one call: it is reported once and the next call goes on behind it, so one
  // bad entry does not end the walk.
  for (const char* bad : {"abc/", "plain", "a/b/c", "abc/!!!"}) {
    auto e = r.next_data();
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().code(), ErrorCode::InvalidData);
    EXPECT_TRUE(e.error().msg().starts_with(std::string("invalid zip inner file name! name=") + bad)) << e.error().msg();
  }
  auto declared5 = r.next_data();
  ASSERT_TRUE(declared5 && *declared5);
  // A bad extra field loses only the meta and leaves a log line; the object itself is still
  // returned.
  EXPECT_FALSE((*declared5)->second.meta);
  EXPECT_EQ(cap.capture().count("invalid zip extra data len! config=5, got=4", Level::Error), 1u);
  auto short_extra = r.next_data();
  ASSERT_TRUE(short_extra && *short_extra);
  EXPECT_EQ(cap.capture().count("invalid zip extra field! len=3", Level::Error), 1u);
  auto other_id = r.next_data();
  ASSERT_TRUE(other_id && *other_id);
  EXPECT_EQ(cap.capture().count("unknown zip extra field id: [1, 0]", Level::Warn), 1u);
  // Asked twice, because the end must stay the end until reset() is called.
  EXPECT_FALSE(*r.next_data());
  EXPECT_FALSE(*r.next_data());
  r.reset();
  EXPECT_EQ((*r.next_data())->first, a.id);
  r.close();

  zip::ZipObjectPackReader missing(dir / "none.zip");
  EXPECT_EQ(missing.open().error().code(), ErrorCode::IoError);
  write_text(dir / "junk.zip", "not a zip at all, just text that is long enough");
  zip::ZipObjectPackReader junk(dir / "junk.zip");
  auto j = junk.open();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(j.error().msg().starts_with("open zip file failed! file=" + (dir / "junk.zip").string()));
  fs::remove_all(dir);
}

// The folder is the end of the id text, and "aux" is a name Windows reserves for a device, hence
// the added underscore. Both lookup and enumeration must undo it and arrive at the same id.
TEST(ZipObjectPackReader, ReservedWordFolderRoundTrips) {
  const auto id = id_ending_in("aux");
  ASSERT_TRUE(id.to_base36().ends_with("aux"));
  EXPECT_TRUE(entry_name_of(id).starts_with("aux_/"));
  const auto dir = fresh_dir("aux");
  make_zip(dir / "p.zip", nlohmann::json::array({{entry_name_of(id), "0102", nullptr}}));
  zip::ZipObjectPackReader r(dir / "p.zip");
  ASSERT_TRUE(r.open());
  EXPECT_TRUE(*r.get_data(id));
  EXPECT_EQ((*r.next_data())->first, id);
  fs::remove_all(dir);
}

TEST(ZipObjectPackReader, EntriesBeyondTheirRecordedSizeOrTheLimitAreRefused) {
  const auto dir = fresh_dir("sizes");
  auto a = make_device("size-a");
  // A stored entry of 10 bytes whose central record says 5, and one that says ~4 GiB.
  const std::string script =
      "import sys,zipfile,struct\n"
      "for path,size in ((sys.argv[1],5),(sys.argv[2],0xFFFFFFF0)):\n"
      "  with zipfile.ZipFile(path,'w',zipfile.ZIP_STORED) as z: z.writestr(sys.argv[3], b'0123456789')\n"
      "  b=bytearray(open(path,'rb').read()); c=b.find(b'PK\\x01\\x02')\n"
      "  b[c+24:c+28]=struct.pack('<I',size); open(path,'wb').write(bytes(b))\n";
  ASSERT_EQ(quil_testing::run(std::string(QUIL_PYTHON) + " -c \"" + script + "\" '" + (dir / "long.zip").string() +
                              "' '" + (dir / "huge.zip").string() + "' '" + entry_name_of(a.id) + "'"),
            0);
  zip::ZipObjectPackReader longer(dir / "long.zip");
  ASSERT_TRUE(longer.open());
  auto l = longer.get_data(a.id);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code(), ErrorCode::IoError);
  // got=6, not 10: reading stops one byte past the recorded 5, which is enough to prove the
  // mismatch.
  EXPECT_EQ(l.error().msg(), "read zip file but length unmatch! file=" + entry_name_of(a.id) + ", len=5, got=6");
  zip::ZipObjectPackReader huge(dir / "huge.zip");
  ASSERT_TRUE(huge.open());
  auto h = huge.next_data();
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().code(), ErrorCode::IoError);
  // The entry really holds 10 bytes, so it is the recorded size alone that trips the limit.
  EXPECT_NE(h.error().msg().find("exceeds the limit of"), std::string::npos) << h.error().msg();
  fs::remove_all(dir);
}

TEST(AesObjectPackReader, DecryptsEntriesAndRefusesBadCiphertext) {
  const auto dir = fresh_dir("aes");
  auto key = quil_base::crypto::AesKey::random();
  auto a = make_device("aes-a"), b = make_device("aes-b");
  Bytes plain = bytes("fifteen bytes!!");
  Bytes ct(32);
  auto n = key.encrypt(plain, ct, plain.size());
  ASSERT_TRUE(n);
  ct.resize(*n);
  ASSERT_EQ(ct.size(), 16u);
  // The first entry is one AES block, as 15 plain bytes pad to 16. The second has 17 bytes, which
  // is no whole number of blocks and cannot be decrypted.
  make_zip(dir / "p.zip", nlohmann::json::array({{entry_name_of(a.id), hex(ct), nullptr},
                                                  {entry_name_of(b.id), hex(Bytes(17, 1)), nullptr}}));
  auto r = ObjectPackFactory::create_reader(dir / "p.zip", key);
  ASSERT_TRUE(r->open());
  auto got = r->get_data(a.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<Bytes>((*got)->data.value), plain);
  auto bad = r->get_data(b.id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::OutOfLimit);
  EXPECT_FALSE(*r->get_data(make_device("aes-none").id));
  fs::remove_all(dir);
}

TEST(ObjectPackRollReader, WalksPacksInOrderAndRetriesAPackThatFailedToOpen) {
  const auto dir = fresh_dir("roll");
  auto a = make_device("roll-a"), b = make_device("roll-b");
  make_zip(dir / "empty.zip", nlohmann::json::array());
  make_zip(dir / "one.zip", nlohmann::json::array({{entry_name_of(a.id), hex(a.raw), nullptr}}));
  make_zip(dir / "two.zip", nlohmann::json::array({{entry_name_of(b.id), hex(b.raw), nullptr}}));
  // Hash and lengths stay blank, as this walk is driven by the file names.
  auto info = [](std::string n) { return quil_backup::archive::ObjectPackFileInfo{std::move(n), {}, 0, 0}; };
  ObjectPackRollReader roll(dir, {info("empty.zip"), info("one.zip"), info("late.zip"), info("two.zip")}, std::nullopt);
  EXPECT_EQ((*roll.next_data())->first, a.id);
  auto late = roll.next_data();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), ErrorCode::IoError);
  // The failed pack is now present but empty, so the same call that opens it moves on to two.zip.
  fs::copy_file(dir / "empty.zip", dir / "late.zip");
  EXPECT_EQ((*roll.next_data())->first, b.id);
  EXPECT_FALSE(*roll.next_data());
  EXPECT_FALSE(*roll.next_data());
  roll.reset();
  EXPECT_EQ((*roll.next_data())->first, a.id);

  // With no packs at all, the first call already reports the end rather than an error.
  ObjectPackRollReader nothing(dir, {}, std::nullopt);
  EXPECT_FALSE(*nothing.next_data());
  fs::remove_all(dir);
}

}  // namespace pack_reader_test
