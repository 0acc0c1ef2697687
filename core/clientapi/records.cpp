// Timestamps as the backend writes them, and the printed forms of the records, which never show a link.
#include <cmath>

#include "base/regex/regex.hpp"
#include "base/text/number.hpp"
#include "core/clientapi/clientapi.hpp"

namespace clientapi {
namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// The whole seconds after 1970 that the wall clock holds.
constexpr int64_t kClockSeconds = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count();

// The zone-less layouts, read as UTC, each with the RFC 3339 text it stands for.
struct Layout {
  regex::Pattern pattern;
  std::string (*asRfc3339)(std::string_view);
};

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> list = {
      {regex::Pattern("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,9})?(Z|z|[+-]\\d{2}:\\d{2})$"),
       [](std::string_view s) { return std::string(s); }},
      {regex::Pattern("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,6})?$"),
       [](std::string_view s) { return std::string(s) + "Z"; }},
      {regex::Pattern("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}$"),
       [](std::string_view s) {
         std::string t(s);
         t[10] = 'T';
         return t + "Z";
       }},
      {regex::Pattern("^\\d{4}-\\d{2}-\\d{2}$"), [](std::string_view s) { return std::string(s) + "T00:00:00Z"; }},
  };
  return list;
}

}  // namespace

Result<WallTime> FlexTime(const json::Value* v) {
  if (!v || v->IsNull()) return WallTime{};
  if (const auto* s = v->AsString()) {
    for (const auto& layout : layouts()) {
      if (!layout.pattern.FullMatch(*s)) continue;
      if (auto t = text::ParseRfc3339(layout.asRfc3339(*s))) return *t;
    }
    return WallTime{};
  }
  if (const auto* n = v->AsNumber()) {
    auto f = text::ParseDouble(n->text());
    if (!f || !std::isfinite(*f) || *f <= 0) return WallTime{};
    double secs = *f > 1e12 ? *f / 1000 : *f;
    // Beyond the clock's range it would wrap to another century: no time, as a text date the clock cannot hold.
    if (secs >= static_cast<double>(kClockSeconds)) return WallTime{};
    return WallTime{std::chrono::seconds(static_cast<int64_t>(secs))};
  }
  return WallTime{};
}

std::string Account::Text() const {
  std::string state = State.empty() ? "?" : State;
  if (GraceTraffic) {
    state += " (трафик " + std::to_string(GraceTraffic->UsedBytes / 1048576) + "/" +
             std::to_string(GraceTraffic->TotalBytes / 1048576) + " МБ)";
  }
  std::string devices = DevicesUnlimited ? "без лимита"
                        : DevicesKnown   ? std::to_string(DevicesUsed) + "/" + std::to_string(DevicesLimit)
                                         : "?/" + std::to_string(DevicesLimit);
  std::string mobile = "нет";
  if (Mobile) {
    char gb[64];
    std::snprintf(gb, sizeof(gb), "%.1f/%.1f", Mobile->GBLeft, Mobile->GBTotal);
    mobile = "активен " + flag(Mobile->Active) + ", ГБ " + gb + ", ссылка " + flag(!Mobile->SubURL.empty());
  }
  return "аккаунт: дней " + std::to_string(DaysLeft) + ", действует " + flag(Active) + ", состояние " + state +
         ", пробный " + flag(Trial) + ", устройств " + devices + ", ссылка подписки " + flag(!SubURL.empty()) +
         ", мобильный: " + mobile + ", вход на сайте: " + (WebCabinet ? flag(WebCabinet->Linked) : "?");
}

std::string RenewLink::Text() const { return "ссылка продления на " + std::to_string(ExpiresIn) + " с"; }

}  // namespace clientapi
