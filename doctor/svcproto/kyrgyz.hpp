// Servers in Kyrgyzstan, which the server tests leave out: the one rule that the doctor's checks and the service's
// own views of a subscription share.
#pragma once

#include <string_view>

#include "doctor/svcproto/svcproto.hpp"

namespace doctor::svcproto {

// The name holds the flag of Kyrgyzstan, or the country's or its capital's name in Russian or Latin letters.
bool KyrgyzName(std::string_view name);
// A profile that the server tests leave out: its country is "KG" in any letter case, or its name says so.
bool KyrgyzProfile(const ProfileConfig& profile);

}  // namespace doctor::svcproto
