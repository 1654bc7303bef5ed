#pragma once
// ThreadPool: the one shared pool that "on the pool" work posts to. It
// grows on demand (blocking work such as a connection or an HTTP call
// should not starve other tasks) up to a fixed bound, and joins all its
// threads when destroyed. A task that throws is logged and dropped.
//
// TaskGroup tracks the tasks one component posted, so the component can
// wait for them before it is destroyed. Declare it as the last member: it
// is destroyed first and waits while the other members are still alive.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quelo {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t max_threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool.
  static ThreadPool& Shared();

  // Queues the task; returns false when the pool is shutting down.
  bool Post(std::function<void()> task);
  // Stops taking tasks, lets queued and running tasks finish, joins.
  void Shutdown();

 private:
  void Worker();

  const std::size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool = ThreadPool::Shared()) : pool_(pool) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Posts the task to the pool; false when the pool refused it.
  bool Post(std::function<void()> task);
  // Blocks until every task posted through this group has finished.
  void Wait();
  std::size_t Pending() const;

 private:
  ThreadPool& pool_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

}  // namespace quelo
