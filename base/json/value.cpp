// The JSON value: numbers that keep their text, and objects that keep member order.
#include "base/json/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "base/text/unicode.hpp"

namespace json {
namespace {

// Numbers stay text from parsing to writing: Parse checks the text against the grammar and stores
// it unchanged, Of renders a double, and conversion to a machine type happens only when Int64,
// Uint64 or Double is called. An integer that does not fit is an error, not a clipped value.
// Objects are a flat vector of entries, so lookups are linear scans, and a pointer or reference to
// a member can dangle once the vector grows or shrinks. Value::Find forwards to the object held,
// if there is one.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 8259: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading 0 is the whole integer part. For "01" the cursor stops at index 1, no fraction or
  // exponent follows, and the length check at the end refuses the text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

Error notInteger(const std::string& text, std::string_view type) {
  return Error(fmt::format("число {} не помещается в {}", text, type), base::errc::kInvalid);
}

template <typename T>
Result<T> parseInteger(const std::string& text, std::string_view type) {
  // from_chars reports an error for empty text, so the unset number has to be answered first.
  if (text.empty()) return T{0};
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both checks count: 9223372036854775808 as int64 sets ec, while leftover characters show only
  // in end.
  if (ec != std::errc() || end != text.data() + text.size()) return base::Fail(notInteger(text, type));
  return v;
}

}  // namespace

Result<Number> Number::Parse(std::string_view text) {
  if (!validNumber(text)) {
    return base::Fail(fmt::format("json: «{}» — не число", text::ToValidUtf8(text)), base::errc::kInvalid);
  }
  return Number(std::string(text));
}

Number Number::Of(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) return Number("0");
  // As JavaScript and Go write numbers: plain notation from 1e-6 up to 1e21, exponent notation outside.
  double a = std::fabs(v);
  auto format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  // Fixed notation is used only below 1e21 and from 1e-6 up, so it needs at most 21 integer digits
  // or a few zeros before the significant ones; 64 bytes hold that and the exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, format);
  std::string s(buf, res.ptr);
  // to_chars writes at least two exponent digits (1e-07); one is enough.
  if (auto e = s.find('e'); e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() == e + 4) {
    // In "1e-07" e is at 1 and the size is 5, so index 3 goes and "1e-7" is left. "1e-10" has no 0
    // there.
    s.erase(e + 2, 1);
  }
  return Number(std::move(s));
}

bool Number::IsInteger() const { return text_.find_first_of(".eE") == std::string::npos; }

bool Number::IsZero() const {
  // Digits of the exponent do not count: 0e5 is zero. 1e-400 is not zero here, although Double()
  // gives 0 for it.
  for (char c : text_) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') return false;
  }
  return true;
}

Result<int64_t> Number::Int64() const {
  if (!IsInteger()) return base::Fail(notInteger(text_, "целое"));
  return parseInteger<int64_t>(text_, "int64");
}

Result<uint64_t> Number::Uint64() const {
  if (!IsInteger()) return base::Fail(notInteger(text_, "целое"));
  if (!text_.empty() && text_[0] == '-') {
    // "-0" is a valid integer, but from_chars takes no minus sign for an unsigned type.
    if (IsZero()) return uint64_t{0};
    return base::Fail(notInteger(text_, "uint64"));
  }
  return parseInteger<uint64_t>(text_, "uint64");
}

Result<double> Number::Double() const {
  if (text_.empty()) return 0.0;
  double v = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large is an error.
    auto e = text_.find_first_of("eE");
    // from_chars uses one code for both ends of the range and leaves v alone, so the exponent's
    // sign decides: 1e-400 gives 0, -1e-400 gives -0, and 1e400 falls through to the error.
    if (e != std::string::npos && text_.size() > e + 1 && text_[e + 1] == '-') return text_[0] == '-' ? -0.0 : 0.0;
    return base::Fail(notInteger(text_, "double"));
  }
  if (ec != std::errc() || end != text_.data() + text_.size()) return base::Fail(notInteger(text_, "double"));
  return v;
}

Object::Object() = default;
Object::Object(std::initializer_list<Entry> entries) : entries_(entries) {}
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

const Value* Object::FindExact(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (e.name == name) return &e.value;
  }
  return nullptr;
}

Value* Object::FindExact(std::string_view name) {
  // The cast drops only the const added on this line; the object itself is not const here.
  return const_cast<Value*>(static_cast<const Object*>(this)->FindExact(name));
}

const Value* Object::Find(std::string_view name) const {
  // The exact pass covers the whole object first. With "Tag" before "tag", a single folded pass
  // would answer "tag" with the wrong member.
  if (const Value* v = FindExact(name)) return v;
  for (const Entry& e : entries_) {
    if (text::EqualFold(e.name, name)) return &e.value;
  }
  return nullptr;
}

Value* Object::Find(std::string_view name) { return const_cast<Value*>(static_cast<const Object*>(this)->Find(name)); }

Value& Object::Set(std::string name, Value value) {
  // A replaced member keeps its position, and later repeats of the name stay as they are.
  if (Value* v = FindExact(name)) {
    *v = std::move(value);
    return *v;
  }
  return Append(std::move(name), std::move(value));
}

Value& Object::Append(std::string name, Value value) {
  entries_.push_back(Entry{std::move(name), std::move(value)});
  // The reference points into the vector, so another Append may invalidate it.
  return entries_.back().value;
}

size_t Object::Erase(std::string_view name) {
  return std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
}

size_t Object::EraseFold(std::string_view name) {
  return std::erase_if(entries_, [&](const Entry& e) { return text::EqualFold(e.name, name); });
}

size_t Object::size() const { return entries_.size(); }
bool Object::empty() const { return entries_.empty(); }
Object::iterator Object::begin() { return entries_.begin(); }
Object::iterator Object::end() { return entries_.end(); }
Object::const_iterator Object::begin() const { return entries_.begin(); }
Object::const_iterator Object::end() const { return entries_.end(); }

bool operator==(const Object& a, const Object& b) { return a.entries_ == b.entries_; }

const Value* Value::Find(std::string_view name) const {
  const Object* o = AsObject();
  return o ? o->Find(name) : nullptr;
}

Value* Value::Find(std::string_view name) {
  Object* o = AsObject();
  return o ? o->Find(name) : nullptr;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "логическое значение";
    case Type::kNumber: return "число";
    case Type::kString: return "строка";
    case Type::kArray: return "список";
    case Type::kObject: return "объект";
  }
  return "?";
}

}  // namespace json
