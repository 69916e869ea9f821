// Decoding objects of unknown kind: every standard kind written by its own codec comes
// back through StandardObject and AnyNamedObject as the same object with the same id;
// typeless objects split into Core and Application by obj_type; chunk ids, short and
// broken input give errors with the kind's log line, never a crash.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "named_object_test_util.h"
#include "quil_base/base/endpoint.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/standard_object.h"
#include "quil_platform/platform.h"

namespace dispatch_objects_test {

namespace {

using namespace nobj_test;
using objects::AnyNamedObject;
using objects::ObjectId;
using objects::ObjectTypeCode;
using objects::StandardObject;
using quil_base::Result;

// One fixed id shared by the device case and the caller inside the tx case, so the encodings are
// the same on every run.
const objects::UniqueId kUid(objects::UniqueId::Bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6});
const objects::Area kArea{156, 2, 1234, 0};
const objects::ObjectId kOwner = oid(2, "owner");
const objects::ObjectId kAuthor = oid(2, "author");

// Copies the undecoded rest into a byte vector so that it can be compared with other byte vectors.
Bytes rest_of(codec::Input in) { return Bytes(in.begin(), in.end()); }

// One object of a standard kind, written by that kind's own codec.
struct KindCase {
  std::string name;      // the name AnyNamedObject logs a failure under
  ObjectTypeCode code = ObjectTypeCode::Custom;
  Bytes bytes;           // the kind's own encoding
  ObjectId own_id;       // the kind's own id function
  Bytes hash_input;      // the descriptor's hash encoding
  // True when the decoded object holds the same kind and equals the object the case was made from.
  std::function<bool(const StandardObject&)> holds_same;
};

// Builds a case from an object. Without an own_id function the id is taken from the descriptor;
// the device case passes one to go through its dedicated id function instead.
template <class O>
KindCase make_case(std::string name, const O& obj, std::function<ObjectId(const O&)> own_id = nullptr) {
  KindCase c;
  c.name = std::move(name);
  c.code = ObjectTypeCode::from_u16(O::Kind::obj_type());
  auto bytes = obj.encode_to_vec();
  // A fatal ASSERT cannot be used in a function that returns a value. A failed encode is recorded
  // here and leaves the bytes empty, which the first dispatch test then asserts against.
  EXPECT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().to_string();
  if (bytes) c.bytes = *bytes;
  c.own_id = own_id ? own_id(obj) : obj.desc.calculate_id().value();
  c.hash_input = obj.desc.raw_hash_encode_bytes().value();
  // The object is captured by value because the closure lives on in the static table long after
  // the argument is gone.
  c.holds_same = [obj](const StandardObject& s) {
    // get_if gives null when another kind is held, so the null check has to come before the
    // comparison.
    const O* held = s.get_if<O>();
    return held != nullptr && *held == obj;
  };
  return c;
}

crypto::HashValue hash_of(std::string_view s) { return crypto::hash_data(s); }

// One object of every standard kind with a descriptor, with a spread of optional
// parts (owner, area, author, keys, reference lists, bodies, user data, signatures
// and nonces).
const std::vector<KindCase>& kind_cases() {
  // Built once on first use and shared by the tests through a const reference. The order is part
  // of the contract: tests take entries 0, 1, 6 and 7 by index, and the field table further down
  // is matched by position.
  static const std::vector<KindCase> cases = [] {
    std::vector<KindCase> v;
    {
      auto b = impl::device_new(kOwner, kUid, {quil_base::base::Endpoint::from_str("L4udp192.168.1.2:8050").value()},
                                {objects::DeviceId::try_from(oid(1, "sn")).value()}, {}, secp_key(0), kArea, 0);
      b.create_time(1000).update_time(2000);
      b.signs(objects::ObjectSigns(objects::ObjectSigns::SignList{sig(1)}, std::nullopt));
      // The type is spelled out because O cannot be deduced from a lambda passed as a
      // std::function; the other cases let the compiler deduce it.
      v.push_back(make_case<objects::Device>("device", std::move(b).build(), [](const objects::Device& d) {
        return impl::device_id(d.desc).value().object_id();
      }));
    }
    {
      objects::PeopleBodyContent body;
      body.name = "alice";
      body.hox_list = {objects::DeviceId::try_from(oid(1, "hox")).value()};
      impl::PeopleBuilder b(objects::PeopleDescContent{}, std::move(body));
      b.owner(kOwner).area(kArea).public_key(rsa1024_key()).create_time(5);
      v.push_back(make_case("people", std::move(b).build()));
    }
    {
      objects::SimpleGroupBodyContent body;
      body.members = {oid(2, "m1"), oid(2, "m2")};
      impl::SimpleGroupBuilder b(objects::SimpleGroupDescContent{}, std::move(body));
      // This is the one case with an MN key, here made from two member keys, so it runs the key
      // form that differs from a single public key.
      b.area(kArea).public_key(crypto::MNPublicKey{2, {secp_key(1), secp_key(2)}});
      v.push_back(make_case("simple_group", std::move(b).build()));
    }
    {
      objects::OrgBodyContent body;
      body.members = {objects::OrgMember{oid(2, "member"), 1, 100}};
      body.total_equity = 100;
      impl::OrgBuilder b(objects::OrgDescContent{}, std::move(body));
      // One reference link that also carries an owner, so the optional half of the link is
      // present.
      b.owner(kOwner).ref_objects(std::vector<objects::ObjectLink>{{oid(8, "ref"), kOwner}});
      v.push_back(make_case("org", std::move(b).build()));
    }
    {
      impl::AppGroupBuilder b(objects::AppGroupDescContent{}, objects::AppGroupBodyContent{});
      b.owner(kOwner).dec_id(oid(300, "dec")).expired_time(99);
      v.push_back(make_case("app_group", std::move(b).build()));
    }
    {
      impl::UnionAccountBuilder b(objects::UnionAccountDescContent{oid(2, "left"), oid(2, "right"), 1},
                                  objects::UnionAccountBodyContent{});
      // The shift puts a non-zero value into the upper 64 bits and 9 into the lower ones, so a
      // codec that kept just half of the nonce would fail the comparison.
      b.nonce(codec::u128(0x0102030405060708ull) << 64 | 9);
      // The names given to make_case are the ones used in the log lines, and they do not always
      // follow the type name: this kind is logged as ua, and later ProofOfService as prof and
      // ObjectMap as relation.
      v.push_back(make_case("ua", std::move(b).build()));
    }
    {
      objects::FileBodyContent body;
      body.chunk_list = objects::ChunkInList{{chunk("part one"), chunk("part two")}};
      // The length 16 is that of both parts together, 8 + 8, and the hash is taken over the same
      // joined text.
      impl::FileBuilder b(objects::FileDescContent{16, hash_of("part onepart two")}, std::move(body));
      b.owner(kOwner).author(kAuthor).user_data(Bytes{1, 2, 3});
      auto obj = std::move(b).build();
      // Both signature lists are filled, with one and two entries. The device case fills the first
      // list and leaves the second absent.
      obj.signs = objects::ObjectSigns(objects::ObjectSigns::SignList{sig(2)}, objects::ObjectSigns::SignList{sig(3), sig(4)});
      v.push_back(make_case("file", obj));
    }
    {
      objects::NDNObjectList list;
      // The two entries point to different node forms, one to an object id and the other to a
      // chunk id.
      list.object_map.emplace(objects::UncheckedInnerPath("a/b.txt"),
                              objects::InnerNodeInfo{objects::Attributes{1}, objects::InnerNode(oid(8, "b.txt"))});
      list.object_map.emplace(objects::UncheckedInnerPath("c"),
                              objects::InnerNodeInfo{objects::Attributes{0}, objects::InnerNode(chunk("c"))});
      // The dir body is decode-only, so a dir written here has none.
      impl::DirBuilder b(objects::DirDescContent{objects::Attributes{7}, objects::NDNObjectInfo(std::move(list))},
                         objects::DirBodyContent{});
      b.owner(kOwner).author(kAuthor);
      auto obj = std::move(b).build();
      obj.body.reset();
      v.push_back(make_case("dir", obj));
    }
    {
      impl::DiffBuilder b(objects::DiffDescContent{objects::FileId::try_from(oid(8, "base")).value(), {chunk("d")}},
                          objects::DiffBodyContent{});
      b.owner(kOwner).prev(oid(10, "previous"));
      v.push_back(make_case("diff", std::move(b).build()));
    }
    {
      impl::ProofOfServiceBuilder b(
          objects::ProofOfServiceDescContent{objects::ProofType::DSGMerkleProof, objects::ProofData{{5, 6, 7}}},
          objects::ProofOfServiceBodyContent{objects::ProofData{{8, 9}}});
      b.owner(kOwner).create_timestamp(hash_of("ts"));
      v.push_back(make_case("prof", std::move(b).build()));
    }
    {
      impl::DeviceDesc caller(objects::DeviceDescContent{kUid});
      caller.public_key = secp_key(1);
      // The caller is a complete device descriptor with its own key, so a descriptor is nested
      // inside the content of another one.
      objects::TxDescContent content{7, objects::TxCaller::device(caller), 0, 10, 1000, std::nullopt,
                                     objects::TxBody{{0xA, 0xB}}};
      impl::TxBuilder b(std::move(content), objects::TxBodyContent{{1, 2, 3, 4}});
      v.push_back(make_case("tx", std::move(b).build()));
    }
    {
      impl::ActionBuilder b(objects::ActionDescContent{}, objects::ActionBodyContent{});
      b.owner(kOwner);
      v.push_back(make_case("action", std::move(b).build()));
    }
    {
      objects::ObjectMapDescContent content;
      // The totals are set by hand and have to match the two entries, x and y, placed in the map
      // below.
      content.total = 2;
      content.size = 2;
      content.content = objects::ObjectMapContent(objects::ObjectMapSimpleContent{
          0, objects::MapContentT<ObjectId>{{{"x", oid(8, "x")}, {"y", oid(8, "y")}}}});
      impl::ObjectMapBuilder b(std::move(content), objects::ObjectMapBodyContent{});
      b.owner(kOwner);
      v.push_back(make_case("relation", std::move(b).build()));
    }
    {
      impl::ContractBuilder b(
          objects::ContractDescContent{objects::contract::ContractType::Solidity, objects::ContractData{{1, 2}}},
          objects::ContractBodyContent{objects::ContractData{{3, 4, 5}}});
      b.owner(kOwner).author(kAuthor);
      v.push_back(make_case("contract", std::move(b).build()));
    }
    return v;
  }();
  return cases;
}

// The SHA-256 of each input by python's hashlib, in one run; empty when the
// interpreter is missing.
std::vector<std::string> python_sha256_all(const std::vector<Bytes>& inputs) {
  // QUIL_PYTHON is tested as a file path, so it has to name the interpreter itself; a bare command
  // name would not be searched for in PATH.
  if (!std::filesystem::exists(QUIL_PYTHON)) return {};
  // The process id keeps test processes that run side by side from writing to the same file.
  const auto path = std::filesystem::temp_directory_path() / ("dispatch_sha_" + std::to_string(quil_platform::current_pid()) + ".hex");
  {
    // The inner block ends the stream's life before python starts, so the lines are flushed and
    // the file is closed when it is read.
    std::ofstream f(path);
    for (const auto& b : inputs) f << to_hex(b) << "\n";
  }
  // The script reads one hex line per input and prints one digest per line, so the results come
  // back in the order of the inputs.
  const std::string cmd = std::string(QUIL_PYTHON) +
                          " -c 'import hashlib,sys\nfor l in open(sys.argv[1]):\n"
                          " print(hashlib.sha256(bytes.fromhex(l.strip())).hexdigest())' " +
                          path.string();
  std::string out;
  // If the pipe cannot be opened, the output stays empty and so does the returned list, which the
  // caller treats like a missing interpreter.
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose waits for the child to end, so the input file is removed only after python is done
    // with it.
    pclose(p);
  }
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a line end is still taken: the end of the text then counts as the end of
    // the line, and the start moves past it and ends the loop.
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Dispatch, EveryKindComesBackAsItselfWithItsOwnId) {
  // Bytes that follow the object in the same buffer. They must come back untouched as the rest,
  // which shows that decoding stops at the object's end.
  const Bytes tail = hx("00 11 22 33 44 55 66 77 88 99");
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    for (const Bytes& after : {Bytes{}, tail}) {
      const Bytes in = cat({c.bytes, after});

      auto any = AnyNamedObject::raw_decode(in);
      ASSERT_TRUE(any.has_value()) << any.error().to_string();
      EXPECT_EQ(any->first.kind(), AnyNamedObject::Kind::Standard);
      // The checks below dereference this pointer, so a null one has to end the test here.
      ASSERT_NE(any->first.standard(), nullptr);
      EXPECT_EQ(any->first.standard()->type_code(), c.code);
      EXPECT_EQ(any->first.obj_type(), c.code.to_u16());
      EXPECT_TRUE(c.holds_same(*any->first.standard()));
      EXPECT_EQ(rest_of(any->second), after);
      // The id computed after decoding must equal the id of the object before it was encoded, so
      // no field that enters the hash was lost on the way.
      EXPECT_EQ(any->first.calculate_id().value(), c.own_id);

      auto std_obj = StandardObject::raw_decode(in);
      ASSERT_TRUE(std_obj.has_value()) << std_obj.error().to_string();
      EXPECT_EQ(std_obj->first.type_code(), c.code);
      EXPECT_TRUE(c.holds_same(std_obj->first));
      EXPECT_EQ(rest_of(std_obj->second), after);
      EXPECT_EQ(std_obj->first.calculate_id().value(), c.own_id);
      // The two decoders must agree with each other, not just with the original object.
      EXPECT_EQ(std_obj->first, *any->first.standard());
    }
    // The type code can be read back from the id itself.
    EXPECT_EQ(c.own_id.obj_type_code(), c.code);

    // Writing the decoded object again gives the bytes it came from.
    auto any = AnyNamedObject::raw_decode(c.bytes).value().first;
    // Sized by the measure, so the empty remainder checked below also shows that measure and
    // encode agree for this kind.
    Bytes again(any.raw_measure().value());
    auto left = any.raw_encode(again);
    ASSERT_TRUE(left.has_value()) << left.error().to_string();
    EXPECT_TRUE(left->empty());
    EXPECT_EQ(to_hex(again), to_hex(c.bytes));
  }
}

TEST(Dispatch, IdsAreTheDigestOfTheDescriptorsHashEncoding) {
  std::vector<Bytes> inputs;
  for (const auto& c : kind_cases()) inputs.push_back(c.hash_input);
  const auto digests = python_sha256_all(inputs);
  // A missing interpreter gives an empty list and a broken run gives too few lines; in both cases
  // the sizes differ and the test is skipped.
  if (digests.size() != inputs.size()) GTEST_SKIP() << "python3 with hashlib is not available";
  for (size_t i = 0; i < inputs.size(); ++i) {
    const auto& c = kind_cases()[i];
    SCOPED_TRACE(c.name);
    const ObjectId id = AnyNamedObject::raw_decode(c.bytes).value().first.calculate_id().value();
    // Bytes 5..31 of the id are bytes 5..31 of the digest.
    const Bytes id_tail(id.as_bytes().begin() + 5, id.as_bytes().end());
    // Two hex digits stand for one byte, so dropping 10 of the 64 digits skips 5 bytes and leaves
    // 27, the number of bytes in id_tail.
    EXPECT_EQ(to_hex(id_tail), digests[i].substr(10));
  }
}

TEST(Dispatch, EveryCutShortObjectFailsUnderItsKindsName) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    const std::string any_line = "AnyNamedObject::raw_decode/" + c.name + " error:";
    // Goes through each proper prefix, from empty input to one byte short of the whole object.
    // None of them may decode.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      const codec::Input in(c.bytes.data(), n);
      // A fresh capture for each prefix keeps the counts below from including lines logged for an
      // earlier one.
      quil_base::log::ScopedCapture cap;
      auto any = AnyNamedObject::raw_decode(in);
      ASSERT_FALSE(any.has_value()) << "a prefix of " << n << " bytes decoded";
      auto std_obj = StandardObject::raw_decode(in);
      ASSERT_FALSE(std_obj.has_value()) << "a prefix of " << n << " bytes decoded";
      // Both decoders must report the same error, although they write different log lines.
      EXPECT_EQ(std_obj.error().to_string(), any.error().to_string());
      // The first four bytes are two u16 values, the object type and the flags. Below that length
      // the kind is not known yet, so the failure is logged under the step that reads them.
      if (n < 4) {
        EXPECT_EQ(cap.capture().count("AnyNamedObject::raw_decode/obj_type_info error:", Level::Error), 1u);
        EXPECT_EQ(cap.capture().count("StandardObject::raw_decode/NamedObjectContext error:", Level::Error), 1u);
      } else {
        // From four bytes on the type can be read, so the line carries the kind's own name.
        // StandardObject adds no line of its own in this range.
        EXPECT_EQ(cap.capture().count(any_line, Level::Error), 1u) << n;
        EXPECT_EQ(cap.capture().count("StandardObject::raw_decode", Level::Error), 0u);
      }
    }
  }
}

TEST(Dispatch, BrokenFileDescriptorIsLoggedAsAFile) {
  // The file's descriptor content (40 bytes) cut after 4 of them.
  const auto& file = kind_cases()[6];
  ASSERT_EQ(file.name, "file");
  auto obj = objects::File::raw_decode(file.bytes).value().first;
  objects::NamedObjectContext ctx(8, 0);
  const size_t desc_size = obj.desc.raw_measure_with_context(ctx).value();
  // The first 4 bytes hold the type and flags in front of the descriptor. The subtracted 36 are
  // the 40 content bytes less the 4 that are kept, so the cut falls inside the descriptor's
  // content.
  const Bytes cut(file.bytes.begin(), file.bytes.begin() + ptrdiff_t(4 + desc_size - 36));
  quil_base::log::ScopedCapture cap;
  auto r = AnyNamedObject::raw_decode(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  const auto lines = messages(cap.capture(), Level::Error);
  ASSERT_FALSE(lines.empty());
  // Inner decoders may log their own errors first; the line naming the kind has to be the last
  // one.
  EXPECT_EQ(lines.back().rfind("AnyNamedObject::raw_decode/file error:", 0), 0u) << lines.back();
}

// The kind-dependent descriptor fields each kind has, as the bindings define them.
struct Fields {
  bool owner, area, author;
  int key;  // 0 none, 1 single key, 2 MN key
  // Lets a row of the expected table be compared as a whole with the fields read from the binding.
  friend bool operator==(const Fields&, const Fields&) = default;
};

// Reads the answer from the types in the kind's binding at compile time, with no object needed.
// Any key type other than the two named ones counts as no key.
template <class O>
Fields fields_of() {
  using B = impl::ObjectBinding<typename O::Kind>;
  return Fields{!impl::kIsSubDescNone<typename B::OwnerType>, !impl::kIsSubDescNone<typename B::AreaType>,
                !impl::kIsSubDescNone<typename B::AuthorType>,
                std::is_same_v<typename B::PublicKeyType, crypto::PublicKey>     ? 1
                : std::is_same_v<typename B::PublicKeyType, crypto::MNPublicKey> ? 2
                                                                                 : 0};
}

// Walks through the alternatives of the StandardObject variant by index and collects the fields of
// each kind in the order of the variant.
template <size_t... I>
std::vector<Fields> bound_fields(std::index_sequence<I...>) {
  std::vector<Fields> out;
  // A lambda with a template parameter is needed because the index must be a constant to name a
  // type. The comma fold that calls it runs from left to right, which keeps the order.
  auto one = [&]<size_t J>() {
    using T = std::variant_alternative_t<J, StandardObject::Variant>;
    // For the chunk id the branch is discarded at compile time, so fields_of is never instantiated
    // with it.
    if constexpr (!std::is_same_v<T, objects::ChunkId>) out.push_back(fields_of<T>());
  };
  (one.template operator()<I>(), ...);
  return out;
}

TEST(Dispatch, KindDependentFieldsPerKind) {
  // In type-code order, without the chunk (code 7); the same order as kind_cases().
  const std::vector<Fields> table = {
      {true, true, false, 1},    // Device
      {true, true, false, 1},    // People
      {false, true, false, 2},   // SimpleGroup
      {true, false, false, 0},   // Org
      {true, false, false, 0},   // AppGroup
      {false, false, false, 0},  // UnionAccount
      {true, false, true, 0},    // File
      {true, false, true, 0},    // Dir
      {true, false, false, 0},   // Diff
      {true, false, false, 0},   // ProofOfService
      {false, false, false, 0},  // Tx
      {true, false, false, 0},   // Action
      {true, false, false, 0},   // ObjectMap
      {true, false, true, 0},    // Contract
  };
  const auto bound = bound_fields(std::make_index_sequence<std::variant_size_v<StandardObject::Variant>>());
  // The loop uses one index for the table, the bindings and the cases, so their sizes have to
  // match before it starts.
  ASSERT_EQ(bound.size(), table.size());
  ASSERT_EQ(kind_cases().size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& kind = kind_cases()[i];
    SCOPED_TRACE(kind.name);
    EXPECT_TRUE(bound[i] == table[i]);

    // A field the kind lacks, announced in the context of a valid object, is refused.
    struct Missing {
      bool has;
      uint16_t bit;
      std::string field;
    };
    // Either kind of key counts as having one. A device lacks just the author and gives one check,
    // while a tx lacks all four and gives four.
    const std::vector<Missing> fields = {{table[i].owner, objects::obj_flags::kOwner, "owner"},
                                         {table[i].area, objects::obj_flags::kArea, "area"},
                                         {table[i].author, objects::obj_flags::kAuthor, "author"},
                                         {table[i].key != 0, objects::obj_flags::kPublicKey, "public key"}};
    for (const auto& f : fields) {
      if (f.has) continue;
      SCOPED_TRACE(f.field);
      Bytes in = kind.bytes;
      // The flags are a big-endian u16 in bytes 2 and 3 of the object. OR sets the extra bit and
      // leaves the flags already there unchanged.
      in[2] |= uint8_t(f.bit >> 8);
      in[3] |= uint8_t(f.bit);
      quil_base::log::ScopedCapture cap;
      auto r = AnyNamedObject::raw_decode(in);
      ASSERT_FALSE(r.has_value());
      // The message names the field itself, so the refusal is known to come from the field check
      // and not from running out of input later.
      EXPECT_EQ(r.error().msg(), f.field + " field not support for object type=" + kind.code.to_string());
      EXPECT_EQ(cap.capture().count("AnyNamedObject::raw_decode/" + kind.name + " error:", Level::Error), 1u);
    }
  }
}

TEST(Dispatch, TypelessObjectsAreCoreOrApplicationByObjType) {
  struct Case {
    uint16_t obj_type;
    AnyNamedObject::Kind kind;
  };
  // The values 32767 and 32768 lie on either side of the boundary: types from 32768, which is
  // 0x8000, count as Application, and the smaller ones listed here as Core.
  const std::vector<Case> cases = {
      {0, AnyNamedObject::Kind::Core},     {16, AnyNamedObject::Kind::Core},
      {400, AnyNamedObject::Kind::Core},   {32767, AnyNamedObject::Kind::Core},
      {32768, AnyNamedObject::Kind::Application}, {65535, AnyNamedObject::Kind::Application},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obj_type);
    objects::TypelessObject obj;
    obj.desc.obj_type = c.obj_type;
    obj.desc.owner = kOwner;
    obj.desc.create_time = 77;
    obj.desc.desc_content = {1, 2, 3};
    obj.body = objects::TypelessBody(std::nullopt, 88, impl::TypelessBodyContent{2, 3, {4, 5}});
    const Bytes bytes = obj.encode_to_vec().value();
    // One byte after the object checks that a typeless object also ends where its own encoding
    // ends.
    const Bytes in = cat({bytes, hx("FE")});

    auto d = AnyNamedObject::raw_decode(in);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->first.kind(), c.kind);
    EXPECT_EQ(d->first.obj_type(), c.obj_type);
    // Both typeless kinds report Custom as their type code, so the exact number is available
    // through obj_type() alone.
    EXPECT_EQ(d->first.type_code(), ObjectTypeCode::Custom);
    EXPECT_EQ(d->first.standard(), nullptr);
    ASSERT_NE(d->first.typeless(), nullptr);
    EXPECT_EQ(*d->first.typeless(), obj);
    EXPECT_EQ(rest_of(d->second), hx("FE"));
    EXPECT_EQ(d->first.calculate_id().value(), obj.desc.calculate_id().value());
    // The split also applies when an object is wrapped directly, without any decoding.
    EXPECT_EQ(AnyNamedObject(obj).kind(), c.kind);

    // Not a standard kind: a plain error.
    auto s = StandardObject::raw_decode(in);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().code(), ErrorCode::NotSupport);
  }
}

TEST(Dispatch, ContextThatCannotBeReadFailsWithItsLogLine) {
  // The lengths are 0, 1 and 3. In the last one the type 00 01 is complete and the flags are cut
  // in half, so the same u16 error arises at the second value.
  for (const Bytes& in : {Bytes{}, hx("00"), hx("00 01 00")}) {
    SCOPED_TRACE(in.size());
    quil_base::log::ScopedCapture cap;
    auto any = AnyNamedObject::raw_decode(in);
    ASSERT_FALSE(any.has_value());
    EXPECT_EQ(any.error().code(), ErrorCode::OutOfLimit);
    EXPECT_EQ(any.error().msg(), "not enough buffer for u16");
    EXPECT_EQ(cap.capture().count("AnyNamedObject::raw_decode/obj_type_info error:" +
                                      err_text("OutOfLimit", "not enough buffer for u16"),
                                  Level::Error),
              1u);
    // Falls into the same capture as the first decoder; the two counts do not disturb each other
    // because the log lines name different decoders.
    auto s = StandardObject::raw_decode(in);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(cap.capture().count("StandardObject::raw_decode/NamedObjectContext error:" +
                                      err_text("OutOfLimit", "not enough buffer for u16"),
                                  Level::Error),
              1u);
  }
}

TEST(Dispatch, ChunkIdIsAStandardObjectButNotANamedOne) {
  // Read as a u16 these two bytes are the type code 7. The loop then fills up to 40 bytes, 8 more
  // than a chunk id needs.
  Bytes in = hx("00 07");
  for (uint8_t i = 2; i < 40; ++i) in.push_back(i);
  auto s = StandardObject::raw_decode(in);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  EXPECT_EQ(s->first.type_code(), ObjectTypeCode::Chunk);
  const auto* held = s->first.get_if<objects::ChunkId>();
  ASSERT_NE(held, nullptr);
  // The id starts at the type bytes, not after them: 00 07 are its first two bytes, and the rest
  // begins at byte 32.
  EXPECT_EQ(to_hex(Bytes(held->as_bytes().begin(), held->as_bytes().end())), to_hex(Bytes(in.begin(), in.begin() + 32)));
  EXPECT_EQ(rest_of(s->second), Bytes(in.begin() + 32, in.end()));
  // For a chunk the id is the held value itself, and nothing is hashed.
  EXPECT_EQ(s->first.calculate_id().value().to_vec(), Bytes(in.begin(), in.begin() + 32));
  Bytes written(32);
  ASSERT_TRUE(s->first.raw_encode(written).has_value());
  EXPECT_EQ(written, Bytes(in.begin(), in.begin() + 32));

  // A real chunk id, whose type byte is 0x5C, names no standard kind.
  const auto real = chunk("data");
  auto r = StandardObject::raw_decode(real.as_bytes());
  EXPECT_FALSE(r.has_value());

  // Fewer than 32 bytes cannot hold a chunk id.
  EXPECT_FALSE(StandardObject::raw_decode(codec::Input(in.data(), 31)).has_value());

  // The any-object decoder has no form for type code 7.
  auto any = AnyNamedObject::raw_decode(in);
  ASSERT_FALSE(any.has_value());
  EXPECT_EQ(any.error().code(), ErrorCode::NotSupport);
}

TEST(Dispatch, OwnerDoesNotChangeTheIdPrefixOfPeople) {
  impl::PeopleBuilder b(objects::PeopleDescContent{}, objects::PeopleBodyContent{});
  b.area(kArea).public_key(secp_key(0)).create_time(1);
  // build() is called on the builder itself here, without moving from it, so the same builder can
  // be given an owner and used again.
  auto without = b.build();
  b.owner(kOwner);
  auto with = b.build();
  const ObjectId a = StandardObject(without).calculate_id().value();
  // The first id is taken through StandardObject and the second through AnyNamedObject around it,
  // so both wrappers are used.
  const ObjectId o = AnyNamedObject(StandardObject(with)).calculate_id().value();
  // The owner is part of the hashed descriptor, so the ids as a whole must differ while their
  // first five bytes stay the same.
  EXPECT_NE(a, o);
  EXPECT_EQ(Bytes(a.as_bytes().begin(), a.as_bytes().begin() + 5), Bytes(o.as_bytes().begin(), o.as_bytes().begin() + 5));
}

TEST(Dispatch, IdOfADescriptorWithoutKeyIsAnError) {
  // A device whose context lacks the key bit decodes with the empty key, which cannot
  // be hashed: the id is an error, not a crash.
  Bytes in = kind_cases()[0].bytes;
  objects::Device dev = objects::Device::raw_decode(in).value().first;
  // A default-made key is the empty key. Replacing the key in the decoded object leads to that
  // state without editing any bytes.
  dev.desc.public_key = crypto::PublicKey();
  const StandardObject s(dev);
  EXPECT_FALSE(s.calculate_id().has_value());
  EXPECT_FALSE(AnyNamedObject(s).calculate_id().has_value());
}

TEST(Dispatch, DirWithABodyDecodesButCannotBeWrittenBack) {
  // A dir with a body (a chunk id in the protobuf body message) is written through the
  // typeless codec, which frames a body of any kind the same way.
  const auto& dir = kind_cases()[7];
  ASSERT_EQ(dir.name, "dir");
  auto typeless = objects::TypelessObject::raw_decode(dir.bytes).value().first;
  const auto body_chunk = chunk("dir body");
  // In protobuf 12 is the tag of field 2 with a length-delimited value, and 20 is the length, 32
  // in decimal, which is the size of the chunk id that follows.
  const Bytes proto = cat({hx("12 20"), Bytes(body_chunk.as_bytes().begin(), body_chunk.as_bytes().end())});
  typeless.body = objects::TypelessBody(std::nullopt, 5, impl::TypelessBodyContent{0, 1, proto});
  const Bytes bytes = typeless.encode_to_vec().value();

  auto d = AnyNamedObject::raw_decode(bytes);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  const auto* held = d->first.standard()->get_if<objects::Dir>();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->body.has_value());
  EXPECT_EQ(held->body->content, objects::DirBodyContent(body_chunk));
  // The body is not part of the descriptor, so adding one leaves the id as it was for the dir
  // without a body.
  EXPECT_EQ(d->first.calculate_id().value(), dir.own_id);

  // The dir body has no encoding: measuring or writing fails with an error.
  auto m = d->first.raw_measure();
  // Holds the outcome of whichever step fails. If measuring fails, its error is kept; if it
  // succeeds, the entry made here is replaced by the result of the write.
  Result<codec::Region> w = std::unexpected(m ? quil_base::Error(ErrorCode::Ok, "") : m.error());
  if (m) {
    Bytes out(*m);
    w = d->first.raw_encode(out);
  }
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code(), ErrorCode::NotSupport) << w.error().to_string();
}

TEST(Dispatch, DecodeFromFileReportsTheBytesUsed) {
  const auto& c = kind_cases()[1];
  const auto dir = std::filesystem::temp_directory_path() / ("dispatch_file_" + std::to_string(quil_platform::current_pid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "people.desc";
  {
    std::ofstream f(path, std::ios::binary);
    // The two extra bytes make the file longer than the object, so the number of bytes used can be
    // told apart from the file size.
    const Bytes content = cat({c.bytes, hx("AA BB")});
    f.write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
  }
  // The buffer already holds three bytes. They must still be in front afterwards, and they must
  // not be counted in the number of bytes used.
  Bytes buf = hx("01 02 03");
  auto any = AnyNamedObject::decode_from_file(path, buf);
  ASSERT_TRUE(any.has_value()) << any.error().to_string();
  EXPECT_EQ(any->second, c.bytes.size());
  EXPECT_EQ(any->first.calculate_id().value(), c.own_id);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 3), hx("01 02 03"));
  Bytes buf2;
  auto s = StandardObject::decode_from_file(path, buf2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->second, c.bytes.size());
  EXPECT_TRUE(c.holds_same(s->first));

  Bytes buf3;
  // A file that does not exist gives an error result in the same way as input that cannot be
  // decoded.
  EXPECT_FALSE(AnyNamedObject::decode_from_file(dir / "missing.desc", buf3).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace dispatch_objects_test
