// Fuzzing the JSON reader and writer: no input may crash, hang or break the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"

namespace {

struct Item {
  std::string id;
  int64_t n = 0;
  std::optional<bool> ok;
  std::vector<Item> children;
  std::map<std::string, json::Number> counts;
  json::Raw raw;
  json::Ordered<json::Raw> extra;
  static constexpr auto kJson =
      json::Record(json::Member("id", &Item::id), json::Optional("n", &Item::n), json::Member("ok", &Item::ok),
                   json::Optional("children", &Item::children), json::Optional("counts", &Item::counts),
                   json::Optional("raw", &Item::raw), json::Unknown(&Item::extra));
};

void check(bool cond) {
  if (!cond) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Whatever parses writes out as JSON that parses back to the same tree, in every layout.
  json::Partial partial = json::ParsePartial(text);
  json::Write(partial.value);
  if (partial.status) {
    for (const json::EncodeOptions& options :
         {json::kCompact, json::kCoreConfig, json::EncodeOptions{.escape_html = true}}) {
      std::string written = json::Write(partial.value, options);
      auto again = json::Parse(written);
      check(again.has_value());
      if (!options.sort_members) check(*again == partial.value);
      check(json::Write(*again, options) == written);
    }
  }

  // A record read from anything either fails cleanly or writes out as something it reads back.
  if (auto item = json::Decode<Item>(text)) {
    std::string written = json::Encode(*item);
    auto again = json::Decode<Item>(written);
    check(again.has_value());
    check(json::Encode(*again) == written);
  }
  return 0;
}
