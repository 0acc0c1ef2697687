// The JSON value: a tree that keeps number text, member order and repeated members, and tells null from absent.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace json {

using base::Error;
using base::Result;
using base::Status;

// A JSON number kept as the text it was written with, so that 1.50 stays 1.50 and 12345678901234567890 is not
// rounded. Empty text is a number that was never set; it reads as 0 and is written as 0.
class Number {
 public:
  Number() = default;
  // Checks the text against the JSON number grammar.
  static Result<Number> Parse(std::string_view text);
  template <std::integral T>
  requires(!std::same_as<T, bool>) static Number Of(T v) { return Number(std::to_string(v)); }
  // The shortest text that reads back as v: 0.1, 1e+21, 1e-7. A value that is not finite gives 0.
  static Number Of(double v);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // An integer is written without fraction or exponent: 1.0 and 1e2 are not integers.
  bool IsInteger() const;
  bool IsZero() const;
  // The value as T; an error when it is no integer or does not fit.
  Result<int64_t> Int64() const;
  Result<uint64_t> Uint64() const;
  // The nearest double; an error when the magnitude is beyond double's range.
  Result<double> Double() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  explicit Number(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Value;
struct Entry;

using Array = std::vector<Value>;

// An object: its members in the order they were read or added. Names may repeat, as JSON allows; lookups take the
// first match.
class Object {
 public:
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Defined where Entry is complete: a vector of an incomplete type cannot be copied or destroyed inline.
  Object();
  Object(std::initializer_list<Entry> entries);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // The member of exactly this name, else the first whose name equals it under Unicode case folding, else null.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  const Value* FindExact(std::string_view name) const;
  Value* FindExact(std::string_view name);
  // Replaces the value of the first member of exactly this name, or appends the member.
  Value& Set(std::string name, Value value);
  // Appends a member, even when one of the name exists.
  Value& Append(std::string name, Value value);
  // Removes every member of exactly this name; gives how many were removed.
  size_t Erase(std::string_view name);
  // Removes every member whose name equals this one under case folding.
  size_t EraseFold(std::string_view name);

  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::vector<Entry>& entries() { return entries_; }
  const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const Object&, const Object&);

 private:
  std::vector<Entry> entries_;
};

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// Where a parsed value lay in its source text; used to keep members byte for byte. Meaningless for a built value.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T n) : v_(Number::Of(n)) {}
  Value(double d) : v_(Number::Of(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsNumber() const { return type() == Type::kNumber; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // The content when the value has that type, else null.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const Number* AsNumber() const { return std::get_if<Number>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  // A member of an object (Object::Find); null when this is no object or has no such member.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  // Values are equal when their types and contents are; numbers compare by text, objects by members in order.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  // Where the parser found this value (see Span).
  Span span() const { return span_; }
  void set_span(Span s) { span_ = s; }

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
  Span span_;
};

// One member of an object.
struct Entry {
  std::string name;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

const char* TypeName(Type t);

}  // namespace json
