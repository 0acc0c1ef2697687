// The command line: `run [-test] -c FILE|stdin:`, `version`, and the exit codes the service reads.
#pragma once

#include <string>
#include <vector>

namespace xray {

inline constexpr int kExitOk = 0;
inline constexpr int kExitApiFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConfig = 23;
inline constexpr int kExitStartFailed = -1;  // 0xFFFFFFFF on Windows, 255 natively

// Runs the command; the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace xray
