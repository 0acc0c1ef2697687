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
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  std::thread([state = state_, name = std::move(name), fn = std::move(fn)] {
    RunGuarded(name, fn);
    std::lock_guard lock(state->mu);
    if (--state->running == 0) state->cv.notify_all();
  }).detach();
}

void TaskGroup::Wait() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0; });
}

bool TaskGroup::Wait(const Context& ctx) {
  auto sub = ctx.OnCancel([state = state_] {
    std::lock_guard inner(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->running == 0 || ctx.Ended(); });
  return state_->running == 0;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace base
