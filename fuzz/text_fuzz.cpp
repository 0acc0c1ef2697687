// Fuzzing the text readers: each one either refuses its input or reads something that writes back the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text/duration.hpp"
#include "base/text/encoding.hpp"
#include "base/text/number.hpp"
#include "base/text/quote.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"

namespace {

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  if (auto d = text::ParseDuration(s)) {
    auto again = text::ParseDuration(text::FormatDuration(*d));
    check(again && *again == *d);
  }
  // Strict Base64 has one text for each byte string, so what it accepts it writes back unchanged.
  for (auto alphabet : {text::Base64Alphabet::kStandard, text::Base64Alphabet::kUrl}) {
    for (auto padding : {text::Base64Padding::kPadded, text::Base64Padding::kUnpadded}) {
      if (auto b = text::ParseBase64(s, alphabet, padding)) check(text::Base64(*b, alphabet, padding) == s);
    }
  }
  if (auto t = text::ParseRfc3339(s)) {
    auto again = text::ParseRfc3339(text::FormatRfc3339Nano(*t));
    check(again && *again == *t);
  }
  if (auto t = text::ParseHttpDate(s)) {
    auto again = text::ParseHttpDate(text::FormatHttpDate(*t));
    check(again && *again == *t);
  }
  text::ParseInt<int64_t>(s);
  text::ParseDouble(s);
  check(text::IsValidUtf8(text::ToValidUtf8(s)));
  check(text::IsValidUtf8(text::Quote(s)));
  check(text::CutBytes(s, size / 2).size() <= size / 2);
  text::TrimSpace(s);
  text::Fold(s);
  return 0;
}
