// Reading an object's optional members by their JSON type, for decoders that take what they know and refuse a member
// of the wrong form.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace json {

// The member as its type; null when it is absent or null, which decoders treat alike.
inline const Value* Present(const Object& o, std::string_view name) {
  const Value* m = o.FindExact(name);
  return m && !m->IsNull() ? m : nullptr;
}

// Sets out (a std::string or a std::optional of one) from a string member. An absent or null member leaves out as it
// was; false when the member holds another type.
template <class Out>
bool TakeString(const Object& o, std::string_view name, Out& out) {
  const Value* m = Present(o, name);
  if (!m) return true;
  if (!m->AsString()) return false;
  out = *m->AsString();
  return true;
}

// The same for a boolean member.
template <class Out>
bool TakeBool(const Object& o, std::string_view name, Out& out) {
  const Value* m = Present(o, name);
  if (!m) return true;
  if (!m->AsBool()) return false;
  out = *m->AsBool();
  return true;
}

}  // namespace json
