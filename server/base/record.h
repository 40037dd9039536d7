// The record reader and writer: one framework for every record of the engine.
//
// A record is described once, in its source file, by the list of its fields:
//
//   template <> struct quorbelin::json::RecordInfo<ThreadParent> {
//     static constexpr std::string_view name = "ThreadParent";
//     static constexpr auto fields = std::make_tuple(
//         required("threadId", &ThreadParent::thread_id),
//         required("toolId", &ThreadParent::tool_id));
//   };
//   QUORBELIN_RECORD_DEF(ThreadParent);
//
// Reading follows the rules the records share: keys in any order; unknown keys skipped whatever
// they hold; a known key given twice fails ("duplicate field `k`"); after the object, the first
// missing required key in declaration order fails ("missing field `k`"); other missing keys keep the
// value the struct's default member initialisers give. Null is accepted only by std::optional
// fields. A std::nullptr_t member takes null alone (as std::optional<std::nullptr_t>, a key a form
// accepts only as missing or null). Integers must be JSON integers inside the field's range. A record is a JSON object; only
// a record whose stored text has always allowed it (the settings sections) declares
// `static constexpr bool array_form = true` and then also reads from an array of its fields in
// declaration order. Any other array is a type error naming the record. Errors are worded as the stored data and the interface have always seen
// them ("invalid type: null, expected a string", "unknown variant `x`, expected one of `a`, `b`").
//
// Writing is compact, keys in declaration order, each field by its write rule: always (none as
// null), only when present, only when not empty, only when true.
//
// Tagged unions are std::variant of records with a UnionInfo giving the tag key and the tag of
// each alternative; the tag is written first and may stand anywhere when read. Records with a form
// of their own give RecordInfo<T>::read and ::write instead of `fields`; a record or union whose
// written form alone differs gives ::write beside the way it is read (write_field writes one of its
// fields by the usual rule). A record whose fields must agree with each other gives
// ::after_read(T&), called once all its fields are read.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/cow.h"
#include "base/schema.h"

namespace quorbelin::json {

void write_double(std::string& out, double value);
void write_json_string(std::string& out, std::string_view text);

// Where a writer puts what it writes: compact text, or an in-memory Json value.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void u64(uint64_t v) = 0;
  virtual void i64(int64_t v) = 0;
  virtual void f64(double v) = 0;
  virtual void string(std::string_view v) = 0;
  virtual void value(const Json& v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

class TextSink final : public Sink {
 public:
  explicit TextSink(std::string& out) : out_(out), start_(out.size()) {}
  void null() override { sep(), out_.append("null"); }
  void boolean(bool v) override { sep(), out_.append(v ? "true" : "false"); }
  void u64(uint64_t v) override;
  void i64(int64_t v) override;
  void f64(double v) override { sep(), write_double(out_, v); }
  void string(std::string_view v) override { sep(), write_json_string(out_, v); }
  void value(const Json& v) override;
  void begin_object() override { sep(), out_.push_back('{'); }
  void key(std::string_view k) override {
    if (out_.back() != '{') out_.push_back(',');
    write_json_string(out_, k);
    out_.push_back(':');
  }
  void end_object() override { out_.push_back('}'); }
  void begin_array() override { sep(), out_.push_back('['); }
  void end_array() override { out_.push_back(']'); }

 private:
  void sep() {
    if (out_.size() > start_) {
      char c = out_.back();
      if (c != '[' && c != '{' && c != ':') out_.push_back(',');
    }
  }
  std::string& out_;
  size_t start_;
};

class ValueSink final : public Sink {
 public:
  void null() override { slot() = nullptr; }
  void boolean(bool v) override { slot() = v; }
  void u64(uint64_t v) override { slot() = v; }
  void i64(int64_t v) override { slot() = v; }
  void f64(double v) override { slot() = v; }
  void string(std::string_view v) override { slot() = std::string(v); }
  void value(const Json& v) override { slot() = v; }
  void begin_object() override { open(Json::object()); }
  void key(std::string_view k) override { key_.assign(k); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { open(Json::array()); }
  void end_array() override { stack_.pop_back(); }
  Json take() { return std::move(root_); }

 private:
  Json& slot() {
    if (stack_.empty()) return root_;
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(nullptr);
      return top->back();
    }
    return (*top)[key_];
  }
  void open(Json container) {
    Json& s = slot();
    s = std::move(container);
    stack_.push_back(&s);
  }
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
};

// ---- field descriptions -------------------------------------------------------------------

enum class WriteRule { Always, SkipNone, SkipEmpty, SkipFalse };

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool required;
  WriteRule write;
};

// A key that must be present; always written.
template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, true, WriteRule::Always};
}
// A key that may be missing (the struct's default then stands); written by `rule`.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, WriteRule rule = WriteRule::Always) {
  return {key, member, false, rule};
}
template <class T, class M>
constexpr Field<T, M> skip_none(std::string_view key, M T::*member) {
  return {key, member, false, WriteRule::SkipNone};
}
template <class T, class M>
constexpr Field<T, M> skip_empty(std::string_view key, M T::*member) {
  return {key, member, false, WriteRule::SkipEmpty};
}
template <class T, class M>
constexpr Field<T, M> skip_false(std::string_view key, M T::*member) {
  return {key, member, false, WriteRule::SkipFalse};
}

template <class T>
struct RecordInfo;

// For std::variant<A, B, ...>: static constexpr std::string_view tag_key; static constexpr
// std::array<std::string_view, N> tags (one per alternative, in order).
template <class V>
struct UnionInfo;

// ---- traits -----------------------------------------------------------------------------

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V, class C, class A> struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T> struct is_cow : std::false_type {};
template <class T> struct is_cow<Cow<T>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}

std::string invalid_type(const Json& value, std::string_view expected);

// ---- writing ----------------------------------------------------------------------------

template <class T>
void write_value(Sink& s, const T& v);

// Whether a field's write rule leaves out its key for the value `m`.
template <class M>
bool left_out(const M& m, WriteRule rule) {
  switch (rule) {
    case WriteRule::Always:
      return false;
    case WriteRule::SkipNone:
      if constexpr (is_optional<M>::value) return !m;
      return false;
    case WriteRule::SkipEmpty:
      if constexpr (requires { m.empty(); }) return m.empty();
      return false;
    case WriteRule::SkipFalse:
      if constexpr (std::is_same_v<M, bool>) return !m;
      return false;
  }
  return false;
}

// One field of a record by its write rule: its key and value, or nothing.
template <class T, class F>
void write_field(Sink& s, const T& v, const F& fd) {
  const auto& m = v.*(fd.member);
  if (left_out(m, fd.write)) return;
  s.key(fd.key);
  write_value(s, m);
}

template <class T>
void write_fields(Sink& s, const T& v) {
  std::apply([&](const auto&... f) { (write_field(s, v, f), ...); }, RecordInfo<T>::fields);
}

template <class V>
void write_union(Sink& s, const V& v) {
  s.begin_object();
  s.key(UnionInfo<V>::tag_key);
  s.string(UnionInfo<V>::tags[v.index()]);
  std::visit([&](const auto& alt) { write_fields(s, alt); }, v);
  s.end_object();
}

template <class T>
void write_record(Sink& s, const T& v) {
  if constexpr (requires { RecordInfo<T>::write(s, v); }) {
    // A written form of its own (keys in another order than the fields are read in).
    RecordInfo<T>::write(s, v);
  } else if constexpr (is_variant<T>::value) {
    write_union(s, v);
  } else if constexpr (requires { RecordInfo<T>::fields; }) {
    s.begin_object();
    write_fields(s, v);
    s.end_object();
  } else {
    RecordInfo<T>::write(s, v);
  }
}

template <class T>
void write_value(Sink& s, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    s.string(v);
  } else if constexpr (std::is_null_pointer_v<T>) {
    s.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    s.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    s.u64(v);
  } else if constexpr (std::is_integral_v<T>) {
    s.i64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    s.f64(v);
  } else if constexpr (Enumeration<T>) {
    s.string(json_name(v));
  } else if constexpr (std::is_same_v<T, Json>) {
    s.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write_value(s, *v);
    else s.null();
  } else if constexpr (is_cow<T>::value) {
    write_value(s, *v);
  } else if constexpr (is_vector<T>::value) {
    s.begin_array();
    for (const auto& item : v) write_value(s, item);
    s.end_array();
  } else if constexpr (is_map<T>::value) {
    s.begin_object();
    for (const auto& [k, item] : v) {
      if constexpr (Enumeration<std::decay_t<decltype(k)>>) s.key(json_name(k));
      else s.key(k);
      write_value(s, item);
    }
    s.end_object();
  } else {
    write_record(s, v);
  }
}

// ---- reading ----------------------------------------------------------------------------

template <class T>
bool read_value(const Json& j, T& out, std::string& err);

template <class T>
bool read_integer(const Json& j, T& out, std::string& err) {
  constexpr auto name = integer_name<T>();
  if (j.is_number_unsigned()) {
    uint64_t v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      err = fmt::format("invalid value: integer `{}`, expected {}", v, name);
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_number_integer()) {
    int64_t v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) {
        err = fmt::format("invalid value: integer `{}`, expected {}", v, name);
        return false;
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        err = fmt::format("invalid value: integer `{}`, expected {}", v, name);
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  }
  err = invalid_type(j, name);
  return false;
}

template <class Info>
constexpr bool array_form() {
  if constexpr (requires { Info::array_form; }) return Info::array_form;
  else return false;
}

template <class T>
std::string struct_name() {
  return fmt::format("struct {}", RecordInfo<T>::name);
}

template <class T>
bool read_fields(const Json& j, T& out, std::string& err) {
  constexpr auto& fields = RecordInfo<T>::fields;
  constexpr size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
  static_assert(count <= 64, "a record has at most 64 fields");
  if (j.is_object()) {
    uint64_t seen = 0;
    for (const auto& [key, value] : *j.get_ptr<const Json::object_t*>()) {
      bool ok = true;
      std::apply(
          [&](const auto&... f) {
            [[maybe_unused]] size_t i = 0;
            [[maybe_unused]] auto one = [&](const auto& fd) {
              size_t index = i++;
              if (fd.key != key) return false;
              uint64_t bit = uint64_t(1) << index;
              if (seen & bit) {
                err = fmt::format("duplicate field `{}`", fd.key);
                ok = false;
              } else {
                seen |= bit;
                ok = read_value(value, out.*(fd.member), err);
              }
              return true;
            };
            static_cast<void>((one(f) || ...));
          },
          fields);
      if (!ok) return false;
    }
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] size_t i = 0;
          [[maybe_unused]] auto one = [&](const auto& fd) {
            size_t index = i++;
            if (fd.required && !(seen & (uint64_t(1) << index))) {
              err = fmt::format("missing field `{}`", fd.key);
              ok = false;
              return true;
            }
            return false;
          };
          static_cast<void>((one(f) || ...));
        },
        fields);
    return ok;
  }
  if (array_form<RecordInfo<T>>() && j.is_array()) {
    const auto& items = *j.get_ptr<const Json::array_t*>();
    bool ok = true;
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] size_t i = 0;
          [[maybe_unused]] auto one = [&](const auto& fd) {
            size_t index = i++;
            if (index < items.size()) {
              ok = read_value(items[index], out.*(fd.member), err);
            } else if (fd.required) {
              err = fmt::format("invalid length {}, expected {} with {} elements", index, struct_name<T>(), count);
              ok = false;
            }
            return !ok;
          };
          static_cast<void>((one(f) || ...));
        },
        fields);
    if (ok && items.size() > count) {
      err = fmt::format("invalid length {}, expected fewer elements in array", items.size());
      ok = false;
    }
    return ok;
  }
  err = invalid_type(j, struct_name<T>());
  return false;
}

template <class V, size_t... I>
bool read_alternative(const Json& j, size_t index, V& out, std::string& err, std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(((I == index ? (ok = read_fields(j, out.template emplace<I>(), err), true) : false) || ...));
  return ok;
}

template <class V>
bool read_union(const Json& j, V& out, std::string& err) {
  using U = UnionInfo<V>;
  constexpr size_t n = std::variant_size_v<V>;
  const Json* tag = nullptr;
  Json rest;
  const Json* body = &j;
  if (j.is_object()) {
    for (const auto& [key, value] : *j.get_ptr<const Json::object_t*>()) {
      if (key != U::tag_key) continue;
      if (tag) {
        err = fmt::format("duplicate field `{}`", U::tag_key);
        return false;
      }
      tag = &value;
    }
  } else if (array_form<U>() && j.is_array()) {
    const auto& items = *j.get_ptr<const Json::array_t*>();
    if (!items.empty()) {
      tag = &items[0];
      rest = Json::array();
      for (size_t i = 1; i < items.size(); ++i) rest.push_back(items[i]);
      body = &rest;
    }
  } else {
    err = invalid_type(j, fmt::format("internally tagged enum {}", U::name));
    return false;
  }
  if (!tag) {
    err = fmt::format("missing field `{}`", U::tag_key);
    return false;
  }
  if (!tag->is_string()) {
    err = invalid_type(*tag, "variant identifier");
    return false;
  }
  const auto& text = *tag->get_ptr<const std::string*>();
  for (size_t i = 0; i < n; ++i) {
    if (U::tags[i] == text) return read_alternative(*body, i, out, err, std::make_index_sequence<n>{});
  }
  err = unknown_variant(text, U::tags.data(), n);
  return false;
}

template <class T>
bool read_record(const Json& j, T& out, std::string& err) {
  if constexpr (is_variant<T>::value) {
    return read_union(j, out, err);
  } else if constexpr (requires { RecordInfo<T>::fields; }) {
    if (!read_fields(j, out, err)) return false;
    // A record whose fields depend on each other settles them once all are read.
    if constexpr (requires { RecordInfo<T>::after_read(out); }) RecordInfo<T>::after_read(out);
    return true;
  } else {
    return RecordInfo<T>::read(j, out, err);
  }
}

template <class T>
bool read_value(const Json& j, T& out, std::string& err) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) {
      err = invalid_type(j, "a string");
      return false;
    }
    out = *j.get_ptr<const std::string*>();
    return true;
  } else if constexpr (std::is_null_pointer_v<T>) {
    // A key some forms accept only as missing or null (std::optional<std::nullptr_t>).
    if (!j.is_null()) {
      err = invalid_type(j, "null");
      return false;
    }
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) {
      err = invalid_type(j, "a boolean");
      return false;
    }
    out = j.get<bool>();
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(j, out, err);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) {
      err = invalid_type(j, "f64");
      return false;
    }
    out = j.get<double>();
    return true;
  } else if constexpr (Enumeration<T>) {
    if (!j.is_string()) {
      err = invalid_type(j, "string or map");
      return false;
    }
    const auto& text = *j.get_ptr<const std::string*>();
    if (auto v = parse_enum<T>(text)) {
      out = *v;
      return true;
    }
    err = unknown_variant<T>(text);
    return false;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
    return true;
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    return read_value(j, out.emplace(), err);
  } else if constexpr (is_cow<T>::value) {
    typename std::decay_t<decltype(*out)> value{};
    if (!read_value(j, value, err)) return false;
    out = T(std::move(value));
    return true;
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) {
      err = invalid_type(j, "a sequence");
      return false;
    }
    const auto& items = *j.get_ptr<const Json::array_t*>();
    out.clear();
    out.reserve(items.size());
    for (const auto& item : items) {
      out.emplace_back();
      if (!read_value(item, out.back(), err)) return false;
    }
    return true;
  } else if constexpr (is_map<T>::value) {
    if (!j.is_object()) {
      err = invalid_type(j, "a map");
      return false;
    }
    using K = typename T::key_type;
    out.clear();
    for (const auto& [key, value] : *j.get_ptr<const Json::object_t*>()) {
      typename T::mapped_type item{};
      if constexpr (Enumeration<K>) {
        auto k = parse_enum<K>(key);
        if (!k) {
          err = unknown_variant<K>(key);
          return false;
        }
        if (!read_value(value, item, err)) return false;
        out.insert_or_assign(*k, std::move(item));
      } else {
        if (!read_value(value, item, err)) return false;
        out.insert_or_assign(key, std::move(item));
      }
    }
    return true;
  } else {
    return read_record(j, out, err);
  }
}

// ---- describing -------------------------------------------------------------------------

template <class T>
std::string describe(TypeScript& ts);

// The C++ name of T as the compiler spells it ("quorbelin::threads::messages::Role").
template <class T>
constexpr std::string_view cpp_name() {
  std::string_view f = __PRETTY_FUNCTION__;
  size_t start = f.find("T = ") + 4;
  return f.substr(start, f.find_first_of(";]", start) - start);
}

template <Enumeration E>
std::string describe_enum(TypeScript& ts) {
  std::string name;
  if constexpr (requires { EnumInfo<E>::name; }) {
    name = EnumInfo<E>::name;
  } else {
    std::string_view full = cpp_name<E>();
    size_t colon = full.rfind("::");
    name = colon == std::string_view::npos ? full : full.substr(colon + 2);
  }
  if (ts.reserve(name, cpp_name<E>())) {
    std::string values;
    for (const auto& n : EnumInfo<E>::names) {
      if (n.alias) continue;
      if (!values.empty()) values += " | ";
      values += ts_literal(n.json);
    }
    ts.define(name, fmt::format("export type {} = {};", name, values));
  }
  return name;
}

// An element type as it stands before "[]".
inline std::string ts_element(std::string type) {
  bool one_object = type.starts_with('{') && type.ends_with('}');
  return type.find(" | ") != std::string::npos && !one_object ? "(" + type + ")" : type;
}

template <class T, class M>
std::string describe_field(TypeScript& ts, const Field<T, M>& fd) {
  std::string type;
  if constexpr (is_optional<M>::value) {
    type = fd.write == WriteRule::Always ? describe<M>(ts) : describe<typename M::value_type>(ts);
  } else {
    type = describe<M>(ts);
  }
  return fmt::format("{}{}: {}", ts_key(fd.key), fd.write == WriteRule::Always ? "" : "?", type);
}

template <class T>
std::vector<std::string> describe_fields(TypeScript& ts) {
  std::vector<std::string> out;
  std::apply([&](const auto&... f) { (out.push_back(describe_field(ts, f)), ...); }, RecordInfo<T>::fields);
  return out;
}

template <class V, size_t... I>
std::string describe_alternatives(TypeScript& ts, std::index_sequence<I...>) {
  using U = UnionInfo<V>;
  std::string out;
  auto one = [&]<size_t N>() {
    std::vector<std::string> fields{fmt::format("{}: {}", ts_key(U::tag_key), ts_literal(U::tags[N]))};
    for (auto& f : describe_fields<std::variant_alternative_t<N, V>>(ts)) fields.push_back(std::move(f));
    out += fmt::format("\n  | {{ {} }}", fmt::join(fields, "; "));
  };
  (one.template operator()<I>(), ...);
  return out;
}

template <class T>
std::string describe_record(TypeScript& ts) {
  if constexpr (is_variant<T>::value) {
    std::string name(UnionInfo<T>::name);
    if (ts.reserve(name, cpp_name<T>()))
      ts.define(name, fmt::format("export type {} ={};", name,
                                  describe_alternatives<T>(ts, std::make_index_sequence<std::variant_size_v<T>>{})));
    return name;
  } else if constexpr (requires { typename RecordInfo<T>::form; }) {
    // Read through another type, written as that type is.
    return describe<typename RecordInfo<T>::form>(ts);
  } else if constexpr (requires { RecordInfo<T>::fields; }) {
    std::string name(RecordInfo<T>::name);
    if (ts.reserve(name, cpp_name<T>())) {
      std::string body;
      for (const auto& f : describe_fields<T>(ts)) body += fmt::format("  {};\n", f);
      ts.define(name, fmt::format("export interface {} {{\n{}}}", name, body));
    }
    return name;
  } else {
    return "unknown";
  }
}

template <class T>
std::string describe(TypeScript& ts) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return "string";
  } else if constexpr (std::is_null_pointer_v<T>) {
    return "null";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (Enumeration<T>) {
    return describe_enum<T>(ts);
  } else if constexpr (std::is_same_v<T, Json>) {
    return "unknown";
  } else if constexpr (is_optional<T>::value) {
    return describe<typename T::value_type>(ts) + " | null";
  } else if constexpr (is_cow<T>::value) {
    return describe<std::decay_t<decltype(*std::declval<const T&>())>>(ts);
  } else if constexpr (is_vector<T>::value) {
    return ts_element(describe<typename T::value_type>(ts)) + "[]";
  } else if constexpr (is_map<T>::value) {
    using K = typename T::key_type;
    std::string value = describe<typename T::mapped_type>(ts);
    if constexpr (Enumeration<K>) return fmt::format("Partial<Record<{}, {}>>", describe_enum<K>(ts), value);
    else return fmt::format("Record<string, {}>", value);
  } else {
    return describe_record<T>(ts);
  }
}

// ---- tables -----------------------------------------------------------------------------
//
// A list of records taken apart into columns, one per field in declaration order, for writing as
// one table (base/table.h): each key once, and each record a row of its values. A field that holds
// a list of records becomes a table of its own over the lists of every row, so that the keys of
// those records, too, come once.

struct TableColumn {
  std::string_view key;
  bool may_leave_out = false;     // the record leaves the key out by its write rule: a null cell is that
  std::vector<std::string> cells;  // each row's value as JSON text
  // A list of records: their own columns, and how many of them each row holds, in row order.
  std::unique_ptr<TableColumns> nested;
  std::vector<size_t> counts;
};

struct TableColumns {
  size_t rows = 0;
  std::vector<TableColumn> columns;
};

// The record type a list field's items are, or void when they are not records.
template <class M>
struct table_item {
  using type = void;
};
template <class E>
struct shared_item {
  using type = E;
};
template <class E>
struct shared_item<Cow<E>> {
  using type = E;
};
template <class E, class A>
struct table_item<std::vector<E, A>> {
  using I = typename shared_item<E>::type;
  static constexpr bool plain = std::is_same_v<I, std::string> || std::is_arithmetic_v<I> || Enumeration<I> ||
                                std::is_same_v<I, Json> || is_optional<I>::value || is_vector<I>::value ||
                                is_map<I>::value || std::is_null_pointer_v<I>;
  using type = std::conditional_t<plain, void, I>;
};

// A field may be declared on a base of the row's record (a view that extends a stored record).
template <class T, class B, class M>
  requires std::is_base_of_v<B, T>
void add_table_column(TableColumns& out, const T* const* rows, size_t count, const Field<B, M>& fd) {
  TableColumn& c = out.columns.emplace_back();
  c.key = fd.key;
  c.may_leave_out = fd.write != WriteRule::Always;
  if constexpr (!std::is_void_v<typename table_item<M>::type>) {
    using I = typename table_item<M>::type;
    std::vector<const I*> items;
    c.counts.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      const M& list = rows[i]->*(fd.member);
      c.counts.push_back(list.size());
      for (const auto& item : list) {
        if constexpr (is_cow<typename M::value_type>::value) items.push_back(&*item);
        else items.push_back(&item);
      }
    }
    auto nested = std::make_unique<TableColumns>();
    if (table_columns<I>(*nested, items.data(), items.size())) {
      c.nested = std::move(nested);
      return;
    }
    c.counts.clear();
  }
  c.cells.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const M& m = rows[i]->*(fd.member);
    std::string& cell = c.cells.emplace_back();
    TextSink sink(cell);
    if (left_out(m, fd.write)) sink.null();
    else if constexpr (requires { RecordInfo<T>::write_member(sink, *rows[i], fd); })
      RecordInfo<T>::write_member(sink, *rows[i], fd);
    else write_value(sink, m);
  }
}

// Takes `rows` apart into `out`; false (and `out` untouched) for a record that has no plain list of
// fields to take apart: a tagged union, or one with a written form of its own. A record whose
// written form differs only in how some fields' values are written gives
// `RecordInfo<T>::write_member(Sink&, const T&, const Field&)`, the value of one field, and takes
// part.
template <class T>
bool table_columns(TableColumns& out, const T* const* rows, size_t count) {
  constexpr bool own_form = requires(Sink& s, const T& v) { RecordInfo<T>::write(s, v); } &&
                            !requires(Sink& s, const T& v) {
                              RecordInfo<T>::write_member(s, v, std::get<0>(RecordInfo<T>::fields));
                            };
  if constexpr (is_variant<T>::value || !requires { RecordInfo<T>::fields; } || own_form) {
    return false;
  } else {
    out.rows = count;
    std::apply([&](const auto&... f) { (add_table_column(out, rows, count, f), ...); }, RecordInfo<T>::fields);
    return true;
  }
}

// ---- public face ------------------------------------------------------------------------

template <class T>
std::string to_text(const T& value) {
  std::string out;
  TextSink sink(out);
  write_value(sink, value);
  return out;
}

template <class T>
Json to_value(const T& value) {
  ValueSink sink;
  write_value(sink, value);
  return sink.take();
}

template <class T>
Result<T> from_value(const Json& value) {
  T out{};
  std::string err;
  if (!read_value(value, out, err)) return fail(std::move(err));
  return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return fail(std::move(parsed.error()));
  return from_value<T>(*parsed);
}

}  // namespace quorbelin::json

#define QUORBELIN_RECORD_DEF(Type)                                                            \
  template std::string quorbelin::json::describe_record<Type>(quorbelin::json::TypeScript&);  \
  template void quorbelin::json::write_record<Type>(quorbelin::json::Sink&, const Type&);     \
  template bool quorbelin::json::read_record<Type>(const quorbelin::Json&, Type&, std::string&); \
  template std::string quorbelin::json::to_text<Type>(const Type&);                            \
  template quorbelin::Result<Type> quorbelin::json::from_text<Type>(std::string_view);          \
  template quorbelin::Json quorbelin::json::to_value<Type>(const Type&);                       \
  template quorbelin::Result<Type> quorbelin::json::from_value<Type>(const quorbelin::Json&);    \
  template bool quorbelin::json::table_columns<Type>(quorbelin::json::TableColumns&, const Type* const*, size_t)
