// Records: one declaration for each record, from which both reading and writing follow.
//
//   struct FixResult {
//     std::string action;
//     bool ok = false;
//     std::string fixId;  // empty when the repair cannot be undone
//     static constexpr auto kJson = json::Record(json::Member("action", &FixResult::action),
//                                                json::Member("ok", &FixResult::ok),
//                                                json::Optional("fixId", &FixResult::fixId));
//   };
//   Result<FixResult> r = json::Decode<FixResult>(text);
//   std::string s = json::Encode(r.value());
//
// Writing: members in declared order; a Member is always written, an Optional is left out when empty, which means
// exactly: false; an integer, double or Number equal to zero (and a Number never set); an empty string, vector, map
// or Ordered; an absent std::optional (one holding false or 0 is written); an absent Nullable (an explicit null is
// written); a null Value; an empty Raw (one holding null is written); an enum whose name is empty. A record is never
// empty. A Member of an absent optional is written as null. A record may declare Unknown(&T::extra): members it does
// not know are kept there, raw and in order, and written back after its own (as read, or sorted by name).
//
// Reading: a member is matched by exact name, then under Unicode case folding (unless DecodeOptions::exact_names);
// an absent member and a JSON null leave the field as it was, except where the type records null itself
// (std::optional resets, Nullable becomes null, Value and Raw keep it). A value of the wrong type fails the whole
// read with an error naming the member's path, as in "findings[2].severity".
//
// Types: bool, every integer type (a number that does not fit, or has a fraction or exponent, is an error), float and
// double, Number, std::string, std::vector<T>, std::map<std::string, T> (written in key order), Ordered<T> (an
// object in member order), std::optional<T>, Nullable<T>, Value, Raw, records, and enums that name their values
// through JsonNames (see Names). Other types may add a Codec specialisation.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/json/write.hpp"

namespace json {

// How one type is read and written; see below.
template <typename T, typename = void>
struct Codec;

// A member's value as JSON text, byte for byte as it was read. Empty when there was none.
class Raw {
 public:
  Raw() = default;
  // Checks that the text is one JSON value.
  static Result<Raw> From(std::string_view text);
  // The compact text of a value.
  static Raw Of(const Value& v);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool IsNull() const { return text_ == "null"; }
  Result<Value> Parse() const;

  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  template <typename T, typename>
  friend struct Codec;
  explicit Raw(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An object read into typed values in member order (repeated names kept).
template <typename T>
using Ordered = std::vector<std::pair<std::string, T>>;

// A value that may also be absent or an explicit null: for records that must tell the three apart.
template <typename T>
class Nullable {
 public:
  Nullable() = default;
  Nullable(T v) : state_(std::move(v)) {}
  static Nullable Null() {
    Nullable n;
    n.state_ = nullptr;
    return n;
  }

  bool absent() const { return state_.index() == 0; }
  bool null() const { return state_.index() == 1; }
  bool has_value() const { return state_.index() == 2; }
  T& operator*() { return std::get<2>(state_); }
  const T& operator*() const { return std::get<2>(state_); }
  T* operator->() { return &std::get<2>(state_); }
  const T* operator->() const { return &std::get<2>(state_); }

  friend bool operator==(const Nullable&, const Nullable&) = default;

 private:
  std::variant<std::monostate, std::nullptr_t, T> state_;
};

// A member whose type has not kind the JSON value has, or an enum name not in its table.
inline constexpr base::ErrorKind kMismatch{"json type mismatch"};

inline constexpr int kRecordDepth = 64;

struct DecodeOptions {
  // Match member names exactly only, without the case-folded second try.
  bool exact_names = false;
  // Arrays and objects nested deeper than this are refused.
  int max_depth = kRecordDepth;
};

// ---- Declarations ---------------------------------------------------------------------------------------------

enum class Presence { kAlways, kOmitEmpty };

template <typename T, typename M>
struct MemberDecl {
  using Record = T;
  using Type = M;
  std::string_view name;
  M T::*field;
  Presence presence;
};

enum class UnknownOrder { kAsRead, kByName };

template <typename T>
struct UnknownDecl {
  using Record = T;
  Ordered<Raw> T::*field;
  UnknownOrder order;
};

template <typename... D>
struct RecordDecl {
  std::tuple<D...> members;
};

template <typename T, typename M>
constexpr MemberDecl<T, M> Member(std::string_view name, M T::*field) {
  return {name, field, Presence::kAlways};
}

template <typename T, typename M>
constexpr MemberDecl<T, M> Optional(std::string_view name, M T::*field) {
  return {name, field, Presence::kOmitEmpty};
}

// Collects the members that the record does not declare. They are written after the declared ones, as read or in
// ascending byte order of their names.
template <typename T>
constexpr UnknownDecl<T> Unknown(Ordered<Raw> T::*field, UnknownOrder order = UnknownOrder::kAsRead) {
  return {field, order};
}

template <typename... D>
constexpr RecordDecl<D...> Record(D... members) {
  return {{members...}};
}

// The name table of an enum, found through a function JsonNames(E) beside the enum:
//   enum class Severity { kCritical, kWarn, kInfo };
//   constexpr auto JsonNames(Severity) {
//     return json::Names<Severity>({{Severity::kCritical, "critical"}, {Severity::kWarn, "warn"}, ...});
//   }
template <typename E, size_t N>
struct EnumNames {
  std::array<std::pair<E, std::string_view>, N> names;
};

template <typename E, size_t N>
constexpr EnumNames<E, N> Names(const std::pair<E, std::string_view> (&list)[N]) {
  EnumNames<E, N> t{};
  for (size_t i = 0; i < N; ++i) t.names[i] = list[i];
  return t;
}

template <typename T>
concept IsRecord = requires {
  T::kJson.members;
};

template <typename E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  JsonNames(e).names;
};

// ---- Reading and writing of each type ------------------------------------------------------------------------

namespace detail {

// The state of one read: the source text (for kept members), the options and the path to the current member.
class ReadContext {
 public:
  ReadContext(std::string_view source, const DecodeOptions& options) : source_(source), options_(options) {}

  const DecodeOptions& options() const { return options_; }
  std::string_view source() const { return source_; }

  void PushMember(std::string_view name) { path_.emplace_back(name); }
  void PushIndex(size_t i) { path_.emplace_back(i); }
  void Pop() { path_.pop_back(); }

  // "json: findings[2].severity: <what>".
  Error Fail(std::string_view what) const;
  Error Mismatch(std::string_view wanted, const Value& got) const;

 private:
  std::string_view source_;
  const DecodeOptions& options_;
  std::vector<std::variant<std::string_view, size_t>> path_;
};

std::string FoldName(std::string_view name);
bool SameName(std::string_view a, std::string_view b);
Result<int64_t> ToInt64(const Number& n);
Result<uint64_t> ToUint64(const Number& n);

}  // namespace detail

// Codec<T> reads and writes one type:
//   static Status Read(const Value& v, T& out, detail::ReadContext& ctx);  // never called with null unless kNull
//   static void Write(Writer& w, const T& v);
//   static bool Empty(const T& v);  // whether an Optional member of this value is left out
//   static constexpr bool kNull;    // Read also takes null

template <typename T>
Status ReadValue(const Value& v, T& out, detail::ReadContext& ctx) {
  if (v.IsNull() && !Codec<T>::kNull) return base::Ok();
  return Codec<T>::Read(v, out, ctx);
}

template <>
struct Codec<bool> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, bool& out, detail::ReadContext& ctx) {
    if (!v.IsBool()) return base::Fail(ctx.Mismatch("логическое значение", v));
    out = *v.AsBool();
    return base::Ok();
  }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, T& out, detail::ReadContext& ctx) {
    const Number* n = v.AsNumber();
    if (!n) return base::Fail(ctx.Mismatch("целое число", v));
    if constexpr (std::is_signed_v<T>) {
      auto i = detail::ToInt64(*n);
      if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return outOfRange(*n, ctx);
      out = static_cast<T>(*i);
    } else {
      auto u = detail::ToUint64(*n);
      if (!u || *u > std::numeric_limits<T>::max()) return outOfRange(*n, ctx);
      out = static_cast<T>(*u);
    }
    return base::Ok();
  }
  static void Write(Writer& w, T v) { w.Number(std::to_string(v)); }
  static bool Empty(T v) { return v == 0; }

 private:
  static tl::unexpected<Error> outOfRange(const Number& n, detail::ReadContext& ctx) {
    return base::Fail(ctx.Fail("число " + n.text() + " — не целое этого диапазона"));
  }
};

template <typename T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, T& out, detail::ReadContext& ctx) {
    const Number* n = v.AsNumber();
    if (!n) return base::Fail(ctx.Mismatch("число", v));
    auto d = n->Double();
    if (!d) return base::Fail(ctx.Fail("число " + n->text() + " вне диапазона"));
    out = static_cast<T>(*d);
    return base::Ok();
  }
  static void Write(Writer& w, T v) { w.Number(Number::Of(static_cast<double>(v)).text()); }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<Number> {
  static constexpr bool kNull = false;
  // A string holding a valid number is taken too, as some servers quote their numbers.
  static Status Read(const Value& v, Number& out, detail::ReadContext& ctx) {
    if (const Number* n = v.AsNumber()) {
      out = *n;
      return base::Ok();
    }
    if (const std::string* s = v.AsString()) {
      auto n = Number::Parse(*s);
      if (n) {
        out = std::move(*n);
        return base::Ok();
      }
    }
    return base::Fail(ctx.Mismatch("число", v));
  }
  static void Write(Writer& w, const Number& v) { w.Number(v.text()); }
  static bool Empty(const Number& v) { return v.IsZero(); }
};

template <>
struct Codec<std::string> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, std::string& out, detail::ReadContext& ctx) {
    const std::string* s = v.AsString();
    if (!s) return base::Fail(ctx.Mismatch("строка", v));
    out = *s;
    return base::Ok();
  }
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Value> {
  static constexpr bool kNull = true;
  static Status Read(const Value& v, Value& out, detail::ReadContext&) {
    out = v;
    return base::Ok();
  }
  static void Write(Writer& w, const Value& v) { w.Write(v); }
  static bool Empty(const Value& v) { return v.IsNull(); }
};

// Raw keeps null as the text "null"; only an absent member leaves it empty.
template <>
struct Codec<Raw> {
  static constexpr bool kNull = true;
  static Status Read(const Value& v, Raw& out, detail::ReadContext& ctx) {
    out = Of(v, ctx);
    return base::Ok();
  }
  static Raw Of(const Value& v, const detail::ReadContext& ctx) {
    Span s = v.span();
    if (s.end > s.begin && s.end <= ctx.source().size())
      return Raw(std::string(ctx.source().substr(s.begin, s.end - s.begin)));
    return Raw::Of(v);
  }
  static void Write(Writer& w, const Raw& v) { w.Raw(v.text()); }
  static bool Empty(const Raw& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, std::vector<T>& out, detail::ReadContext& ctx) {
    const Array* a = v.AsArray();
    if (!a) return base::Fail(ctx.Mismatch("список", v));
    out.clear();
    out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      ctx.PushIndex(i);
      auto st = ReadValue((*a)[i], out.emplace_back(), ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return base::Ok();
  }
  static void Write(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Write(w, e);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, std::map<std::string, T>& out, detail::ReadContext& ctx) {
    const Object* o = v.AsObject();
    if (!o) return base::Fail(ctx.Mismatch("объект", v));
    out.clear();
    for (const Entry& e : *o) {
      ctx.PushMember(e.name);
      T item{};
      auto st = ReadValue(e.value, item, ctx);
      ctx.Pop();
      if (!st) return st;
      out.insert_or_assign(e.name, std::move(item));
    }
    return base::Ok();
  }
  static void Write(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, Ordered<T>& out, detail::ReadContext& ctx) {
    const Object* o = v.AsObject();
    if (!o) return base::Fail(ctx.Mismatch("объект", v));
    out.clear();
    out.reserve(o->size());
    for (const Entry& e : *o) {
      ctx.PushMember(e.name);
      auto& item = out.emplace_back(e.name, T{});
      auto st = ReadValue(e.value, item.second, ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return base::Ok();
  }
  static void Write(Writer& w, const Ordered<T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Write(w, e);
    }
    w.EndObject();
  }
  static bool Empty(const Ordered<T>& v) { return v.empty(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr bool kNull = true;
  static Status Read(const Value& v, std::optional<T>& out, detail::ReadContext& ctx) {
    if (v.IsNull()) {
      out.reset();
      return base::Ok();
    }
    if (!out) out.emplace();
    return ReadValue(v, *out, ctx);
  }
  static void Write(Writer& w, const std::optional<T>& v) {
    if (!v) return w.Null();
    Codec<T>::Write(w, *v);
  }
  static bool Empty(const std::optional<T>& v) { return !v.has_value(); }
};

template <typename T>
struct Codec<Nullable<T>> {
  static constexpr bool kNull = true;
  static Status Read(const Value& v, Nullable<T>& out, detail::ReadContext& ctx) {
    if (v.IsNull()) {
      out = Nullable<T>::Null();
      return base::Ok();
    }
    if (!out.has_value()) out = T{};
    return ReadValue(v, *out, ctx);
  }
  static void Write(Writer& w, const Nullable<T>& v) {
    if (!v.has_value()) return w.Null();
    Codec<T>::Write(w, *v);
  }
  // Only absence is left out: an explicit null is written.
  static bool Empty(const Nullable<T>& v) { return v.absent(); }
};

template <NamedEnum E>
struct Codec<E> {
  static constexpr bool kNull = false;
  static Status Read(const Value& v, E& out, detail::ReadContext& ctx) {
    const std::string* s = v.AsString();
    if (!s) return base::Fail(ctx.Mismatch("строка", v));
    for (const auto& [value, name] : JsonNames(E{}).names) {
      if (name == *s) {
        out = value;
        return base::Ok();
      }
    }
    return base::Fail(ctx.Fail("неизвестное значение «" + *s + "»"));
  }
  static std::string_view Name(E v) {
    for (const auto& [value, name] : JsonNames(E{}).names) {
      if (value == v) return name;
    }
    return {};
  }
  static void Write(Writer& w, E v) { w.String(Name(v)); }
  static bool Empty(E v) { return Name(v).empty(); }
};

template <IsRecord T>
struct Codec<T> {
  static constexpr bool kNull = false;
  static constexpr size_t kCount = std::tuple_size_v<decltype(T::kJson.members)>;

  static Status Read(const Value& v, T& out, detail::ReadContext& ctx) {
    const Object* o = v.AsObject();
    if (!o) return base::Fail(ctx.Mismatch("объект", v));
    for (const Entry& e : *o) {
      size_t i = find(e.name, ctx.options().exact_names);
      if (i == kCount) {
        keepUnknown(out, e, ctx);
        continue;
      }
      ctx.PushMember(e.name);
      Status st = readMember(std::make_index_sequence<kCount>{}, i, e.value, out, ctx);
      ctx.Pop();
      if (!st) return st;
    }
    return base::Ok();
  }

  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    std::apply([&](const auto&... m) { (writeMember(w, v, m), ...); }, T::kJson.members);
    w.EndObject();
  }

  // A record is never left out: an Optional record is written even when all its members are empty.
  static bool Empty(const T&) { return false; }

 private:
  template <typename D>
  static constexpr bool isUnknown = std::is_same_v<D, UnknownDecl<typename D::Record>>;

  // The names that a member of the input may match: the declared name, or nothing for the unknown-member field.
  static const std::array<std::string_view, kCount>& names() {
    static const auto table = std::apply(
        [](const auto&... m) { return std::array<std::string_view, kCount>{nameOf(m)...}; }, T::kJson.members);
    return table;
  }
  static const std::array<std::string, kCount>& folded() {
    static const auto table = [] {
      std::array<std::string, kCount> t;
      for (size_t i = 0; i < kCount; ++i) t[i] = detail::FoldName(names()[i]);
      return t;
    }();
    return table;
  }
  template <typename D>
  static constexpr std::string_view nameOf(const D& m) {
    if constexpr (isUnknown<D>) {
      return {};
    } else {
      return m.name;
    }
  }

  // The index of the declared member that a name of the input means, or kCount.
  static size_t find(std::string_view name, bool exact_only) {
    const auto& n = names();
    for (size_t i = 0; i < kCount; ++i) {
      if (!n[i].empty() && n[i] == name) return i;
    }
    if (exact_only) return kCount;
    std::string f = detail::FoldName(name);
    const auto& fn = folded();
    for (size_t i = 0; i < kCount; ++i) {
      if (!n[i].empty() && fn[i] == f) return i;
    }
    return kCount;
  }

  template <size_t... I>
  static Status readMember(std::index_sequence<I...>, size_t i, const Value& v, T& out, detail::ReadContext& ctx) {
    Status st = base::Ok();
    ((I == i ? (st = readOne(std::get<I>(T::kJson.members), v, out, ctx), 0) : 0), ...);
    return st;
  }
  template <typename D>
  static Status readOne(const D& m, const Value& v, T& out, detail::ReadContext& ctx) {
    if constexpr (isUnknown<D>) {
      return base::Ok();
    } else {
      return ReadValue(v, out.*(m.field), ctx);
    }
  }

  static void keepUnknown(T& out, const Entry& e, const detail::ReadContext& ctx) {
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if constexpr (isUnknown<std::decay_t<decltype(m)>>) {
                  (out.*(m.field)).emplace_back(e.name, Codec<Raw>::Of(e.value, ctx));
                }
              }(),
              ...);
        },
        T::kJson.members);
  }

  template <typename D>
  static void writeMember(Writer& w, const T& v, const D& m) {
    if constexpr (isUnknown<D>) {
      const Ordered<Raw>& extra = v.*(m.field);
      if (m.order == UnknownOrder::kAsRead) {
        for (const auto& [name, raw] : extra) writeKept(w, name, raw);
        return;
      }
      std::vector<const std::pair<std::string, Raw>*> sorted;
      for (const auto& e : extra) sorted.push_back(&e);
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      for (const auto* e : sorted) writeKept(w, e->first, e->second);
    } else {
      using M = typename D::Type;
      const M& field = v.*(m.field);
      if (m.presence == Presence::kOmitEmpty && Codec<M>::Empty(field)) return;
      w.Key(m.name);
      Codec<M>::Write(w, field);
    }
  }
  static void writeKept(Writer& w, const std::string& name, const Raw& raw) {
    if (raw.empty()) return;
    w.Key(name);
    w.Raw(raw.text());
  }
};

// ---- Entry points ---------------------------------------------------------------------------------------------

// Reads a value of type T from JSON text. A JSON null gives T's default.
template <typename T>
Result<T> Decode(std::string_view text, const DecodeOptions& options = {}) {
  auto v = Parse(text, ParseOptions{.max_depth = options.max_depth});
  if (!v) return base::Fail(v.error());
  T out{};
  detail::ReadContext ctx(text, options);
  if (auto st = ReadValue(*v, out, ctx); !st) return base::Fail(st.error());
  return out;
}

// Reads JSON text over an existing value: members the text does not name keep what they held (a patch over
// settings, say). On failure `out` may be partly changed.
template <typename T>
Status DecodeInto(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto v = Parse(text, ParseOptions{.max_depth = options.max_depth});
  if (!v) return base::Fail(v.error());
  detail::ReadContext ctx(text, options);
  return ReadValue(*v, out, ctx);
}

// Reads a value of type T from a tree (members kept raw are written anew from it).
template <typename T>
Result<T> DecodeValue(const Value& v, const DecodeOptions& options = {}) {
  T out{};
  detail::ReadContext ctx({}, options);
  if (auto st = ReadValue(v, out, ctx); !st) return base::Fail(st.error());
  return out;
}

template <typename T>
std::string Encode(const T& v, const EncodeOptions& options = {}) {
  Writer w(options);
  Codec<T>::Write(w, v);
  return w.Take();
}

}  // namespace json
