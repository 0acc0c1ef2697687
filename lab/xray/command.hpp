// The live commands `api ado|rmo|adrules -s ADDRESS [-t SECONDS] [-append]`: the client half, which reads its JSON
// from standard input, checks it as the core's loader does and calls the running core's API.
#pragma once

#include <string>
#include <vector>

namespace xray {

// `args` start with "api"; the exit code (0, or 1 on any failure, which is told on standard error).
int ApiCommand(const std::vector<std::string>& args);

}  // namespace xray
