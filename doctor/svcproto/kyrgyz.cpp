// The marks of a server in Kyrgyzstan.
#include "doctor/svcproto/kyrgyz.hpp"

#include <array>
#include <string>

#include "base/text/unicode.hpp"

namespace doctor::svcproto {
namespace {

constexpr std::string_view kKyrgyzFlag = "\U0001F1F0\U0001F1EC";
constexpr std::array<std::string_view, 6> kKyrgyzMarks = {"кирги", "кыргыз", "kyrgyz", "kirgiz", "бишкек", "bishkek"};

}  // namespace

bool KyrgyzName(std::string_view name) {
  if (name.find(kKyrgyzFlag) != std::string_view::npos) return true;
  std::string lower = text::ToLower(name);
  for (std::string_view mark : kKyrgyzMarks)
    if (lower.find(mark) != std::string::npos) return true;
  return false;
}

bool KyrgyzProfile(const ProfileConfig& profile) {
  return text::EqualFold(profile.Country, "KG") || KyrgyzName(profile.Name);
}

}  // namespace doctor::svcproto
