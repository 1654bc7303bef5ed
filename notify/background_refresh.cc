/*
 * Runs a sync and then a reminder refresh each time the platform launches the registered task. A
 * launch passes from OnLaunch to HandleTask, which asks for the next wake-up and posts the work to
 * the task group, and RunRefreshTask reports the result to the task. Cancellation comes from two
 * sides, the task's expiry and the destructor, and both reach the run through its own source.
 */
#include "notify/background_refresh.h"

#include <exception>

#include "services/app_services.h"

namespace quelo {

// One launch: the task and the cancellation its expiry fires. Shared by
// the run and the expiration handler, so a late expiry finds it alive.
struct BackgroundRefresh::Run {
  std::shared_ptr<BackgroundTask> task;
  CancellationSource cancel;
};

BackgroundRefresh::BackgroundRefresh(BackgroundTaskScheduler& tasks, Options options)
    : tasks_(tasks), options_(std::move(options)), stopping_() {}

BackgroundRefresh::~BackgroundRefresh() {
  // Cancelled before the wait, so that a sync which heeds its token ends early instead of using up
  // its time limit.
  stopping_.Cancel();
  runs_.Wait();
}

void BackgroundRefresh::Register() {
  std::string status;
  // A refusal and an exception both end up as status text and a log line, so registration trouble
  // does not stop start-up. The mutex is held just for storing the text.
  try {
    const bool accepted = tasks_.Register(std::string(TaskIdentifier),
                                          [this](std::shared_ptr<BackgroundTask> task) { OnLaunch(task); });
    status = std::string(accepted ? StatusRegistered : StatusRefused);
    AppServices::Log("Background refresh: {}", status);
  } catch (const std::exception& failure) {
    status = std::string("registration failed: ") + failure.what();
    AppServices::Log("Background refresh registration failed: {}", failure.what());
  }
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

std::string BackgroundRefresh::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void BackgroundRefresh::Schedule() {
  try {
    // This is the earliest time, not an exact one: with the default of 900 seconds, a request made
    // at 12:00 asks for 12:15 or later.
    BackgroundTaskRequest request{std::string(TaskIdentifier), options_.clock->Now() + options_.next_run};
    std::string error;
    if (tasks_.Submit(request, &error)) {
      AppServices::Log("Background refresh scheduled for {}", request.EarliestBegin.ToText());
    } else {
      AppServices::Log("Background refresh not scheduled: {}", error);
    }
  } catch (const std::exception& failure) {
    AppServices::Log("Background refresh scheduling failed: {}", failure.what());
  }
}

void BackgroundRefresh::OnLaunch(const std::shared_ptr<BackgroundTask>& task) {
  if (!task) return;
  // A task with another identifier is still completed, as failed, so that it is not left open.
  if (task->Identifier() != TaskIdentifier) {
    task->SetTaskCompleted(false);
    return;
  }
  HandleTask(task);
}

void BackgroundRefresh::HandleTask(const std::shared_ptr<BackgroundTask>& task) {
  AppServices::Log("Background refresh launched.");
  Schedule();  // the next wake-up is asked for before any work
  // The run's source is built on the token of `stopping_`, so the destructor's cancel reaches the
  // run as well as the task's own expiry.
  auto run = std::make_shared<Run>(Run{task, CancellationSource(stopping_.Token())});
  // The run holds the task, so the task's handler holds the run weakly
  // (a strong reference both ways would never be freed).
  task->SetExpirationHandler([weak = std::weak_ptr<Run>(run)] {
    AppServices::Log("Background refresh expired.");
    if (const auto live = weak.lock()) live->cancel.Cancel();
  });
  // When the group does not take the run, RunRefreshTask will not be called, so the task is
  // completed here.
  if (!runs_.Post([this, run] { RunRefreshTask(run); })) {
    task->SetTaskCompleted(false);
  }
}

void BackgroundRefresh::RunRefreshTask(const std::shared_ptr<Run>& run) {
  bool success = false;
  const CancellationToken token = run->cancel.Token();
  try {
    if (options_.run_sync) {
      AppServices::Log("Background sync started.");
      bool synced = false;
      // The inner try keeps a sync failure from costing the refresh. If the sync hits its 20
      // second limit, the run's own token is not cancelled, so the exception is dropped and the
      // refresh follows; after an expiry it is rethrown and the refresh is skipped.
      try {
        synced = options_.run_sync(token.WithTimeout(options_.sync_limit));
      } catch (const OperationCanceled&) {
        if (token.IsCancelled()) throw;  // the expiry; the sync's own time limit is no failure of the run
      } catch (const std::exception& failure) {
        AppServices::Log("Background sync failed: {}", failure.what());
      }
      AppServices::Log("Background sync {}", synced ? "finished" : "did not finish");
    }
    // Catches a cancel that the sync answered by returning instead of throwing. Past this point
    // the refresh gets no token and runs to its end.
    token.ThrowIfCancelled();
    AppServices::Log("Background refresh of reminders started.");
    if (options_.refresh) options_.refresh();
    // Success means that the refresh got through, or that none is configured; a failed sync does
    // not change it.
    success = true;
    AppServices::Log("Background refresh of reminders done.");
  } catch (const OperationCanceled&) {
    AppServices::Log("Background refresh cancelled; reminders not refreshed.");
  } catch (const std::exception& failure) {
    AppServices::Log("Background refresh failed: {}", failure.what());
  }
  run->task->SetTaskCompleted(success);
}

void BackgroundRefresh::WaitForRuns() { runs_.Wait(); }

}  // namespace quelo
