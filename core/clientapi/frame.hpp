// What the endpoint files share inside the package: typed reading of answer members and the patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json/value.hpp"
#include "base/regex/regex.hpp"
#include "core/clientapi/clientapi.hpp"

namespace clientapi::detail {

// The start-up table of validation patterns.
struct Patterns {
  regex::Pattern deviceKey{"^[0-9a-f]{12}$"};
  regex::Pattern awgID{"^[0-9A-Za-z._:-]{1,64}$"};
  regex::Pattern awgRange{"^(\\d{1,10})(?:-(\\d{1,10}))?$"};
  regex::Pattern revKey{"^[0-9a-f]{12}$"};
  regex::Pattern token{"^[0-9a-f]{64}$"};
  regex::Pattern linkCode{"^[A-Za-z0-9_-]{32,64}$"};
  regex::Pattern linkRetry{"^[A-Za-z0-9_-]{16,64}$"};
};
const Patterns& patterns();

// The members of an answer object, read by their exact names. A member of the wrong JSON type spoils the whole
// answer (bad() turns true); null counts as absent.
class Fields {
 public:
  explicit Fields(const json::Value* v) : obj_(v ? v->AsObject() : nullptr), bad_(v && !v->IsNull() && !obj_) {}
  bool bad() const { return bad_; }
  bool present() const { return obj_ != nullptr; }

  const json::Value* any(std::string_view name) const;  // any JSON, null included; null pointer when absent
  std::optional<std::string> str(std::string_view name);
  std::optional<bool> boolean(std::string_view name);
  // A number's text, or a string's when it holds a number; empty when absent.
  std::string number(std::string_view name);
  std::optional<Fields> object(std::string_view name);
  const json::Array* array(std::string_view name);
  // A member read by FlexTime; a malformed one spoils the answer.
  WallTime time(std::string_view name);

 private:
  const json::Value* get(std::string_view name) const;
  const json::Object* obj_;
  bool bad_;
};

// A sentinel failure with a detail: "<sentinel>: <detail>".
base::Error Sentinel(const base::ErrorKind& kind, std::string detail = {});
// The answer's members could not be read: "%w: поля ответа".
base::Error BadFields();
// A refusal raised before any request.
base::Error LocalRefusal(std::string code);

}  // namespace clientapi::detail
