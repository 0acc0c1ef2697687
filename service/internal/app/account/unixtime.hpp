// Times as the records and files of the account side carry them: Unix seconds, 0 standing for no time.
#pragma once

#include <chrono>
#include <cstdint>

namespace app {

inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace app
