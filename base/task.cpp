// Guarded tasks on threads of their own, joined by their group.
#include "base/task.hpp"

#include <exception>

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

void Detach(std::string name, std::function<void()> fn) {
  // Never destroyed: the process ends without waiting for these tasks. They are threads of a group rather than
  // detached ones: detaching a thread that has already ended fails on Windows' thread library, and a failed detach
  // ends the process.
  static auto* const background = new TaskGroup;
  background->Go(std::move(name), std::move(fn));
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> fn) {
  joinEnded();
  auto task = std::make_shared<Task>();
  std::lock_guard lock(state_->mu);
  ++state_->running;
  // Started under the lock, so that the thread is stored before the task can mark itself ended and be joined.
  try {
    task->thread = std::thread([state = state_, task, name = std::move(name), fn = std::move(fn)] {
      RunGuarded(name, fn);
      std::lock_guard lock(state->mu);
      task->ended = true;
      if (--state->running == 0) state->cv.notify_all();
    });
  } catch (...) {
    --state_->running;
    throw;
  }
  state_->tasks.push_back(std::move(task));
}

void TaskGroup::joinEnded() {
  std::vector<std::shared_ptr<Task>> ended;
  {
    std::lock_guard lock(state_->mu);
    auto& tasks = state_->tasks;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if ((*it)->ended) {
        ended.push_back(std::move(*it));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Never the caller's own thread: a task is marked ended only as its last step, after its work.
  for (auto& t : ended) t->thread.join();
}

void TaskGroup::Wait() {
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }
  joinEnded();
}

bool TaskGroup::Wait(const Context& ctx) {
  auto sub = ctx.OnCancel([state = state_] {
    std::lock_guard inner(state->mu);
    state->cv.notify_all();
  });
  bool all;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0 || ctx.Ended(); });
    all = state_->running == 0;
  }
  joinEnded();
  return all;
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace base
