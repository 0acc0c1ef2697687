// Desktop notifications of the status: once per subscription end (remembered across restarts in notices.json), and
// once per unresponsive server in ten minutes while the window is not being watched.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/tray/status.hpp"

namespace commands {

// The subscription ends whose grace and servers-off notices were shown, by their keys.
struct Seen {
  std::optional<int64_t> grace;
  std::optional<int64_t> ended;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// {"grace":K,"ended":null}: compact, members in this order, null for an absent key, no line end.
std::string EncodeSeen(const Seen& seen);

struct Notice {
  std::string title;
  std::string body;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// The Russian day word for a count.
std::string_view DayWord(int64_t days);

// The subscription notice for a status and what was shown before; none when nothing is to be shown. `next` is the
// record to store.
std::optional<Notice> SubscriptionNotice(const tray::StatusLite& s, int64_t now, const Seen& seen, Seen* next);

// The server notice's memory: which offer was last seen and whose notice was shown when.
class Offers {
 public:
  // The notice for a status, none when it is not to be shown. `watched`: the window is visible, not minimised and
  // focused.
  std::optional<Notice> Next(const tray::StatusLite& s, int64_t now, bool watched);

 private:
  std::mutex mu_;
  std::optional<std::string> current_;
  std::vector<std::pair<std::string, int64_t>> recent_;
};

// notices.json in the data folder: read (both absent when missing or malformed) and written.
Seen ReadSeen(const std::string& path);
base::Status WriteSeen(const std::string& path, const Seen& seen);

}  // namespace commands
