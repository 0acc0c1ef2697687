// Stamps, levels and where each kind of line goes.
#include "lab/xray/output.hpp"

#include <chrono>
#include <ctime>

namespace xray {
namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug: return "Debug";
    case Level::kInfo: return "Info";
    case Level::kWarning: return "Warning";
    case Level::kError: return "Error";
    case Level::kNone: break;
  }
  return "";
}

// "2026/12/26 17:49:41.597049", local time as the core writes it. Called under the output's lock.
std::string stamp() {
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm = *std::localtime(&seconds);  // callers hold the output's lock, which std::localtime's buffer needs
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d.%06d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
  return text;
}

}  // namespace

Level ParseLevel(std::string_view written) {
  if (written == "debug") return Level::kDebug;
  if (written == "info") return Level::kInfo;
  if (written == "error") return Level::kError;
  if (written == "none") return Level::kNone;
  return Level::kWarning;  // also for levels the core does not know, which it accepts silently
}

std::string Banner() {
  return "Xray " + std::string(kVersion) +
         " (Xray, Penetrates Everything.) Custom (go1.26.10 windows/amd64)\nA unified platform for anti-censorship.\n";
}

Output::~Output() {
  if (error_) std::fclose(error_);
  if (access_) std::fclose(access_);
}

void Output::Configure(const Log& log) {
  std::lock_guard lock(mu_);
  level_ = ParseLevel(log.level);
  accessOff_ = log.access == "none";
  if (!log.access.empty() && !accessOff_) access_ = std::fopen(log.access.c_str(), "ab");
  if (!log.error.empty()) error_ = std::fopen(log.error.c_str(), "ab");
}

void Output::Plain(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string text(line);
  text += '\n';
  write(stdout, text);
}

void Output::Always(Level level, std::string_view text) {
  std::lock_guard lock(mu_);
  write(stdout, stamp() + " [" + levelName(level) + "] " + std::string(text) + "\r\n");
}

void Output::Logf(Level level, std::string_view text) {
  std::lock_guard lock(mu_);
  if (level < level_ || level_ == Level::kNone) return;
  write(error_ ? error_ : stdout, stamp() + " [" + levelName(level) + "] " + std::string(text) + "\r\n");
}

void Output::Access(std::string_view text) {
  std::lock_guard lock(mu_);
  if (accessOff_) return;
  write(access_ ? access_ : stdout, stamp() + " " + std::string(text) + "\r\n");
}

void Output::ProgramAccess(std::string_view text) {
  std::lock_guard lock(mu_);
  if (accessOff_) return;
  const std::string line = stamp() + " " + std::string(text) + "\r\n";
  for (size_t i = 0; i <= crowd_; ++i) write(access_ ? access_ : stdout, line);
}

void Output::SetCrowd(size_t more) {
  std::lock_guard lock(mu_);
  crowd_ = more;
}

void Output::write(std::FILE* to, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace xray
