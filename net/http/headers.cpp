// Header fields.
#include "net/http/headers.hpp"

#include <algorithm>

namespace http {

// Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match exactly,
// whatever the locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The new field goes to the end: setting `a` in `a, b` gives `b, a`.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

// The view points into `fields_`, so changing the headers can invalidate it. A field with an empty
// value is still found.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return f.second;
  return std::nullopt;
}

std::vector<std::string_view> Headers::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.push_back(f.second);
  return out;
}

}  // namespace http
