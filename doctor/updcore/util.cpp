// The sleep, the random delays and the hosts-file test.
#include "doctor/updcore/util.hpp"

#include <array>
#include <mutex>
#include <random>

#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "os/files/files.hpp"

namespace doctor::updcore {
namespace {

// Gives the updaters' loops a pause that a context can end and random delays, and tells whether a
// hosts file maps a name. The delays go from Jitter through randomUpTo to one generator shared
// behind a mutex. HostsHas reads the file in blocks, joins them into lines and hands each line to
// lineMaps, within the two size limits here.
constexpr size_t kHostsLimit = 32 * 1024 * 1024;
constexpr size_t kHostsLineLimit = 1024 * 1024;
constexpr std::string_view kFallbackSystemDir = "C:\\Windows\\System32";

// The lock goes out through the parameter so that the mutex stays held while the caller draws; the
// generator must not be used once that lock is released.
std::mt19937_64& generator(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  lock = std::unique_lock(mu);
  return gen;
}

// Whether one line of the hosts file maps the host: every field after the address, the comment dropped.
bool lineMaps(std::string_view line, std::string_view host) {
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  bool first = true;
  for (auto field : text::Fields(line)) {
    if (!first && text::EqualFold(field, host)) return true;
    first = false;
  }
  return false;
}

std::string systemDirOrFallback() {
  std::string dir = systemDirFromOS();
  return dir.empty() ? std::string(kFallbackSystemDir) : dir;
}

}  // namespace

bool SleepCtx(const base::Context& ctx, base::Duration d) {
  if (d <= base::Duration::zero()) return !ctx.Ended();
  return bool(ctx.Sleep(d));
}

int64_t randomUpTo(int64_t n) {
  if (n <= 0) return 0;
  std::unique_lock<std::mutex> lock;
  auto& gen = generator(lock);
  return std::uniform_int_distribution<int64_t>(0, n)(gen);
}

base::Duration Jitter(base::Duration lower, base::Duration upper) {
  if (lower >= upper) return lower;
  // The minus 1 turns randomUpTo's inclusive range into a half-open one: bounds of 10 and 15 ticks
  // draw 0 to 4, so 15 never comes out.
  return lower + base::Duration(randomUpTo((upper - lower).count() - 1));
}

std::string SystemDir() { return systemDirOrFallback(); }

std::string HostsFilePath() { return files::Join(files::Join(files::Join(SystemDir(), "drivers"), "etc"), "hosts"); }

bool HostsHas(const std::string& path, std::string_view host) {
  auto f = files::File::Open(path, {.access = files::Access::kRead});
  if (!f) return false;
  std::string line;
  std::array<char, 65536> buffer;
  size_t total = 0;
  while (total < kHostsLimit) {
    auto n = f->Read({buffer.data(), std::min(buffer.size(), kHostsLimit - total)});
    if (!n || *n == 0) break;
    total += *n;
    for (size_t i = 0; i < *n; ++i) {
      char c = buffer[i];
      if (c != '\n') {
        if (line.size() >= kHostsLineLimit) return false;
        line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (lineMaps(line, host)) return true;
      line.clear();
    }
  }
  // The last line may lack a line break, and a read that fails or reaches the limit can leave a
  // partial line; both are tested like the others.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return lineMaps(line, host);
}

}  // namespace doctor::updcore
