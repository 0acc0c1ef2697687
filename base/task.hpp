// Task groups: named background tasks on threads of their own, each guarded so that a failure ends only that task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.hpp"

namespace base {

// Starts tasks on demand and waits for them. An exception that escapes a task is logged with the task's name, its
// text and the stack where it was caught; the group and the other tasks go on.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running: a group never outlives its tasks' references to it.
  ~TaskGroup();

  void Go(std::string name, std::function<void()> fn);
  // Waits until every task has ended.
  void Wait();
  // Waits until every task has ended or the context ends; true when they all ended.
  bool Wait(const Context& ctx);
  size_t Running() const;

 private:
  // Shared with the running tasks: a task still finishes its count after the group's owner saw the count reach zero
  // and destroyed the group, so the lock and the condition must outlive the group.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs fn with the same guard as a task, on the calling thread. False when it threw.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace base
