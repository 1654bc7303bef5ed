#pragma once
// BackgroundRefresh: a background task that wakes about every 15 minutes
// to run one sync and one refresh of the pending reminder notifications,
// keeping one request for the next wake-up scheduled. Each launch
// schedules the next one first, then runs on the pool: the sync (when one
// is configured; it gets the run's cancellation and at most 20 s), then
// the refresh. The task's expiry cancels the run: a refresh that has not
// started is skipped and the task reports failure. Every launch completes
// its task exactly once.
//
// The sync is an abstract call in the options, so this layer needs no
// sync client; without one sync counts as not configured and the refresh
// runs at once.
//
// Thread-safety: every member is safe from any thread. Destruction waits
// for runs in progress (cancelling them first).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/background_tasks.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/thread_pool.h"

namespace quelo {

struct BackgroundRefreshOptions {
  const Clock* clock = &Clock::System();
  // Runs one sync pass, blocking until it ends or the token is cancelled;
  // true when it succeeded. Absent: sync is not configured.
  std::function<bool(const CancellationToken&)> run_sync;
  // Brings the pending reminder notifications up to date.
  std::function<void()> refresh;
  std::chrono::microseconds sync_limit = std::chrono::seconds(20);
  std::chrono::microseconds next_run = std::chrono::seconds(900);
};

class BackgroundRefresh {
 public:
  using Options = BackgroundRefreshOptions;

  static constexpr std::string_view TaskIdentifier = "org.quelo.Quelo.refresh";
  static constexpr std::string_view StatusInitial = "not registered";
  static constexpr std::string_view StatusRegistered = "registered";
  static constexpr std::string_view StatusRefused = "refused";

  BackgroundRefresh(BackgroundTaskScheduler& tasks, Options options);
  ~BackgroundRefresh();
  BackgroundRefresh(const BackgroundRefresh&) = delete;
  BackgroundRefresh& operator=(const BackgroundRefresh&) = delete;

  void Register();
  std::string Status() const;
  // Asks for the next launch `next_run` from now.
  void Schedule();
  // The registered launch handler.
  void OnLaunch(const std::shared_ptr<BackgroundTask>& task);
  // Waits for the runs started so far (tests).
  void WaitForRuns();

 private:
  struct Run;
  void HandleTask(const std::shared_ptr<BackgroundTask>& task);
  void RunRefreshTask(const std::shared_ptr<Run>& run);

  BackgroundTaskScheduler& tasks_;
  Options options_;
  mutable std::mutex mu_;
  std::string status_{StatusInitial};
  CancellationSource stopping_;
  TaskGroup runs_;  // last: waits for the runs while the rest still lives
};

}  // namespace quelo
