// Task groups: named background tasks on threads of their own, each guarded so that a failure ends only that task.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace base {

// Starts tasks on demand and waits for them. An exception that escapes a task is logged with the task's name, its
// text and the stack where it was caught; the group and the other tasks go on.
//
// Every task's thread is joined, never detached: the group joins a finished task's thread at its next Go or wait, and
// all of them before it goes. (The MinGW thread library can hand a new thread the start record of one that was
// detached as it ended, so that a task runs twice or with no task at all.)
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for the tasks still running: a group never outlives its tasks' references to it.
  ~TaskGroup();

  // May be called from any thread, also from a task of the same group.
  void Go(std::string name, std::function<void()> fn);
  // Waits until every task has ended.
  void Wait();
  // Waits until every task has ended or the context ends; true when they all ended.
  bool Wait(const Context& ctx);
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool ended = false;  // set under the state's lock as the task's last step
  };
  // Shared with the running tasks: a task still finishes its count after the group's owner saw the count reach zero,
  // so the lock and the condition outlive the group until that task has left them.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    std::vector<std::shared_ptr<Task>> tasks;  // started and not yet joined
  };

  // Joins the threads of the tasks that have ended, outside the lock.
  void joinEnded();

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs fn as a task that nobody waits for, with the guard of a task: the process may end while it runs. Its thread is
// joined once it has ended, like a group's. For work that may outlive its caller, such as a blocking system call
// whose caller gave up.
void Detach(std::string name, std::function<void()> fn);

// Runs fn with the same guard as a task, on the calling thread. False when it threw.
bool RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace base
