// Reading an object's optional members by their JSON type, for decoders that take what they know and refuse a member
// of the wrong form.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace json {

// The member, or null when it is absent or JSON null, which decoders treat alike.
inline const Value* Present(const Object& o, std::string_view name) {
  const Value* m = o.FindExact(name);
  return m && !m->IsNull() ? m : nullptr;
}

namespace detail {

// Sets out from the member when As (a Value accessor) finds its type there.
template <auto As, class Out>
bool Take(const Object& o, std::string_view name, Out& out) {
  const Value* m = Present(o, name);
  if (!m) return true;
  const auto* v = (m->*As)();
  if (!v) return false;
  out = *v;
  return true;
}

}  // namespace detail

// Sets out (a std::string or a std::optional of one) from a string member. An absent or null member leaves out as it
// was; false when the member holds another type.
template <class Out>
bool TakeString(const Object& o, std::string_view name, Out& out) {
  return detail::Take<&Value::AsString>(o, name, out);
}

// The same for a boolean member.
template <class Out>
bool TakeBool(const Object& o, std::string_view name, Out& out) {
  return detail::Take<&Value::AsBool>(o, name, out);
}

}  // namespace json
