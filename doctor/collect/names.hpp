// The names of servers and profiles as users see them.
#pragma once

#include <string>
#include <string_view>

namespace doctor::collect {

// The plain name (emoji, white space and control characters removed, a run of them between kept characters one
// space), with the censorship-bypass wording of server names turned into "Мобильный интернет", "|" separators into
// " · ", and the separators trimmed from both ends. The same input always gives the same output, so names from
// different probes can be matched.
std::string displayName(std::string_view name);

}  // namespace doctor::collect
