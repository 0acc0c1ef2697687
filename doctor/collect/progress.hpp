// The named steps of one run, and the helpers every run shares: report ids, the section guard.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "doctor/collect/options.hpp"
#include "doctor/collect/snapshot.hpp"

namespace doctor::collect {

// The fixed step titles, in table order. The group titles arrive in the order in which the groups finish.
inline constexpr std::string_view kStepAdapters = "Адаптеры и маршруты";
inline constexpr std::string_view kStepProxyDns = "Прокси и DNS";
inline constexpr std::string_view kStepFilters = "Фильтры и брандмауэр";
inline constexpr std::string_view kStepSystem = "Система и программы";
inline constexpr std::string_view kStepInternet = "Связь с интернетом";
inline constexpr std::string_view kStepOwnServers = "Наши серверы";
inline constexpr std::string_view kStepTunnel = "Туннель";
inline constexpr std::string_view kStepServers = "Каждый сервер";
inline constexpr std::string_view kStepDone = "Итог";
inline constexpr int kFixedSteps = 9;

// Counts distinct titles. The callback runs under the lock, so it sees done grow by one each call; it must not call
// back into the progress.
class Progress {
 public:
  explicit Progress(ProgressFn fn, int extra = 0) : fn_(std::move(fn)), extra_(extra) {}

  void step(std::string_view title);
  // (done, total)
  std::pair<int, int> count() const;

 private:
  mutable std::mutex mu_;
  ProgressFn fn_;
  int done_ = 0;
  int extra_ = 0;  // the long test's sections
  std::set<std::string, std::less<>> seen_;
};

// "dr-YYYYMMDD-HHMMSS-xxxx": the time in UTC and 2 random bytes.
std::string newReportID(std::chrono::system_clock::time_point t);

// The text of every fault caught inside a collection section, whatever the fault.
inline constexpr std::string_view kPanicText = "внутренняя ошибка сборщика";

// Runs the action; a fault that escapes it is recorded under the section's name and the call returns normally.
void sectionSafe(Snapshot& s, std::string_view section, const std::function<void()>& action);

}  // namespace doctor::collect
