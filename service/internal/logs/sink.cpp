// Cutting the log stream into cleaned lines.
#include "service/internal/logs/sink.hpp"

#include "service/internal/logs/mask.hpp"

namespace logs {
namespace {

constexpr size_t kPartialMax = 8192;

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

Sink::Sink(Ring* ring, Rotator* file, CopyWriter* copy) : ring_(ring), file_(file), copy_(copy) {}

void Sink::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  size_t start = 0;
  // The views point into buf_, so the consumed part is erased once after the loop, not line by
  // line.
  for (size_t lf; (lf = buf_.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string_view line(buf_.data() + start, lf - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emitLocked(line);
  }
  buf_.erase(0, start);
  if (buf_.size() > kPartialMax) {
    // The text is moved out and buf_ cleared explicitly, since a moved-from string has no
    // guaranteed content.
    std::string rest = std::move(buf_);
    buf_.clear();
    emitLocked(rest);
  }
}

void Sink::Flush() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) return;
  std::string rest = std::move(buf_);
  buf_.clear();
  emitLocked(rest);
}

void Sink::SetOnLine(std::function<void(const std::string&)> onLine) {
  std::lock_guard lock(mu_);
  onLine_ = std::move(onLine);
}

// The caller holds mu_, which keeps the receivers' lines in the same order.
void Sink::emitLocked(std::string_view raw) {
  std::string line = Clean(raw);
  // Tested after cleaning; a blank line reaches no receiver.
  if (blank(line)) return;
  if (ring_ != nullptr) ring_->Add(line);
  // The file and the copy need the line feed; the ring and the callback get the bare line.
  std::string withEnd = line + "\n";
  if (file_ != nullptr) static_cast<void>(file_->Write(withEnd));
  if (copy_ != nullptr) copy_->Write(withEnd);
  if (onLine_) onLine_(line);
}

}  // namespace logs
