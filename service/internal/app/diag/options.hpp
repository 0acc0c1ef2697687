// What the service hands the doctor of its own state: the subscription's servers with their proxy-core
// configurations, and the mark of a server in Kyrgyzstan, which the doctor's server tests leave out.
#pragma once

#include <string_view>
#include <vector>

#include "doctor/svcproto/svcproto.hpp"
#include "service/internal/app/account/cache.hpp"

namespace app {

// The name holds the flag of Kyrgyzstan, or the country's or its capital's name in Russian or Latin letters.
bool doctorKyrgyzName(std::string_view name);
// A server in Kyrgyzstan: its country "KG" (any case), or, without a country, a name that says so.
bool doctorKyrgyzProfile(const CachedProfile& profile);

// A link's host name without port, in lower case; empty when the link does not parse.
std::string subHost(std::string_view link);

// One entry for each profile with a configuration; a profile without a country gets "KG" when its name says so.
std::vector<doctor::svcproto::ProfileConfig> doctorProfiles(const std::vector<CachedProfile>& profiles);

}  // namespace app
