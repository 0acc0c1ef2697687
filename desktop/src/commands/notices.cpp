// The two kinds of notice: what to show, and the records that keep them from repeating.
#include "desktop/src/commands/notices.hpp"

#include <cmath>

#include "base/json/parse.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"

namespace commands {

namespace {

std::string key(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "null"; }

// A key, absent (a missing member or null), or nothing at all when the member is of another kind.
std::optional<std::optional<int64_t>> readKey(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return std::optional<int64_t>();
  const json::Number* n = v->AsNumber();
  if (n == nullptr || !n->IsInteger()) return std::nullopt;
  auto i = n->Int64();
  if (!i) return std::nullopt;
  return std::optional<int64_t>(*i);
}

// The name without flags' letters and U+FE0F, white space collapsed. A name of flags alone leaves nothing, and the
// notice then names no server.
std::string offerName(std::string_view name) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (std::string_view s = name; !s.empty();) {
    auto r = text::DecodeRune(s);
    if (text::IsSpace(r.code)) {
      flush();
    } else if (!(r.code >= 0x1F1E6 && r.code <= 0x1F1FF) && r.code != 0xFE0F) {
      word += s.substr(0, r.size);
    }
    s.remove_prefix(r.size);
  }
  flush();
  return out;
}

}  // namespace

std::string_view DayWord(int64_t days) {
  int64_t hundred = days % 100;
  if (hundred >= 11 && hundred <= 19) return "дней";
  switch (days % 10) {
    case 1: return "день";
    case 2:
    case 3:
    case 4: return "дня";
    default: return "дней";
  }
}

std::string EncodeSeen(const Seen& seen) {
  return "{\"grace\":" + key(seen.grace) + ",\"ended\":" + key(seen.ended) + "}";
}

Seen ReadSeen(const std::string& path) {
  auto data = files::ReadFile(path, 1 << 16);
  if (!data) return {};
  auto value = json::Parse(*data);
  if (!value || !value->IsObject()) return {};
  // A member of another kind makes the file no such record: both keys are then absent, not just that one.
  auto grace = readKey(value->Find("grace")), ended = readKey(value->Find("ended"));
  if (!grace || !ended) return {};
  return {*grace, *ended};
}

base::Status WriteSeen(const std::string& path, const Seen& seen) {
  (void)files::CreateDirs(files::DirName(path));
  return files::WriteFile(path, EncodeSeen(seen));
}

std::optional<Notice> SubscriptionNotice(const tray::StatusLite& s, int64_t now, const Seen& seen, Seen* next) {
  if (!s.loggedIn || !s.expiry || s.expiry->graceWait) return std::nullopt;
  const tray::ExpiryLite& e = *s.expiry;
  int64_t k = e.endedAt > 0 ? e.endedAt : e.graceUntil;
  if (k <= 0) return std::nullopt;
  if (e.state == "ended") {
    if (seen.ended == k) return std::nullopt;
    *next = {k, k};
    return Notice{
        "Серверы Orvanta VPN отключены",
        "Подписка закончилась. Продлите её — приложение само получит новые серверы, входить заново не нужно."};
  }
  if (e.state != "grace" || seen.grace == k || seen.ended == k) return std::nullopt;
  *next = {k, seen.ended};
  if (e.trafficOut) {
    return Notice{"Льготный трафик Orvanta VPN закончился",
                  "Подписка закончилась, и трафик на льготные дни израсходован. Продлите её — серверы вернутся сами."};
  }
  const std::string title = "Подписка Orvanta VPN закончилась";
  int64_t days = 0;
  if (e.graceUntil > 0) {
    days = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(static_cast<double>(e.graceUntil - now) / 86400.0)));
  }
  if (days >= 1) {
    return Notice{title, "Ещё " + std::to_string(days) + " " + std::string(DayWord(days)) +
                             " работают два сервера с лимитом 1 ГБ. Продлите подписку, чтобы вернуть все серверы."};
  }
  return Notice{title, "Пока работают два сервера с лимитом 1 ГБ. Продлите подписку, чтобы вернуть все серверы."};
}

std::optional<Notice> Offers::Next(const tray::StatusLite& s, int64_t now, bool watched) {
  std::lock_guard lock(mu_);
  if (!s.autoOffer || !s.loggedIn) {
    current_.reset();
    return std::nullopt;
  }
  const std::string& id = s.autoOffer->profileId;
  if (current_ == id) return std::nullopt;
  current_ = id;
  if (watched) return std::nullopt;
  for (const auto& [seenId, at] : recent_) {
    if (seenId == id && now - at < 600) return std::nullopt;
  }
  std::erase_if(recent_, [&](const auto& r) { return r.first == id || now - r.second >= 600; });
  recent_.emplace_back(id, now);
  std::string name = offerName(s.autoOffer->profileName);
  const std::string tail = " не отвечает. Откройте Orvanta VPN: можно подождать или перейти на «Авто».";
  if (name.empty()) return Notice{"Сервер не отвечает", "Выбранный сервер" + tail};
  return Notice{"Сервер не отвечает", "Сервер «" + name + "»" + tail};
}

}  // namespace commands
