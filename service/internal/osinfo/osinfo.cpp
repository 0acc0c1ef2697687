// Device name, model and user agent, from the system facts of the target's own file.
#include "service/internal/osinfo/osinfo.hpp"

#include <array>
#include <utility>

#include "base/text/unicode.hpp"

namespace osinfo {
namespace {

constexpr size_t kMaxNameRunes = 64;

// Lower-case Cyrillic letters and their Latin spelling in the model text; ъ and ь are dropped.
constexpr std::array<std::pair<char32_t, std::string_view>, 33> kTranslit{{
    {U'а', "a"},  {U'б', "b"}, {U'в', "v"},  {U'г', "g"},  {U'д', "d"},  {U'е', "e"},   {U'ё', "yo"},
    {U'ж', "zh"}, {U'з', "z"}, {U'и', "i"},  {U'й', "y"},  {U'к', "k"},  {U'л', "l"},   {U'м', "m"},
    {U'н', "n"},  {U'о', "o"}, {U'п', "p"},  {U'р', "r"},  {U'с', "s"},  {U'т', "t"},   {U'у', "u"},
    {U'ф', "f"},  {U'х', "h"}, {U'ц', "ts"}, {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},
    {U'ы', "y"},  {U'ь', ""},  {U'э', "e"},  {U'ю', "yu"}, {U'я', "ya"},
}};

const std::string_view* translit(char32_t lower) {
  for (const auto& [letter, latin] : kTranslit) {
    if (letter == lower) return &latin;
  }
  return nullptr;
}

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string UserAgent(std::string_view version) {
  std::string system = "Windows";
  if (auto v = OsVersion(); !v.empty()) system += " " + v;
  return "OrvantaVPN/" + std::string(version) + " (" + system + ")";
}

std::string DeviceName() { return CleanDeviceName(sys::HostName()); }
std::string DeviceModel() { return DeviceModelOf(DeviceName()); }
std::string OsVersion() { return sys::Version(); }

std::string CleanDeviceName(std::string_view name) {
  std::string kept = text::DropRunes(name, text::IsControl);
  auto trimmed = text::TrimSpace(kept);
  if (text::RuneCount(trimmed) > kMaxNameRunes) trimmed = text::TrimRightSpace(text::CutRunes(trimmed, kMaxNameRunes));
  return std::string(trimmed);
}

std::string DeviceModelOf(std::string_view name) {
  std::string model;
  for (size_t i = 0; i < name.size();) {
    auto r = text::DecodeRune(name.substr(i));
    i += r.size;
    if (r.code >= 0x20 && r.code <= 0x7E) {
      model += static_cast<char>(r.code);
      continue;
    }
    std::string lower = text::ToLower(name.substr(i - r.size, r.size));
    const auto* latin = translit(text::DecodeRune(lower).code);
    if (!latin) continue;
    if (lower == name.substr(i - r.size, r.size)) {
      model += *latin;
    } else {
      for (char c : *latin) model += static_cast<char>(c - 'a' + 'A');
    }
  }
  auto trimmed = std::string(text::TrimSpace(model));
  for (char c : trimmed) {
    if (isAsciiAlnum(c)) return trimmed;
  }
  return "PC";
}

}  // namespace osinfo
