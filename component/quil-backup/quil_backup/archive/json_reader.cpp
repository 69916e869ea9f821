#include "quil_backup/archive/json_reader.h"

#include <fmt/format.h>

#include <cstdint>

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
    if (error_.empty()) {
      if (done_) {
        error_ = fmt::format("trailing characters at byte {}", position);
      } else {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        auto p = what.find("] ");
        error_ = p == std::string::npos ? what : what.substr(p + 2);
      }
    }
    return false;
  }

  std::string error_;
  JValue root_;
  bool done_ = false;

 private:
  bool open(JValue::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      error_ = "recursion limit exceeded";
      return false;
    }
    JValue j;
    j.kind = k;
    stack_.push_back({std::move(j), std::move(pending_key_)});
    return true;
  }
  bool close() {
    auto [v, key] = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(key);
    return put(std::move(v));
  }
  bool put(JValue v) {
    if (!charge(v.s.capacity() > 15 ? v.s.capacity() + 1 : 0)) return false;
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    auto& top = stack_.back().first;
    if (top.kind == JValue::Kind::Object) top.keys.push_back(std::move(pending_key_));
    top.items.push_back(std::move(v));
    return true;
  }
  // What a value costs in the tree: its node, its text, and its key in an object.
  bool charge(size_t heap) {
    used_ += sizeof(JValue) + heap;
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
  std::vector<std::pair<JValue, std::string>> stack_;
  std::string pending_key_;
};

std::string backquote(std::string_view s) { return fmt::format("`{}`", s); }

}  // namespace
}  // namespace archive_json_reader

JResult parse(std::string_view text, size_t memory_limit) {
  if (text.size() >= 3 && uint8_t(text[0]) == 0xEF && uint8_t(text[1]) == 0xBB && uint8_t(text[2]) == 0xBF)
    return std::unexpected(std::string("expected value at line 1 column 1"));
  archive_json_reader::TreeBuilder b;
  b.limit_ = memory_limit;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json, true);
  if (!ok || !b.error_.empty()) return std::unexpected(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(b.root_);
}

JValue from_nlohmann(const nlohmann::json& j) {
  JValue v;
  switch (j.type()) {
    case nlohmann::json::value_t::null: break;
    case nlohmann::json::value_t::boolean: v.kind = JValue::Kind::Bool; v.b = j.get<bool>(); break;
    case nlohmann::json::value_t::number_integer: {
      int64_t n = j.get<int64_t>();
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
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.keys.push_back(it.key());
        v.items.push_back(from_nlohmann(it.value()));
      }
      break;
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
    case JValue::Kind::String: return fmt::format("string {}", nlohmann::json(v.s).dump());
    case JValue::Kind::Array: return "sequence";
    case JValue::Kind::Object: return "map";
  }
  return "unknown";
}

RResult<std::vector<const JValue*>> read_record(const JValue& v, std::string_view record,
                                                std::span<const std::string_view> fields,
                                                std::span<const bool> required) {
  std::vector<const JValue*> out(fields.size(), nullptr);
  auto expectation = [&] {
    return fmt::format("struct {} with {} element{}", record, fields.size(), fields.size() == 1 ? "" : "s");
  };
  if (v.kind == JValue::Kind::Array) {
    if (v.items.size() != fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected {}", v.items.size(), expectation()));
    for (size_t i = 0; i < fields.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != JValue::Kind::Object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", unexpected_text(v), record));
  for (size_t m = 0; m < v.items.size(); ++m) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (v.keys[m] != fields[i]) continue;
      if (out[i]) return std::unexpected("duplicate field " + archive_json_reader::backquote(v.keys[m]));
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
  if (v.kind == JValue::Kind::Int)
    return std::unexpected(fmt::format("invalid value: {}, expected u64", unexpected_text(v)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64", unexpected_text(v)));
}

RResult<size_t> read_enum(const JValue& v, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (v.kind == JValue::Kind::String) {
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
    if (i) expected += (i + 1 == names.size()) ? " or " : ", ";
    expected += archive_json_reader::backquote(names[i]);
  }
  return std::unexpected(fmt::format("unknown variant {}, expected {}", archive_json_reader::backquote(*name), expected));
}

}  // namespace quil_backup::archive::json
