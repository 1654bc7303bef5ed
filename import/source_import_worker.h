#pragma once
// SourceImportWorker: the periodic runner of the import sources. Each pass
// asks every provider, in order, for new documents, classifies them with
// ItemClassifier and hands the batch to the document import; the providers
// are then told which documents were taken in (a drop file is consumed
// only then). Passes never overlap (a pass asked for while one runs returns
// 0 at once). Progress and failures are reported through Status, and
// failures and imports also reach the app log. When a provider waits for
// files to settle, a follow-up pass runs after follow_up_delay.
//
// Each account holds its own items of the same files, so a pass imports
// only for a signed-in account: while nobody is signed in it reads no
// source and the files wait. RunSoon (the session changed) plans a pass at
// once, so an account that signs in finds the files without waiting for
// the timer.
//
// Start-up builds one worker from the capture service (an ItemImporter),
// gives it its providers and calls Start.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/item_classifier.h"
#include "capture/item_importer.h"
#include "capture/source_import_providers.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/event.h"
#include "util/scheduler.h"
#include "util/utc_time.h"

namespace quelo {

struct SourceImportWorkerOptions {
  // The time of a pass (the "since" of the next one); must outlive the worker.
  const Clock* clock = &Clock::System();
  std::chrono::milliseconds first_run_delay{5000};
  // One interval unit (a minute; tests shorten it).
  std::chrono::milliseconds minute{60000};
  // When a follow-up pass looks again at files that were still settling;
  // none: only the timer's passes do.
  std::optional<std::chrono::milliseconds> follow_up_delay{std::chrono::milliseconds(3500)};
};

class SourceImportWorker {
 public:
  using Options = SourceImportWorkerOptions;

  static constexpr std::chrono::seconds FirstRunDelay{5};
  static constexpr int32_t MinIntervalMinutes = 1;

  // Status texts.
  static constexpr std::string_view NoDocumentsSuffix = ": no new documents";
  // Name, documents, inserted, skipped.
  static constexpr std::string_view SummaryFormat = "{}: {} documents, {} new, {} skipped";
  static constexpr std::string_view ProviderFailedPrefix = "Import failed for ";
  static constexpr std::string_view ProviderFailedSeparator = ": ";
  static constexpr std::string_view StoppedText = "The import worker has been stopped.";
  static constexpr std::string_view NoAccountText = "Import waits for a signed-in account.";

  explicit SourceImportWorker(std::shared_ptr<ItemImporter> capture, Options options = Options());
  // Stops the timer and waits for a running pass.
  ~SourceImportWorker();
  SourceImportWorker(const SourceImportWorker&) = delete;
  SourceImportWorker& operator=(const SourceImportWorker&) = delete;

  ItemImporter& Capture() { return *capture_; }
  const ItemClassifier& Classifier() const { return classifier_; }

  // Replaces the providers (in order).
  void SetProviders(std::vector<std::shared_ptr<ISourceProvider>> providers);
  std::vector<std::shared_ptr<ISourceProvider>> Providers() const;
  // When the provider's last import began, or none.
  std::optional<UtcTime> LastRun(const std::string& provider_name) const;

  // Raised on the pass's thread with progress and error texts.
  Event<const std::string&> Status;

  bool IsStarted() const;
  // (Re)arms the timer: first pass after FirstRunDelay, then every
  // max(1, interval) minutes.
  void Start(int32_t interval_minutes);
  void StopTimer();
  // While started: a pass right away (after a running one). For a change
  // of the signed-in account; returns at once.
  void RunSoon();
  // Stops the timer, cancels a running pass and waits for it. The worker
  // cannot run again: later passes throw InvalidOperationError.
  void Stop();

  // One pass over all providers; the number of items inserted, or 0 when
  // another pass is running. A token already cancelled throws
  // OperationCanceled; a cancel during the pass ends it quietly.
  int32_t RunOnceAsync(const CancellationToken& token);

 private:
  std::shared_ptr<ItemImporter> capture_;
  Options options_;
  ItemClassifier classifier_;

  mutable std::mutex mu_;  // guards providers_, last_run_, running_, stopped_, current_
  std::condition_variable idle_;
  std::vector<std::shared_ptr<ISourceProvider>> providers_;
  std::map<std::string, UtcTime> last_run_;
  bool running_ = false;
  bool stopped_ = false;
  CancellationSource current_;  // of the running pass
  std::optional<std::string> owner_;  // whom the last pass imported for; touched by the running pass only
  bool waiting_logged_ = false;       // "waits for an account" logged; touched by the running pass only

  // Plans a pass after the delay through follow_up_; it waits for a
  // running pass to end first.
  void PlanPass(std::chrono::milliseconds delay);

  std::mutex timer_mu_;
  Timer timer_;
  Debouncer follow_up_;  // last: destroyed (and waited for) first
};

}  // namespace quelo
