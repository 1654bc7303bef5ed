/*
 * Takes posted tasks in arrival order on threads started on demand up to a cap, and lets a group
 * of tasks be awaited together. Workers log a task's exception and carry on. TaskGroup wraps each
 * task to keep a pending count, which Wait watches.
 */
#include "util/thread_pool.h"

#include <exception>
#include <string>

#include "util/app_log.h"

namespace quelo {

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() { Shutdown(); }

ThreadPool& ThreadPool::Shared() {
  static ThreadPool pool(64);
  return pool;
}

bool ThreadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A woken thread stays idle until it dequeues, so idle threads are weighed against the whole
    // queue: one idle and two queued starts another.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { Worker(); });
      ++idle_;  // the new thread counts as idle until it takes a task
    }
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moved out so the joins run without the lock, which workers need to drain the queue.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task shutting down its own pool: cannot join itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void ThreadPool::Worker() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      AppLog::Write("Background task failed: {}", e.what());
    } catch (...) {
      AppLog::Write("Background task failed: unknown error");
    }
    lock.lock();
    ++idle_;
  }
}

bool TaskGroup::Post(std::function<void()> task) {
  {
    // Counted before posting, as the task may finish before Post returns.
    std::lock_guard lock(mu_);
    ++pending_;
  }
  const bool posted = pool_.Post([this, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::lock_guard lock(mu_);
      if (--pending_ == 0) cv_.notify_all();
      throw;
    }
    std::lock_guard lock(mu_);
    // Notifying under the lock keeps Wait from returning while notify_all still uses the group.
    if (--pending_ == 0) cv_.notify_all();
  });
  // A refused task never runs, so its count is taken back here.
  if (!posted) {
    std::lock_guard lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
  }
  return posted;
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

std::size_t TaskGroup::Pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace quelo
