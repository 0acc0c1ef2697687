// The raw read of one value, which takes a few tries when the value grows between the calls.
#include "base/syserr.hpp"
#include "base/text/quote.hpp"
#include "os/registry/registry.hpp"

namespace registry {
namespace {

constexpr size_t kFirstBuffer = 512;
constexpr int kReads = 4;

}  // namespace

Result<Key::RawValue> ReadRaw(std::string_view name, const std::function<RawRead(std::string& buffer)>& read) {
  std::string buffer(kFirstBuffer, '\0');
  for (int i = 0; i < kReads; ++i) {
    RawRead r = read(buffer);
    bool tooSmall = r.code == base::win::kMoreData || (r.code == 0 && r.size > buffer.size());
    if (!tooSmall && r.code != 0)
      return base::Fail(base::SystemError("RegQueryValueExW", r.code).Wrap(std::string(name)));
    if (!tooSmall) {
      buffer.resize(r.size);
      return Key::RawValue{r.type, std::move(buffer)};
    }
    buffer.assign(r.size + 2, '\0');
  }
  return base::Fail("значение " + text::Quote(name) + " слишком длинное");
}

}  // namespace registry
