/*
 * Turns JSON text into JValue trees through nlohmann's SAX parser, under a memory limit and a
 * nesting limit, and decodes such trees into records, strings, numbers and enum indexes. `parse`
 * feeds the events to one TreeBuilder and returns its root. `parse_record` feeds them to a
 * RecordReader, which builds each wanted field with a TreeBuilder of its own and hands the
 * elements of streamed arrays to the plan's callback, so a long list is not held whole. The two
 * readers stop the parse by returning false from an event, with the reason left in `error_`. The
 * `read_*` functions work on a finished tree and return error text on a mismatch.
 */
#include "quil_backup/archive/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

namespace quil_backup::archive::json {
namespace archive_json_reader {
namespace {

// Builds the ordered tree from SAX events; stops past the nesting limit.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(JValue{}); }
  bool boolean(bool v) override {
    JValue j;
    j.kind = JValue::Kind::Bool;
    j.b = v;
    return put(std::move(j));
  }
  // Non-negative values go to UInt, so Int holds negatives only and `read_u64` can treat an Int as
  // out of range. The text `-0` arrives here as 0 and becomes UInt 0.
  bool number_integer(number_integer_t v) override {
    JValue j;
    if (v >= 0) {
      j.kind = JValue::Kind::UInt;
      j.u = uint64_t(v);
    } else {
      j.kind = JValue::Kind::Int;
      j.i = v;
    }
    return put(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JValue j;
    j.kind = JValue::Kind::UInt;
    j.u = v;
    return put(std::move(j));
  }
  bool number_float(number_float_t v, const string_t&) override {
    JValue j;
    j.kind = JValue::Kind::Float;
    j.f = v;
    return put(std::move(j));
  }
  bool string(string_t& v) override {
    JValue j;
    j.kind = JValue::Kind::String;
    j.s = std::move(v);
    return put(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(JValue::Kind::Object); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JValue::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The first error wins, so a more specific text set earlier is not overwritten.
    if (error_.empty()) error_ = parse_error_text(position, ex, done_);
    return false;
  }
  // The reader's text for a syntax error; after the whole value, trailing characters.
  static std::string parse_error_text(std::size_t position, const nlohmann::detail::exception& ex, bool done) {
    // `done_` means a whole value was already read, so the parser can only be objecting to what
    // follows it: `{} x` is reported as trailing characters, not as a syntax error.
    if (done) return fmt::format("trailing characters at byte {}", position);
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto p = what.find("] ");
    // Drops the library's bracketed exception tag and keeps the text from "parse error at ..." on;
    // a message without "] " is returned whole.
    return p == std::string::npos ? what : what.substr(p + 2);
  }
  size_t used() const { return used_; }

  // Empty means no failure; the parse functions check it as well as the parser's return value.
  std::string error_;
  JValue root_;
  bool done_ = false;

 private:
  bool open(JValue::Kind k) {
    // `stack_` holds the containers still open, so its size is the current depth; a container that
    // would go past kMaxDepth ends the parse.
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    JValue j;
    j.kind = k;
    // The key is parked with its container, because keys inside the container will overwrite
    // `pending_key_`.
    stack_.push_back({std::move(j), std::move(pending_key_)});
    return true;
  }
  bool close() {
    auto [v, key] = std::move(stack_.back());
    stack_.pop_back();
    // Brings back the key the container itself was found under, so that `put` files it in the
    // parent. In `{"a":[1]}`, "a" waits on the stack while 1 is stored and returns when the array
    // closes.
    pending_key_ = std::move(key);
    return put(std::move(v));
  }
  bool put(JValue v) {
    // Charged before it is stored, so a value over the limit does not enter the tree. A container
    // is charged here only once it closes; its children have been charged by then. Text with a
    // capacity of up to 15 counts as held inside the string object; longer text adds its capacity
    // plus the terminator.
    if (!charge(v.s.capacity() > 15 ? v.s.capacity() + 1 : 0)) return false;
    // With no container open, this is the outermost value and the parse is complete.
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    auto& top = stack_.back().first;
    // A full vector doubles: what it takes then is charged too.
    if (top.items.size() == top.items.capacity() && !charge_growth(top)) return false;
    // Objects keep `keys` and `items` parallel, one key for each item; arrays leave `keys` empty.
    if (top.kind == JValue::Kind::Object) top.keys.push_back(std::move(pending_key_));
    top.items.push_back(std::move(v));
    return true;
  }
  bool charge_growth(const JValue& top) {
    // The extra slots equal the present capacity, at least one: a full array of 4 items is charged
    // 4 more nodes, and an object 4 more key strings as well. This comes on top of the charge for
    // each value, and `used_` is only ever added to.
    const size_t extra = std::max<size_t>(top.items.capacity(), 1);
    used_ += extra * (sizeof(JValue) + (top.kind == JValue::Kind::Object ? sizeof(std::string) : 0));
    if (used_ <= limit_) return true;
    if (error_.empty()) error_ = fmt::format("JSON value too large to hold in memory (more than {} bytes)", limit_);
    return false;
  }
  // What a value costs in the tree: its node, its text, and its key in an object.
  bool charge(size_t heap) {
    used_ += sizeof(JValue) + heap;
    // The test on the parent covers the empty key "", which still takes up a string object in
    // `keys`.
    if (!pending_key_.empty() || (!stack_.empty() && stack_.back().first.kind == JValue::Kind::Object))
      used_ += sizeof(std::string) + (pending_key_.capacity() > 15 ? pending_key_.capacity() + 1 : 0);
    if (used_ <= limit_) return true;
    if (error_.empty()) error_ = fmt::format("JSON value too large to hold in memory (more than {} bytes)", limit_);
    return false;
  }

 public:
  size_t limit_ = SIZE_MAX;

 private:
  size_t used_ = 0;
  // Open containers, outermost first, each with the key it will be stored under.
  std::vector<std::pair<JValue, std::string>> stack_;
  std::string pending_key_;
};

// Reads one record's fields from SAX events: values are built by a TreeBuilder each,
// a streamed field's array elements one at a time, unknown keys skipped unbuilt.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The plan is held by reference and must outlive the reader. The vectors set up here are indexed
  // by field position, like `plan.fields`.
  RecordReader(const RecordPlan& plan, size_t limit) : plan_(plan), limit_(limit) {
    out_.streamed.assign(plan.fields.size(), false);
    out_.stream_errors.assign(plan.fields.size(), std::nullopt);
    seen_.assign(plan.fields.size(), false);
  }

  bool null() override { return scalar([](TreeBuilder& b) { return b.null(); }); }
  bool boolean(bool v) override { return scalar([v](TreeBuilder& b) { return b.boolean(v); }); }
  bool number_integer(number_integer_t v) override { return scalar([v](TreeBuilder& b) { return b.number_integer(v); }); }
  bool number_unsigned(number_unsigned_t v) override {
    return scalar([v](TreeBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& t) override {
    return scalar([v, &t](TreeBuilder& b) { return b.number_float(v, t); });
  }
  bool string(string_t& v) override { return scalar([&v](TreeBuilder& b) { return b.string(v); }); }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    // At depth 1 the key names a field of the record. Deeper keys belong to the value being built,
    // or are dropped when no builder is active.
    if (depth_ == 1) {
      key_ = std::move(k);
      return true;
    }
    if (builder_) return builder_->key(k);
    return true;
  }
  bool start_object(std::size_t n) override { return open(true, n); }
  bool start_array(std::size_t n) override { return open(false, n); }
  bool end_object() override { return close(true); }
  bool end_array() override { return close(false); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = TreeBuilder::parse_error_text(position, ex, done_);
    return false;
  }

  std::string error_;
  bool done_ = false;
  StreamedRecord out_;

 private:
  // Skip ignores events until the next field starts, Build gathers one field's whole value, and
  // Stream passes the elements of one array to the plan one by one.
  enum class Mode : uint8_t { Skip, Build, Stream };
  // Where the value now starting goes: at the top (the record itself), as a field (depth
  // 1), or as an element of a streamed array (depth 2).
  bool begin_value() {
    if (depth_ == 0) {
      mode_ = Mode::Build;
      return start_builder();
    }
    if (depth_ == 1) {
      field_ = SIZE_MAX;
      if (record_kind_ == JValue::Kind::Object) {
        for (size_t i = 0; i < plan_.fields.size(); ++i)
          if (key_ == plan_.fields[i]) field_ = i;
        // An unknown key adds neither a key nor an item, so `keys` and `items` stay in step.
        if (field_ == SIZE_MAX) {
          mode_ = Mode::Skip;
          return true;
        }
        // Copied in for repeated fields too: the key then stands twice in the record, which lets
        // `read_record` report the duplicate.
        out_.record.keys.push_back(key_);
      } else {
        // Counts each value of a record written as an array, including those dropped. With 2
        // fields and 5 values, `items` ends up with 3 entries while `values` is 5.
        const size_t at = out_.values++;
        // One value past the fields is kept, so that the length check sees too many.
        if (at > plan_.fields.size()) {
          mode_ = Mode::Skip;
          return true;
        }
        field_ = at < plan_.fields.size() ? at : SIZE_MAX;
      }
      if (field_ == SIZE_MAX || seen_[field_]) {
        // Given again (an error once the record is read) or past the fields: it stands
        // as null, unread.
        out_.record.items.emplace_back();
        mode_ = Mode::Skip;
        return true;
      }
      seen_[field_] = true;
      mode_ = Mode::Build;
      return start_builder();
    }
    // depth 2 inside a streamed array: one element.
    if (out_.stream_errors[field_]) {
      element_skip_ = true;
      return true;
    }
    element_skip_ = false;
    return start_builder();
  }
  bool start_builder() {
    builder_ = std::make_unique<TreeBuilder>();
    // Each builder gets what the finished fields have left of the limit. If nothing is left the
    // limit is 0, and the first value put fails, since a node costs more than that.
    builder_->limit_ = limit_ > kept_ ? limit_ - kept_ : 0;
    return true;
  }
  template <class F>
  bool scalar(F f) {
    // At these depths a scalar is a complete value: the record itself, a field or a streamed
    // element. It therefore begins and ends within this call; deeper scalars are just passed to
    // the active builder.
    if (depth_ == 0 || depth_ == 1 || (mode_ == Mode::Stream && depth_ == 2)) {
      if (!begin_value()) return false;
      if (mode_ == Mode::Skip || (mode_ == Mode::Stream && element_skip_)) return true;
      if (!f(*builder_)) return fail_from_builder();
      return end_value();
    }
    if (builder_ && !(mode_ == Mode::Stream && element_skip_)) {
      if (!f(*builder_)) return fail_from_builder();
    }
    return true;
  }
  bool open(bool object, std::size_t n) {
    // Counts the record, skipped values and streamed arrays too. A builder sees only the inner
    // part of that depth, so this check triggers before the builder's own.
    if (depth_ >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    const size_t level = depth_;
    // The record's own container gets no builder: its fields are collected straight into
    // `out_.record`.
    if (level == 0) {
      record_kind_ = object ? JValue::Kind::Object : JValue::Kind::Array;
      out_.record.kind = record_kind_;
      ++depth_;
      return true;
    }
    if (level == 1) {
      // Must run before the depth is raised, since `begin_value` tells a field from an element by
      // `depth_`.
      if (!begin_value()) return false;
      // A streamed field's array: its elements come one by one.
      if (mode_ == Mode::Build && !object && plan_.streamed[field_]) {
        // `begin_value` has just made a builder for the field, but the elements each get their
        // own. A streamed field holding anything but an array does not come here and is built like
        // the others.
        builder_.reset();
        mode_ = Mode::Stream;
        out_.streamed[field_] = true;
        ++depth_;
        return true;
      }
    } else if (level == 2 && mode_ == Mode::Stream) {
      if (!begin_value()) return false;
    }
    ++depth_;
    if (!builder_ || (mode_ == Mode::Stream && element_skip_)) return true;
    if (!(object ? builder_->start_object(n) : builder_->start_array(n))) return fail_from_builder();
    return true;
  }
  bool close(bool object) {
    // Lowered first, so `level` is the depth at which the closed container began, matching `level`
    // in `open`.
    --depth_;
    const size_t level = depth_;
    if (level == 0) {
      done_ = true;
      return true;
    }
    if (level == 1 && mode_ == Mode::Stream) {
      // The streamed array ends: it stands as an empty array.
      JValue empty;
      // The placeholder keeps `items` aligned with `keys` or with the field positions;
      // `out_.streamed` tells it apart from an array that was built.
      empty.kind = JValue::Kind::Array;
      out_.record.items.push_back(std::move(empty));
      mode_ = Mode::Skip;
      return true;
    }
    if (!builder_ || (mode_ == Mode::Stream && element_skip_)) return true;
    if (!(object ? builder_->end_object() : builder_->end_array())) return fail_from_builder();
    // Only the outermost container of a field or element completes it; inner ones have just been
    // closed inside the builder.
    if ((mode_ == Mode::Build && level == 1) || (mode_ == Mode::Stream && level == 2)) return end_value();
    return true;
  }
  // The value being built is whole: the record itself, a field's value or an element.
  bool end_value() {
    // Reached only for a scalar record such as `5`; object and array records finish in `close`.
    if (depth_ == 0) {
      out_.record = std::move(builder_->root_);
      builder_.reset();
      done_ = true;
      return true;
    }
    if (mode_ == Mode::Stream) {
      // The element is moved to the callback and its builder freed at once. `kept_` is not raised,
      // so streamed elements do not use up the limit for what follows.
      auto err = plan_.element(field_, std::move(builder_->root_));
      builder_.reset();
      if (err) out_.stream_errors[field_] = std::move(*err);
      return true;
    }
    kept_ += builder_->used();
    out_.record.items.push_back(std::move(builder_->root_));
    builder_.reset();
    mode_ = Mode::Skip;
    return true;
  }
  bool fail_from_builder() {
    if (error_.empty()) error_ = builder_->error_;
    return false;
  }

  const RecordPlan& plan_;
  size_t limit_;
  // Memory charged for the built fields now held in `out_.record`.
  size_t kept_ = 0;
  size_t depth_ = 0;
  JValue::Kind record_kind_ = JValue::Kind::Null;
  Mode mode_ = Mode::Skip;
  // Position in `plan_.fields` of the current field, or SIZE_MAX when the value belongs to none.
  // In Stream mode it stays on the streamed field until the array ends.
  size_t field_ = SIZE_MAX;
  bool element_skip_ = false;
  std::string key_;
  std::vector<bool> seen_;
  std::unique_ptr<TreeBuilder> builder_;
};

std::string backquote(std::string_view s) { return fmt::format("`{}`", s); }

}  // namespace
}  // namespace archive_json_reader

JResult parse(std::string_view text, size_t memory_limit) {
  // nlohmann's lexer would silently skip a UTF-8 byte order mark; here text starting with one is
  // refused.
  if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF)
    return std::unexpected(std::string("expected value at line 1 column 1"));
  archive_json_reader::TreeBuilder b;
  b.limit_ = memory_limit;
  // The final `true` is strict mode: anything but whitespace after the value is an error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok || !b.error_.empty()) return std::unexpected(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(b.root_);
}

// Succeeds even when a streamed element was refused; such errors are left in `stream_errors` for
// the caller to look at. Missing and repeated fields are not errors here either, but show up when
// the record goes through `read_record`.
std::expected<StreamedRecord, std::string> parse_record(std::string_view text, const RecordPlan& plan,
                                                        size_t memory_limit) {
  if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF)
    return std::unexpected(std::string("expected value at line 1 column 1"));
  archive_json_reader::RecordReader r(plan, memory_limit);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r, nlohmann::json::input_format_t::json, true);
  if (!ok || !r.error_.empty()) return std::unexpected(r.error_.empty() ? std::string("invalid JSON") : r.error_);
  return std::move(r.out_);
}

// For 3 values and 2 fields of a record R this gives "invalid length 3, expected struct R with 2
// elements".
std::string record_length_error(size_t values, std::string_view record, size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", values, record, fields,
                     fields == 1 ? "" : "s");
}

JValue from_nlohmann(const nlohmann::json& j) {
  JValue v;
  switch (j.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean: v.kind = JValue::Kind::Bool; v.b = j.get<bool>(); break;
    case nlohmann::json::value_t::number_integer: {
      int64_t n = j.get<int64_t>();
      // Same split as in TreeBuilder, so a signed 5 also becomes UInt and passes `read_u64`.
      if (n >= 0) { v.kind = JValue::Kind::UInt; v.u = uint64_t(n); } else { v.kind = JValue::Kind::Int; v.i = n; }
      break;
    }
    case nlohmann::json::value_t::number_unsigned: v.kind = JValue::Kind::UInt; v.u = j.get<uint64_t>(); break;
    case nlohmann::json::value_t::number_float: v.kind = JValue::Kind::Float; v.f = j.get<double>(); break;
    case nlohmann::json::value_t::string: v.kind = JValue::Kind::String; v.s = j.get<std::string>(); break;
    case nlohmann::json::value_t::array:
      v.kind = JValue::Kind::Array;
      for (const auto& e : j) v.items.push_back(from_nlohmann(e));
      break;
    case nlohmann::json::value_t::object:
      v.kind = JValue::Kind::Object;
      // nlohmann::json iterates its objects in key order, so the resulting tree is sorted by key
      // rather than in the order of the source text.
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.keys.push_back(it.key());
        v.items.push_back(from_nlohmann(it.value()));
      }
      break;
    // Kinds with no JSON text form, such as binary, become Null.
    default: break;
  }
  return v;
}

nlohmann::json to_nlohmann(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null: return nullptr;
    case JValue::Kind::Bool: return v.b;
    case JValue::Kind::Int: return v.i;
    case JValue::Kind::UInt: return v.u;
    case JValue::Kind::Float: return v.f;
    case JValue::Kind::String: return v.s;
    case JValue::Kind::Array: {
      auto a = nlohmann::json::array();
      for (const auto& e : v.items) a.push_back(to_nlohmann(e));
      return a;
    }
    case JValue::Kind::Object: {
      auto o = nlohmann::json::object();
      // Assignment by key makes the last of several equal keys win, and the result is ordered by
      // key: `{"b":1,"a":2,"b":3}` becomes `{"a":2,"b":3}`.
      for (size_t i = 0; i < v.items.size(); ++i) o[v.keys[i]] = to_nlohmann(v.items[i]);
      return o;
    }
  }
  return nullptr;
}

std::string unexpected_text(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null: return "null";
    case JValue::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case JValue::Kind::Int: return fmt::format("integer `{}`", v.i);
    case JValue::Kind::UInt: return fmt::format("integer `{}`", v.u);
    case JValue::Kind::Float: return fmt::format("floating point `{}`", v.f);
    // `dump` adds the quotes and escapes, so quotes or line breaks in the text stay readable in
    // the message.
    case JValue::Kind::String: return fmt::format("string {}", nlohmann::json(v.s).dump());
    case JValue::Kind::Array: return "sequence";
    case JValue::Kind::Object: return "map";
  }
  return "unknown";
}

// Accepts a record as an object or as an array of its fields in order. The result has one pointer
// per field, null where an optional field is absent. The pointers lead into `v`, which must stay
// alive and unchanged while they are used. `required` needs an entry for each field.
RResult<std::vector<const JValue*>> read_record(const JValue& v, std::string_view record,
                                                std::span<const std::string_view> fields,
                                                std::span<const bool> required) {
  std::vector<const JValue*> out(fields.size(), nullptr);
  if (v.kind == JValue::Kind::Array) {
    // The array form needs every field, optional ones included, so `required` plays no part in it.
    if (v.items.size() != fields.size())
      return std::unexpected(record_length_error(v.items.size(), record, fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != JValue::Kind::Object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", unexpected_text(v), record));
  for (size_t m = 0; m < v.items.size(); ++m) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // A key matching no field is ignored.
      if (v.keys[m] != fields[i]) continue;
      if (out[i]) return std::unexpected("duplicate field " + archive_json_reader::backquote(v.keys[m]));
      // A field given as JSON null counts as present: its pointer is set and leads to a Null
      // value.
      out[i] = &v.items[m];
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!out[i] && required[i]) return std::unexpected("missing field " + archive_json_reader::backquote(fields[i]));
  return out;
}

RResult<std::string> read_string(const JValue& v) {
  if (v.kind != JValue::Kind::String)
    return std::unexpected(fmt::format("invalid type: {}, expected a string", unexpected_text(v)));
  return v.s;
}

RResult<uint64_t> read_u64(const JValue& v) {
  if (v.kind == JValue::Kind::UInt) return v.u;
  // An Int is negative, so it is a number of the right type but out of range, hence "invalid
  // value". Floats get "invalid type" below, even whole ones such as 3.0.
  if (v.kind == JValue::Kind::Int)
    return std::unexpected(fmt::format("invalid value: {}, expected u64", unexpected_text(v)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64", unexpected_text(v)));
}

// Returns the position in `names`, so a caller mapping it to an enum must list the names in the
// order of the enum's values. Matching is exact, including case.
RResult<size_t> read_enum(const JValue& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.kind == JValue::Kind::String) {
    // A variant may be written as `"Zip"` or as `{"Zip": null}`; in the second form the single key
    // is the name, and any value but null is refused.
    name = &v.s;
  } else if (v.kind == JValue::Kind::Object && v.items.size() == 1) {
    name = &v.keys[0];
    if (v.items[0].kind != JValue::Kind::Null)
      return std::unexpected(fmt::format("invalid type: {}, expected unit variant", unexpected_text(v.items[0])));
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected enum", unexpected_text(v)));
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (*name == names[i]) return i;
  std::string expected;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " or ", earlier ones with commas: "`a`, `b` or `c`".
    if (i) expected += (i + 1 == names.size()) ? " or " : ", ";
    expected += archive_json_reader::backquote(names[i]);
  }
  return std::unexpected(fmt::format("unknown variant {}, expected {}", archive_json_reader::backquote(*name), expected));
}

}  // namespace quil_backup::archive::json
