// The tray's look: the rule table, the cleaned server name and the icon variants.
#include "desktop/src/tray/look.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "base/text/unicode.hpp"

namespace tray {

namespace {

constexpr std::string_view kMobile = "Мобильный интернет";
constexpr std::array<std::string_view, 8> kBypassPrefixes = {"обход", "глушил", "блокиров", "цензур",
                                                             "тспу",  "dpi",    "bypass",   "censor"};

bool pictograph(char32_t c) {
  return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x1F1E6 && c <= 0x1F1FF) ||
         c == 0x200D || c == 0xFE0F || c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::vector<char32_t> runes(std::string_view s) {
  std::vector<char32_t> out;
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    out.push_back(r.code);
    s.remove_prefix(r.size);
  }
  return out;
}

std::string utf8(const std::vector<char32_t>& rs, size_t from = 0, size_t to = SIZE_MAX) {
  std::string out;
  for (size_t i = from; i < rs.size() && i < to; ++i) text::AppendRune(out, rs[i]);
  return out;
}

// Pictographs become spaces, then white space collapses to single spaces between pieces.
std::vector<char32_t> collapse(std::string_view name) {
  std::vector<char32_t> out;
  bool gap = false;
  for (char32_t c : runes(name)) {
    if (pictograph(c) || text::IsSpace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

struct Run {
  bool letters;
  std::string text;
};

std::vector<Run> splitRuns(const std::vector<char32_t>& rs) {
  std::vector<Run> out;
  for (size_t i = 0; i < rs.size();) {
    bool letters = text::IsLetter(rs[i]);
    size_t j = i;
    while (j < rs.size() && text::IsLetter(rs[j]) == letters) ++j;
    out.push_back({letters, utf8(rs, i, j)});
    i = j;
  }
  return out;
}

bool bypassWord(std::string_view lower) {
  for (auto p : kBypassPrefixes) {
    if (lower.starts_with(p)) return true;
  }
  return false;
}

std::string replaceBypassWords(const std::vector<Run>& runs) {
  std::vector<std::string> words;
  for (const auto& r : runs) {
    if (r.letters) words.push_back(text::ToLower(r.text));
  }
  std::string out, cur;
  bool replacedBefore = false, pairOpen = false;
  size_t k = 0;
  for (const auto& r : runs) {
    if (!r.letters) {
      cur += r.text;
      continue;
    }
    if (pairOpen) {
      // The second word of "белые списки" goes with the first.
      cur.clear();
      pairOpen = false;
      ++k;
      continue;
    }
    pairOpen = words[k].starts_with("бел") && k + 1 < words.size() && words[k + 1].starts_with("спис");
    bool replace = bypassWord(words[k]) || pairOpen;
    if (!replace) {
      out += cur + r.text;
      replacedBefore = false;
    } else if (!(replacedBefore && text::TrimSpace(cur).empty())) {
      out += cur + std::string(kMobile);
      replacedBefore = true;
    }
    cur.clear();
    ++k;
  }
  return out + cur;
}

std::string collapseDoubles(std::string s) {
  const std::string twice = std::string(kMobile) + " " + std::string(kMobile);
  for (size_t at; (at = s.find(twice)) != std::string::npos;) s.replace(at, twice.size(), kMobile);
  return s;
}

uint8_t grey(uint8_t r, uint8_t g, uint8_t b) {
  uint64_t luma = (30u * r + 59u * g + 11u * b) / 100u;
  return static_cast<uint8_t>(((luma * 2631760u) >> 23) + 95u);
}

void paintDot(shell::Rgba& img, std::array<uint8_t, 3> colour) {
  if (img.width == 0 || img.height == 0) return;
  float r = 0.22f * static_cast<float>(std::min(img.width, img.height));
  float cx = static_cast<float>(img.width) - r - 0.5f;
  float cy = static_cast<float>(img.height) - r - 0.5f;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      if (std::sqrt(dx * dx + dy * dy) > r) continue;
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
      p[0] = colour[0], p[1] = colour[1], p[2] = colour[2], p[3] = 255;
    }
  }
}

}  // namespace

std::string TooltipText(std::string_view word, std::string_view name) {
  std::string out = "Orvanta VPN — " + std::string(word);
  if (!name.empty()) out += ": " + std::string(name);
  return out;
}

std::string DisplayName(std::string_view profileName) {
  std::string replaced = collapseDoubles(replaceBypassWords(splitRuns(collapse(profileName))));
  return utf8(runes(replaced), 0, 60);
}

Look SelectLook(const std::optional<StatusLite>& status) {
  if (!status) return {"Orvanta VPN — служба не отвечает", "Служба не отвечает", false, Variant::kOrangeDot};
  const StatusLite& s = *status;
  if (!s.loggedIn) return {"Orvanta VPN — войдите в аккаунт", "Войти…", true, Variant::kGrey};
  bool on = SessionOn(s);
  constexpr std::string_view kRenew = "Подписка закончилась · Продлить";
  if (SubscriptionEnded(s) && !on && s.state != "disconnecting") {
    return {TooltipText(kRenew, ""), std::string(kRenew), true, Variant::kRedDot};
  }
  if (GraceWait(s) && !on && s.state != "disconnecting") {
    return {"Orvanta VPN — подписка закончилась, подключаем льготные серверы", std::string(kRenew), true,
            Variant::kGrey};
  }
  std::string name = DisplayName(s.profileName);
  if (s.state == "error") {
    return {"Orvanta VPN — не подключилось", on ? "Отключить" : "Подключиться", true, Variant::kRedDot};
  }
  if (s.state == "connecting") {
    return {TooltipText("подключаемся", name), "Отменить подключение", true, Variant::kFaded};
  }
  if (s.state == "connected") return {TooltipText("подключено", name), "Отключить", true, Variant::kConnected};
  if (s.state == "reconnecting") {
    return {TooltipText(s.restartFor.empty() ? "восстанавливаем связь" : "переподключаемся", name), "Отключить", true,
            Variant::kFaded};
  }
  if (s.state == "disconnecting") return {"Orvanta VPN — отключаемся", "Отключаемся…", false, Variant::kFaded};
  return {"Orvanta VPN — отключено", "Подключиться", true, Variant::kGrey};
}

shell::Rgba IconVariant(const shell::Rgba& base, int variant) {
  shell::Rgba img = base;
  if (variant == 0) return img;
  bool greyed = variant == 2 || variant == 3 || variant == 4;
  for (size_t i = 0; i + 3 < img.pixels.size(); i += 4) {
    uint8_t* p = &img.pixels[i];
    if (greyed) {
      p[0] = p[1] = p[2] = grey(p[0], p[1], p[2]);
    } else {
      p[3] = static_cast<uint8_t>((static_cast<uint32_t>(p[3]) * 314580u) >> 19);
    }
  }
  if (variant == 3) paintDot(img, {255, 77, 77});
  if (variant == 4) paintDot(img, {255, 154, 77});
  return img;
}

}  // namespace tray
