// File, Dir and Diff contents: descriptor forms, the dir's 36-byte hash form, chunk
// lists and the diff's typed file id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "contents_test_util.h"
#include "quil_base/codec/collections.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/diff_content.h"
#include "quil_base/objects/dir_content.h"
#include "quil_base/objects/file_content.h"

namespace contents_file_dir_test {

using namespace quil_base;
using namespace quil_base::objects;
using namespace contents_test;
using codec::EncodePurpose;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// Flags default to zero, so a test names them only where the attribute bytes matter to what it
// checks.
InnerNodeInfo node(InnerNode n, uint32_t flags = 0) { return InnerNodeInfo{Attributes{flags}, std::move(n)}; }

// Builds a list from literal entries in whatever order they are given. Entries go in through
// emplace, which keeps the first value of a repeated key, so a list with repeats cannot be made
// here; the tests that need one put the bytes together by hand.
NDNObjectList list_of(std::initializer_list<std::pair<const char*, InnerNodeInfo>> entries,
                      std::optional<ChunkId> parent = std::nullopt) {
  NDNObjectList l;
  l.parent_chunk = parent;
  for (const auto& [k, v] : entries) l.object_map.emplace(UncheckedInnerPath(k), v);
  return l;
}

// ---- File ----

TEST(FileDescContent, FortyBytesLengthThenHash) {
  // The length is a big-endian u64, so 5 ends up in the eighth byte, and a zero hash fills the
  // other 32.
  const FileDescContent zero{5, crypto::HashValue{}};
  EXPECT_EQ(codec_test::encode_exact(zero), cat({hx("00 00 00 00 00 00 00 05"), Bytes(32, 0)}));
  // Eight different length bytes would expose a swapped byte order, which a small value shows less
  // clearly.
  const FileDescContent c{0x0102030405060708ull, crypto::hash_data("data")};
  const Bytes bytes = codec_test::encode_exact(c);
  ASSERT_EQ(bytes.size(), 40u);
  // The extra AA must come back as the unread rest: the decoder takes its 40 bytes and leaves what
  // follows to the caller.
  auto d = FileDescContent::raw_decode(cat({bytes, hx("AA")}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first, c);
  EXPECT_EQ(d->second.size(), 1u);
}

TEST(FileDescContent, ShortRegions) {
  ScopedCapture cap;
  // One byte less than the 40 needed. The encode error names the whole type, while the decode
  // errors below come from the field that ran short.
  Bytes room(39);
  auto e = FileDescContent{}.raw_encode(room);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(e.error().msg(), "[raw_encode] not enough buffer for FileDescContent");

  // Seven bytes cannot hold the u64 length, so decoding stops at its first step and logs that
  // step's name once.
  auto len = FileDescContent::raw_decode(Bytes(7));
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().msg(), "not enough buffer for u64");
  EXPECT_EQ(cap.capture().count("FileDescContent::raw_decode/len error:", Level::Error), 1u);
  // Here the length fits and 31 bytes are left for the 32-byte hash, so the failure moves on to
  // the hash step.
  auto hash = FileDescContent::raw_decode(Bytes(39));
  ASSERT_FALSE(hash);
  EXPECT_EQ(cap.capture().count("FileDescContent::raw_decode/hash error:", Level::Error), 1u);
}

TEST(ChunkList, ListedChunksAndDebugForms) {
  const ChunkId c = chunk("c");
  const ChunkList in_list(ChunkInList{{c}});
  const ChunkList in_file(ChunkInFile{file_id("f")});
  const ChunkList bundle(ChunkInBundle{ChunkBundle{{c, c}}});
  // listed_chunks returns a pointer so that a form which carries no list, such as a chunk list
  // held in a file, can answer null. Callers must test it before reading through it.
  ASSERT_NE(in_list.listed_chunks(), nullptr);
  EXPECT_EQ(*in_list.listed_chunks(), std::vector<ChunkId>{c});
  EXPECT_EQ(in_file.listed_chunks(), nullptr);
  // A bundle may name the same chunk twice; both mentions stay, in order.
  EXPECT_EQ(*bundle.listed_chunks(), (std::vector<ChunkId>{c, c}));
  EXPECT_EQ(in_list.debug_string(), "ChunkInList([" + c.debug_string() + "])");
  EXPECT_EQ(in_file.debug_string(), "ChunkInFile(" + file_id("f").to_string() + ")");
  EXPECT_EQ(bundle.debug_string(),
            "ChunkInBundle(ChunkBundle { list: [" + c.debug_string() + ", " + c.debug_string() +
                "], hash_method: Serial })");
  EXPECT_EQ(FileBodyContent{}.debug_string(), "FileBodyContent { chunk_list: ChunkInList([]) }");
}

// ---- Dir ----

TEST(DirDescContent, ChunkFormsForBothPurposes) {
  const ChunkId c = chunk("listing");
  const DirDescContent d{Attributes{1}, NDNObjectInfo(c)};
  const Bytes serialize = codec_test::encode_exact(d);
  // Four bytes of attributes, tag 00 for a listing held in a chunk, then the 32-byte chunk id: 4 +
  // 1 + 32 = 37.
  EXPECT_EQ(serialize, cat({hx("00 00 00 01 00"), bytes_of(c)}));
  EXPECT_EQ(serialize.size(), 37u);
  // The hash form leaves the tag out, giving 36 bytes. Nothing in it tells a chunk-held listing
  // from an inline one.
  const Bytes hash = codec_test::encode_exact(d, EncodePurpose::Hash);
  EXPECT_EQ(hash, cat({hx("00 00 00 01"), bytes_of(c)}));
  EXPECT_EQ(DirDescContent::raw_decode(serialize)->first, d);
}

TEST(DirDescContent, EmptyInlineList) {
  const DirDescContent d{Attributes{0x10}, NDNObjectInfo(NDNObjectList{})};
  // After the attributes come tag 01 for an inline list, 00 for no parent chunk and 00 for no
  // entries.
  EXPECT_EQ(codec_test::encode_exact(d), hx("00 00 00 10 01 00 00"));
  // The hash form replaces the list with the chunk id of its encoded bytes, here the two zero
  // bytes. The string is built by count because a literal would end at its first zero.
  EXPECT_EQ(codec_test::encode_exact(d, EncodePurpose::Hash), cat({hx("00 00 00 10"), bytes_of(chunk(std::string(2, '\0')))}));
}

TEST(DirDescContent, InlineListSerializeFormIsSortedAndRoundTrips) {
  const ChunkId parent = chunk("parent");
  const ObjectId obj = oid(8, "file");
  const ChunkId c = chunk("leaf");
  // The entries are given in descending order and use each of the three node kinds, so the
  // expected bytes show both the sorting and the node tags.
  const auto list = list_of({{"b", node(InnerNode(obj), 7)},
                             {"ab", node(InnerNode(IndexInParentChunk{1, 2}))},
                             {"a", node(InnerNode(c))}},
                            parent);
  const DirDescContent d{Attributes{2}, NDNObjectInfo(list)};
  const Bytes bytes = codec_test::encode_exact(d);
  // The list opens with 01 and the parent id, then the count 03. An entry is a two-byte key
  // length, the key, four bytes of attributes, a node tag and its payload. Tag 00 carries an
  // object id, 01 a chunk id and 02 two u32 numbers. So "ab" reads 00 02, 61 62, zero flags, 02,
  // then 1 and 2.
  const Bytes expected = cat({hx("00 00 00 02 01 01"), bytes_of(parent), hx("03"),
                              hx("00 01 61 00 00 00 00 01"), bytes_of(c),
                              hx("00 02 61 62 00 00 00 00 02 00 00 00 01 00 00 00 02"),
                              hx("00 01 62 00 00 00 07 00"), bytes_of(obj)});
  EXPECT_EQ(bytes, expected);
  // The measured size must equal what the encoder writes, since a caller sizes its buffer from it.
  EXPECT_EQ(d.raw_measure().value(), expected.size());
  auto back = DirDescContent::raw_decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->first, d);

  // Insertion order does not matter.
  const auto reversed = list_of({{"a", node(InnerNode(c))},
                                 {"ab", node(InnerNode(IndexInParentChunk{1, 2}))},
                                 {"b", node(InnerNode(obj), 7)}},
                                parent);
  EXPECT_EQ(codec_test::encode_exact(DirDescContent{Attributes{2}, NDNObjectInfo(reversed)}), bytes);
}

// Moving a listing out of the descriptor into a chunk must not change what gets hashed, or the
// same directory would hash differently depending on where its listing is kept.
TEST(DirDescContent, InlineAndChunkHeldListsHashAlike) {
  const auto list = list_of({{"bin/tool", node(InnerNode(oid(8, "tool")))}, {"etc", node(InnerNode(chunk("etc")))}});
  const Bytes list_bytes = codec_test::encode_exact(list);
  const DirDescContent inline_dir{Attributes{3}, NDNObjectInfo(list)};
  // The chunk is made from exactly the bytes the inline list encodes to, which is what makes the
  // two hash forms equal.
  const DirDescContent chunk_dir{Attributes{3}, NDNObjectInfo(chunk(std::string(list_bytes.begin(), list_bytes.end())))};
  EXPECT_EQ(inline_dir.raw_measure(EncodePurpose::Hash).value(), 36u);
  EXPECT_EQ(codec_test::encode_exact(inline_dir, EncodePurpose::Hash),
            codec_test::encode_exact(chunk_dir, EncodePurpose::Hash));
  // The serialize forms still differ, because they keep the tag and the inline one holds the
  // entries themselves.
  EXPECT_NE(codec_test::encode_exact(inline_dir), codec_test::encode_exact(chunk_dir));
}

// Computes the hash form a second time outside the C++ code, so an error shared by the encoder and
// the chunk id helper cannot hide. It is skipped where the interpreter is not available.
TEST(DirDescContent, HashFormMatchesPythonHashlib) {
  if (!codec_test::have_python()) GTEST_SKIP() << "no " << QUIL_PYTHON;
  const auto list = list_of({{"z", node(InnerNode(oid(8, "z")), 1)}, {"a", node(InnerNode(IndexInParentChunk{9, 8}))}},
                            chunk("p"));
  const DirDescContent d{Attributes{0xA1B2C3D4}, NDNObjectInfo(list)};
  codec_test::TempDir dir;
  codec_test::write_file(dir / "list.bin", codec_test::encode_exact(list));
  // The chunk id is rebuilt as one fixed byte, the data length as four little-endian bytes and the
  // first 27 bytes of the SHA-256 digest: 1 + 4 + 27 = 32. The attributes in front are big-endian,
  // so the two byte orders must not be mixed up.
  const std::string script =
      "import hashlib,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "cid=b'\\x5c'+len(d).to_bytes(4,'little')+hashlib.sha256(d).digest()[:27]\n"
      "print((0xA1B2C3D4).to_bytes(4,'big').hex()+cid.hex())\n";
  const std::string s(script);
  codec_test::write_file(dir / "h.py", Bytes(s.begin(), s.end()));
  int st = 0;
  std::string out = codec_test::run_capture(std::string(QUIL_PYTHON) + " " + (dir / "h.py").string() + " " +
                                                (dir / "list.bin").string(),
                                            &st);
  ASSERT_EQ(st, 0) << out;
  // The newline is the one that Python's print adds.
  EXPECT_EQ(out, to_hex(codec_test::encode_exact(d, EncodePurpose::Hash)) + "\n");
}

TEST(DirDescContent, HashFormStaysFixedWhenTheSerializeFormOutgrowsADescriptor) {
  NDNObjectList big;
  // Two thousand entries, each with its own key and an object id, take the serialize form past the
  // largest value a u16 can hold.
  for (int i = 0; i < 2000; ++i) {
    big.object_map.emplace(UncheckedInnerPath("entry-" + std::to_string(i)), node(InnerNode(oid(8, std::to_string(i)))));
  }
  const DirDescContent d{Attributes{}, NDNObjectInfo(big)};
  EXPECT_GT(d.raw_measure().value(), 65535u);
  // Measuring for the hash must give 4 + 32 bytes however long the list is, without failing on the
  // size of the serialize form.
  EXPECT_EQ(d.raw_measure(EncodePurpose::Hash).value(), 36u);
  EXPECT_EQ(codec_test::encode_exact(d, EncodePurpose::Hash).size(), 36u);
}

TEST(DirDescContent, ShortRegionsAndBadTags) {
  const DirDescContent d{Attributes{1}, NDNObjectInfo(chunk("c"))};
  // A default Purpose gives the serialize form. Both forms start with the attributes, so three
  // bytes fail in the same way for each.
  for (const auto& p : {codec::Purpose{}, codec::Purpose{EncodePurpose::Hash}}) {
    Bytes three(3);
    auto r = d.raw_encode(three, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg(), "not enough buffer for u32");
    // Twenty bytes hold the attributes but not the chunk id. Only the code is compared, as the
    // failure now comes from a later field.
    Bytes twenty(20);
    EXPECT_EQ(d.raw_encode(twenty, p).error().code(), ErrorCode::OutOfLimit);
  }
  EXPECT_EQ(DirDescContent::raw_decode(hx("00 00 01")).error().msg(), "not enough buffer for u32");

  struct Case { const char* what; Bytes in; };
  // The first input stops at the tag after the attributes. The second gets through an inline list
  // with no parent, a count of 1, the key "a" and zero flags before it meets node tag 03.
  const Case cases[] = {
      {"object info tag 2", hx("00 00 00 00 02")},
      {"inner node tag 3", hx("00 00 00 00 01 00 01 00 01 61 00 00 00 00 03")},
  };
  for (const auto& c : cases) {
    auto r = DirDescContent::raw_decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), ErrorCode::NotSupport) << c.what;
    // The message carries the source position of the rejection, so the pattern accepts any line
    // number and edits to that source do not break the test.
    EXPECT_THAT(r.error().msg(), MatchesRegex("file:.*dir_content line:[0-9]+ NotSupport")) << c.what;
  }
}

TEST(InnerNode, FormsAndShortInput) {
  // A tag byte and two big-endian u32 numbers make nine bytes. The eight-byte input and buffer
  // below hold the tag and the first number but leave three bytes for the second.
  EXPECT_EQ(codec_test::encode_exact(InnerNode(IndexInParentChunk{1, 2})), hx("02 00 00 00 01 00 00 00 02"));
  EXPECT_EQ(InnerNode::raw_decode(hx("02 00 00 00 01 00 00 00")).error().msg(), "not enough buffer for u32");
  Bytes eight(8);
  EXPECT_EQ(InnerNode(IndexInParentChunk{1, 2}).raw_encode(eight).error().msg(), "not enough buffer for u32");
  EXPECT_EQ(InnerNode::raw_decode(hx("03")).error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(InnerNode(IndexInParentChunk{1, 2}).debug_string(), "IndexInParentChunk(1, 2)");
  EXPECT_EQ(InnerNode(oid(8, "o")).debug_string(), "ObjId(" + oid(8, "o").to_string() + ")");
}

TEST(NDNObjectList, RepeatedKeysKeepTheLastAndKeysStayUnchecked) {
  // Two entries under "../x": the later wins; the key is kept exactly as received.
  const ObjectId first = oid(8, "1");
  const ObjectId second = oid(8, "2");
  // A count of two, then twice the four-byte key 2E 2E 2F 78, which is "../x". Decoding replaces
  // the earlier value, unlike emplace on the map, and does not reject or tidy the path; that is
  // why the text is read through unchecked_text.
  const Bytes in = cat({hx("00 02"), hx("00 04 2E 2E 2F 78 00 00 00 00 00"), bytes_of(first),
                        hx("00 04 2E 2E 2F 78 00 00 00 00 00"), bytes_of(second)});
  auto d = NDNObjectList::raw_decode(in);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_EQ(d->first.object_map.size(), 1u);
  const auto& [key, value] = *d->first.object_map.begin();
  EXPECT_EQ(key.unchecked_text(), "../x");
  EXPECT_EQ(value.node, InnerNode(second));

  // Keys must be UTF-8 text.
  EXPECT_EQ(NDNObjectList::raw_decode(hx("00 01 00 01 FF")).error().code(), ErrorCode::CryptoError);
}

// Entries from a peer in any order, a repeated path apart from its first: the list
// decodes into the same map as ascending input would, the later node winning, and
// encodes back in ascending order.
TEST(NDNObjectList, EntriesOutOfOrderDecodeSortedWithTheLaterRepeatWinning) {
  // Writes one entry as it stands on the wire. The high byte of the key length is fixed at 00, so
  // keys must be shorter than 256 bytes.
  const auto entry = [](const char* key, const ObjectId& id) {
    const std::string k(key);
    return cat({hx(fmt::format("00 {:02x}", k.size())), Bytes(k.begin(), k.end()), hx("00 00 00 00 00"), bytes_of(id)});
  };
  const ObjectId a1 = oid(8, "a1"), a2 = oid(8, "a2"), b = oid(8, "b"), c = oid(8, "c");
  const auto want = list_of({{"a", node(InnerNode(a2))}, {"b", node(InnerNode(b))}, {"c", node(InnerNode(c))}});
  // The sorted encoding serves as the reference: whatever order an input has, its decoded list
  // must encode to these bytes.
  const Bytes ascending = codec_test::encode_exact(want);
  // The two repeat cases count four entries but leave three in the map. One has other keys between
  // the two "a" entries and the other has them side by side, as a check against the previous key
  // alone would notice only the second.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"descending", cat({hx("00 03"), entry("c", c), entry("b", b), entry("a", a2)})},
      {"repeat after another key", cat({hx("00 04"), entry("a", a1), entry("c", c), entry("b", b), entry("a", a2)})},
      {"repeat at once", cat({hx("00 04"), entry("b", b), entry("a", a1), entry("a", a2), entry("c", c)})},
      {"ascending", ascending},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    // The added EE shows that the decoder stops after the counted entries, even when it had to
    // reorder them.
    auto d = NDNObjectList::raw_decode(cat({in, hx("EE")}));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->first, want);
    EXPECT_EQ(d->second.size(), 1u);
    EXPECT_EQ(codec_test::encode_exact(d->first), ascending);
  }
}

// The decoder tells ascending input from the rest by the paths' bytes: unsigned, a
// prefix first, whichever byte of a word or the tail they differ in. Each pair, given in
// either order, decodes into the two entries in ascending order.
TEST(NDNObjectList, PathOrderIsByteWiseWhereverThePathsDiffer) {
  // In the first pair the later bytes point the other way, so comparing eight bytes as one
  // little-endian number would reverse it. In the pair with \xc3, a signed char would make that
  // byte negative and sort it before "z".
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"azzzzzzz", "baaaaaaa"},                // first byte of the first word
      {"abcdefgh", "abcdefgi"},                // its last byte
      {"photos/0001.jpg", "photos/0002.jpg"},  // in the second word
      {"12345678a", "12345678b"},              // in the tail after a word
      {"photos/0001", "photos/0001.jpg"},      // a prefix
      {"zzzzzzzz", "\xc3\xa9zzzzzz"},          // a byte above 0x7F sorts after ASCII
      {"", "a"},
  };
  const auto entry = [](const std::string& k, const ObjectId& id) {
    return cat({hx(fmt::format("00 {:02x}", k.size())), Bytes(k.begin(), k.end()), hx("00 00 00 00 00"), bytes_of(id)});
  };
  const ObjectId lo_id = oid(8, "lo"), hi_id = oid(8, "hi");
  for (const auto& [lo, hi] : pairs) {
    SCOPED_TRACE(lo + " < " + hi);
    // Ascending and swapped input must give the same map, so a wrong comparison shows up in at
    // least one of the two runs.
    for (bool swapped : {false, true}) {
      const Bytes in = swapped ? cat({hx("00 02"), entry(hi, hi_id), entry(lo, lo_id)})
                               : cat({hx("00 02"), entry(lo, lo_id), entry(hi, hi_id)});
      auto d = NDNObjectList::raw_decode(in);
      ASSERT_TRUE(d) << d.error().to_string();
      ASSERT_EQ(d->first.object_map.size(), 2u);
      auto it = d->first.object_map.begin();
      EXPECT_EQ(it->first.unchecked_text(), lo);
      EXPECT_EQ(it->second.node, InnerNode(lo_id));
      ++it;
      EXPECT_EQ(it->first.unchecked_text(), hi);
      // Looks both keys up as well as walking the map, since a search relies on the same order
      // that decoding had to establish.
      EXPECT_EQ(d->first.object_map.at(UncheckedInnerPath(lo)).node, InnerNode(lo_id));
      EXPECT_EQ(d->first.object_map.at(UncheckedInnerPath(hi)).node, InnerNode(hi_id));
    }
  }
}

// The map keeps one entry per path in ascending order whatever the order of inserts.
TEST(InnerPathMap, InsertsLookupsAndRemovals) {
  const ObjectId x = oid(8, "x"), y = oid(8, "y");
  InnerPathMap m;
  for (const char* k : {"m", "b", "z", "a", "n"}) EXPECT_TRUE(m.emplace(UncheckedInnerPath(k), node(InnerNode(x))).second);
  // The second member tells whether a new entry was made. It is false both here and for
  // insert_or_assign below, but only the latter changes the stored value.
  EXPECT_FALSE(m.emplace(UncheckedInnerPath("b"), node(InnerNode(y))).second);  // emplace keeps what is there
  EXPECT_EQ(m.at(UncheckedInnerPath("b")), node(InnerNode(x)));
  EXPECT_FALSE(m.insert_or_assign(UncheckedInnerPath("b"), node(InnerNode(y))).second);
  EXPECT_EQ(m.at(UncheckedInnerPath("b")), node(InnerNode(y)));
  // Joining the one-letter keys during the walk checks order and completeness in one comparison.
  std::string order;
  for (const auto& [k, v] : m) order += k.unchecked_text();
  EXPECT_EQ(order, "abmnz");
  EXPECT_EQ(m.erase(UncheckedInnerPath("m")), 1u);
  EXPECT_EQ(m.erase(UncheckedInnerPath("m")), 0u);
  EXPECT_EQ(m.find(UncheckedInnerPath("m")), m.end());
  EXPECT_EQ(m.count(UncheckedInnerPath("n")), 1u);
  EXPECT_THROW((void)m.at(UncheckedInnerPath("q")), std::out_of_range);
  // Five different keys went in and "m" was removed; the repeated "b" and the second erase left
  // the size alone.
  EXPECT_EQ(m.size(), 4u);
}

// The list decoder reads usual entries directly; every input, whole or cut short at
// any byte, and with every kind of node, odd tags and bad text, decodes exactly as
// the generic codec of the same form (an optional chunk id, then the map) does: the
// same entries, the same rest, or the same error.
TEST(NDNObjectList, DecodeAgreesWithTheGenericCodecOnEveryPrefix) {
  // Covers the three node kinds, a key with non-ASCII letters, an empty key, nonzero flags and the
  // largest u32 index.
  const NDNObjectList list = list_of({{"a", node(InnerNode(oid(8, "a")), 7)},
                                      {"dir/\xc3\xa9t\xc3\xa9", node(InnerNode(chunk("c")), 0x01020304)},
                                      {"", node(InnerNode(IndexInParentChunk{5, 0xFFFFFFFF}))},
                                      {"photos/0001.jpg", node(InnerNode(oid(8, "p")))}},
                                     chunk("parent"));
  const Bytes whole = codec_test::encode_exact(list);
  const ObjectId last = oid(8, "last");
  const Bytes tail = cat({hx("00 01 61 00 00 00 09 00"), bytes_of(last)});  // "a" again: the later wins
  Bytes repeated = whole;
  // Offset 33 follows the presence byte and the 32-byte parent id. The count has to rise with the
  // appended entry, or the decoder would return that entry as unread rest.
  repeated[33] = 5;  // the count: four entries and the repeated one
  repeated.insert(repeated.end(), tail.begin(), tail.end());
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"whole", whole},
      {"repeated key", repeated},
      {"two-byte tag", hx("00 01 00 01 61 00 00 00 00 40 00")},
      {"unknown tag", cat({hx("00 01 00 01 61 00 00 00 00 03"), Bytes(32, 1)})},
      {"bad UTF-8 key", cat({hx("00 01 00 02 C3 28 00 00 00 00 00"), Bytes(32, 1)})},
      {"trailing bytes", cat({whole, hx("AB CD")})},
  };
  using Generic = std::tuple<std::optional<ChunkId>, std::map<UncheckedInnerPath, InnerNodeInfo>>;
  for (const auto& [name, in] : inputs) {
    // The bound is inclusive, so the cuts run from empty input to the full bytes.
    for (size_t cut = 0; cut <= in.size(); ++cut) {
      SCOPED_TRACE(name + " cut at " + std::to_string(cut));
      const codec::Input prefix(in.data(), cut);
      ScopedCapture cap;
      auto ours = NDNObjectList::raw_decode(prefix);
      auto generic = codec::raw_decode<Generic>(prefix);
      // Both must succeed or fail together before either result is read; after a shared failure
      // there is no value to compare, hence the continue.
      ASSERT_EQ(ours.has_value(), generic.has_value());
      if (!ours) {
        EXPECT_EQ(ours.error().code(), generic.error().code());
        EXPECT_EQ(ours.error().msg(), generic.error().msg());
        continue;
      }
      EXPECT_EQ(ours->first.parent_chunk, std::get<0>(generic->first));
      const auto& want = std::get<1>(generic->first);
      // The containers have different types, so they are compared entry by entry. Passing both end
      // iterators makes a difference in length fail too, and walking in step also checks the order
      // against std::map.
      EXPECT_TRUE(std::equal(ours->first.object_map.begin(), ours->first.object_map.end(), want.begin(), want.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
      // Both read the same prefix from its start, so equal remainders mean they stopped at the
      // same byte.
      EXPECT_EQ(ours->second.size(), generic->second.size());
    }
  }
  // Agreement alone would also hold if both decoders were wrong in the same way, so the two main
  // inputs are checked against known values as well.
  auto back = NDNObjectList::raw_decode(whole);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, list);
  auto rep = NDNObjectList::raw_decode(repeated);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->first.object_map.at(UncheckedInnerPath("a")), node(InnerNode(last), 9));
}

// ---- Diff ----

TEST(DiffDescContent, FormsAndTypedFileId) {
  const FileId f = file_id("f");
  const DiffDescContent empty{f, {}};
  // The file id comes first, then the number of chunks, which is 00 for an empty diff.
  EXPECT_EQ(codec_test::encode_exact(empty), cat({bytes_of(f), hx("00")}));
  const DiffDescContent two{f, {chunk("a"), chunk("b")}};
  const Bytes bytes = codec_test::encode_exact(two);
  EXPECT_EQ(bytes, cat({bytes_of(f), hx("02"), bytes_of(chunk("a")), bytes_of(chunk("b"))}));
  EXPECT_EQ(DiffDescContent::raw_decode(bytes)->first, two);

  ScopedCapture cap;
  // One byte short of the whole. As with the file descriptor, the error names the type and not the
  // field that did not fit.
  Bytes short_buf(bytes.size() - 1);
  auto e = two.raw_encode(short_buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg(), "[raw_encode] not enough buffer for DiffDescContent");

  // A device id has a valid object id's shape but another type code, so the typed file id rejects
  // it before the chunk count is read.
  auto wrong = DiffDescContent::raw_decode(cat({bytes_of(device_id("d")), hx("00")}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code(), ErrorCode::InvalidParam);
  EXPECT_THAT(wrong.error().msg(), HasSubstr("mismatch obj_type_code, expect obj_type_code is: 8"));
  EXPECT_EQ(cap.capture().count("DiffDescContent::raw_decode/file_id error:", Level::Error), 1u);
  // The count promises two chunks and only one follows, so the error is logged under the list step
  // and not the file id step.
  auto cut = DiffDescContent::raw_decode(cat({bytes_of(f), hx("02"), bytes_of(chunk("a"))}));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cap.capture().count("DiffDescContent::raw_decode/diff_list error:", Level::Error), 1u);
  EXPECT_EQ(DiffBodyContent{}.debug_string(), "DiffBodyContent");
}

}  // namespace

}  // namespace contents_file_dir_test
