// What the long network test changes in an analysis after the sort: its long measurements can refute a finding of
// the short probes, or show that the mobile-internet profile the findings advise carries no data from here either.
#include <algorithm>

#include "config/product.hpp"
#include "doctor/analyze/analysis.hpp"

namespace doctor::analyze {
namespace {

constexpr std::string_view kOrMobile = " или «Мобильный интернет»";

void eraseAll(std::string& text, std::string_view phrase) {
  for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at))
    text.erase(at, phrase.size());
}

}  // namespace

void analysis::drop(std::string_view id) {
  std::erase_if(findings, [&](const finding& x) { return x.f.id == id; });
}

void analysis::dropMobileAdvice() {
  const std::string support = product::Get().supportHandle;
  const std::string noneWorks =
      "Из вашей сети не работает ни один наш сервер — попробуйте другую сеть и напишите в поддержку.";
  for (finding& x : findings) {
    if (x.f.id == "net.allcut") {
      if (x.f.severity == "info") {
        x.f.detail =
            "VPN сейчас подключён и возит данные — так и оставьте. Если отключитесь и не сможете "
            "подключиться — попробуйте другую сеть.";
      } else if (x.f.title == "Из вашей сети режут все наши серверы") {
        x.f.detail =
            "Не работает ни один сервер, даже «Мобильный интернет». Попробуйте другую сеть (например, интернет с "
            "телефона) и напишите в поддержку " +
            support + ".";
        x.summary = noneWorks;
      }
      // The other title already says that the mobile-internet profile does not answer.
      continue;
    }
    if (x.f.id == "net.restricted") {
      if (x.f.severity == "info") {
        x.f.detail =
            "Напрямую открываются только российские сайты, но VPN сейчас подключён и возит данные — так и "
            "оставьте. Если отключитесь, попробуйте другую сеть.";
      } else {
        x.f.detail =
            "Российские сайты открываются, а зарубежные и наши серверы — нет. «Мобильный интернет» тоже не "
            "отвечает — попробуйте другую сеть.";
        x.summary = "Мобильная сеть пропускает только российские сайты — попробуйте другую сеть.";
      }
      continue;
    }
    eraseAll(x.f.detail, kOrMobile);
    eraseAll(x.summary, kOrMobile);
  }
}

}  // namespace doctor::analyze
