// TaskGroup runs background tasks on threads of their own and waits for
// them: the file manager's keepalive and closing tasks, and the transfer
// tasks that the queue counts. Owner: the group owns every thread it starts;
// finished threads are joined when the next task starts, the rest by Wait
// or the destructor. A task must not Wait on its own group.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"

namespace files {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::function<void()> fn) {
    auto task = std::make_shared<Task>();
    std::list<std::shared_ptr<Task>> finished;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if ((*it)->done.load()) {
          finished.push_back(std::move(*it));
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
      tasks.push_back(task);
      task->thread = std::thread([task, fn = std::move(fn)] {
        platform::NameThisThread("files-task");
        fn();
        task->done.store(true);
      });
    }
    for (auto& t : finished) t->thread.join();
  }

  // Returns once every task started before or during the wait has ended.
  void Wait() {
    for (;;) {
      std::list<std::shared_ptr<Task>> taken;
      {
        std::lock_guard<std::mutex> g(mu);
        if (tasks.empty()) return;
        taken.swap(tasks);
      }
      for (auto& t : taken) {
        if (t->thread.joinable()) t->thread.join();
      }
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  std::list<std::shared_ptr<Task>> tasks;
};

}  // namespace files
