#include "import/source_import_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "services/app_services.h"
#include "util/errors.h"

namespace quelo {

SourceImportWorker::SourceImportWorker(std::shared_ptr<ItemImporter> capture, Options options)
    : capture_(std::move(capture)), options_(std::move(options)) {}

SourceImportWorker::~SourceImportWorker() { Stop(); }

void SourceImportWorker::SetProviders(std::vector<std::shared_ptr<ISourceProvider>> providers) {
  std::lock_guard lock(mu_);
  providers_ = std::move(providers);
}

std::vector<std::shared_ptr<ISourceProvider>> SourceImportWorker::Providers() const {
  std::lock_guard lock(mu_);
  return providers_;
}

std::optional<UtcTime> SourceImportWorker::LastRun(const std::string& provider_name) const {
  std::lock_guard lock(mu_);
  const auto found = last_run_.find(provider_name);
  if (found == last_run_.end()) return std::nullopt;
  return found->second;
}

bool SourceImportWorker::IsStarted() const { return timer_.IsActive(); }

void SourceImportWorker::Start(int32_t interval_minutes) {
  const auto period = options_.minute * std::max(MinIntervalMinutes, interval_minutes);
  std::lock_guard lock(timer_mu_);
  timer_.Stop();
  timer_.StartPeriodic(options_.first_run_delay, period, [this] {
    try {
      RunOnceAsync(CancellationToken::None());
    } catch (const std::exception&) {
      // A stopped worker or a cancelled pass: nothing to report.
    }
  });
}

void SourceImportWorker::StopTimer() {
  std::lock_guard lock(timer_mu_);
  timer_.Stop();
}

void SourceImportWorker::RunSoon() {
  if (!IsStarted()) return;
  PlanPass(std::chrono::milliseconds(0));
}

void SourceImportWorker::PlanPass(std::chrono::milliseconds delay) {
  follow_up_.Trigger(delay, [this] {
    {
      // Planned while a pass runs (at its very end, or by RunSoon): let
      // that pass finish first.
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return !running_ || stopped_; });
      if (stopped_) return;
    }
    try {
      RunOnceAsync(CancellationToken::None());
    } catch (const std::exception&) {
      // A stopped worker: nothing to do.
    }
  });
}

void SourceImportWorker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    current_.Cancel();
  }
  idle_.notify_all();  // a follow-up waiting for a pass gives up
  StopTimer();
  follow_up_.Cancel();
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return !running_; });
  }
  follow_up_.Cancel();  // one a last pass planned
}

int32_t SourceImportWorker::RunOnceAsync(const CancellationToken& token) {
  token.ThrowIfCancelled();
  std::vector<std::shared_ptr<ISourceProvider>> providers;
  CancellationToken pass_token;
  {
    std::lock_guard lock(mu_);
    if (stopped_) throw InvalidOperationError(std::string(StoppedText));
    if (running_) return 0;
    running_ = true;
    providers = providers_;
    current_ = CancellationSource(token);  // cancelled by the caller or by Stop
    pass_token = current_.Token();
  }
  const auto cancelled = [&] { return pass_token.IsCancelled(); };
  int32_t total = 0;
  const std::string owner = capture_->ImportOwner();
  if (owner.empty()) {
    // Nobody signed in: an item made now would belong to no account. The
    // files wait; the next sign-in plans a pass (RunSoon).
    if (!waiting_logged_) AppServices::Log("Import waits for a signed-in account.");
    waiting_logged_ = true;
    try {
      Status.Raise(std::string(NoAccountText));
    } catch (const std::exception&) {
      // A failing Status handler changes nothing here.
    }
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    idle_.notify_all();
    return 0;
  }
  waiting_logged_ = false;
  // Another account: the providers deliver what they took in for the last.
  if (owner_ && *owner_ != owner) {
    for (const auto& provider : providers) provider->ForgetDelivered();
  }
  owner_ = owner;
  try {
    for (const auto& provider : providers) {
      if (cancelled()) break;
      const std::string name = provider->Name();
      try {
        // Taken before listing: files written during the pass are newer.
        const UtcTime started = options_.clock->Now();
        std::optional<UtcTime> since;
        {
          std::lock_guard lock(mu_);
          const auto found = last_run_.find(name);
          since = found == last_run_.end() ? UtcTime::Min() : found->second;
        }
        std::vector<SourceDocument> documents = provider->LoadDocumentsAsync(since, pass_token);
        if (cancelled()) break;
        if (documents.empty()) {
          Status.Raise(name + std::string(NoDocumentsSuffix));
          continue;
        }
        for (auto& document : documents) {
          ClassificationResult result = classifier_.Classify(document);
          document.State = result.Category;
          document.Tags = std::move(result.Tags);
          document.Extracted = std::move(result.Extracted);
        }
        const DocumentImportResult result = capture_->ImportDocuments(documents);
        std::vector<SourceDocument> taken;
        for (std::size_t i = 0; i < documents.size(); ++i) {
          if (i >= result.handled.size() || result.handled[i]) taken.push_back(std::move(documents[i]));
        }
        provider->AcknowledgeImported(taken);
        {
          std::lock_guard lock(mu_);
          last_run_.insert_or_assign(name, started);
        }
        total += result.inserted;
        if (result.inserted + result.updated + result.failed > 0) {
          AppServices::Log("Import from {}: {} new, {} updated, {} skipped, {} failed", name, result.inserted,
                           result.updated, result.skipped, result.failed);
        }
        Status.Raise(fmt::format(SummaryFormat, name, documents.size(), result.inserted,
                                 static_cast<int32_t>(documents.size()) - result.inserted));
      } catch (const OperationCanceled&) {
        throw;
      } catch (const std::exception& e) {
        AppServices::Log("Import failed for {}: {}", name, e.what());
        Status.Raise(std::string(ProviderFailedPrefix) + name + std::string(ProviderFailedSeparator) + e.what());
      }
    }
  } catch (const std::exception&) {
    // Cancellation (or a failing Status handler) ends the pass quietly.
  }
  // Files still settling are looked at again soon, not a whole interval
  // later. Planned while the pass still counts as running, so Stop (which
  // waits for it and then cancels the plan) cannot miss it.
  bool settling = false;
  for (const auto& provider : providers) settling = settling || provider->HasPendingFiles();
  if (settling && !pass_token.IsCancelled() && options_.follow_up_delay) PlanPass(*options_.follow_up_delay);
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  idle_.notify_all();
  return total;
}

}  // namespace quelo
