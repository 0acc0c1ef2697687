// Guarded tasks on threads of their own.
#include "base/task.hpp"

#include <exception>
#include <thread>

#include "base/log.hpp"
#include "base/stack.hpp"

namespace base {

bool RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    LogError("сбой задачи", {{"task", name}, {"err", e.what()}, {"stack", CurrentStack()}});
  } catch (...) {
    LogError("сбой задачи", {{"task", name}, {"err", "неизвестное исключение"}, {"stack", CurrentStack()}});
  }
  return false;
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, name = std::move(name), fn = std::move(fn)] {
    RunGuarded(name, fn);
    done();
  }).detach();
}

void TaskGroup::done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

bool TaskGroup::Wait(const Context& ctx) {
  auto sub = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0 || ctx.Ended(); });
  return running_ == 0;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace base
