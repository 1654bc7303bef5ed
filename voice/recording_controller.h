#pragma once
// RecordingController: the page's handle on voice recording. The page's
// two commands start and stop a recording; for each recording a
// RecordingCoordinator is built and followed, and the display state
// (status, elapsed time, transcript with the live partial text, summary,
// saved title, error, start time) is pushed to the page as one JSON message
// after every change; partial texts are pushed at most once per 180 ms,
// and while a recording runs the state is pushed every second, so the
// elapsed time moves on every path (chunks may come only every 20 s).
// At stop the transcript is stored as a memory item through the capture
// service at once (a stop that waits on the speech service longer than its
// budget gives the wait up and keeps the rest, as Close does); the final summary is asked for afterwards and added to
// the stored note (a note whose summary failed says so). Close, for the
// window's end and the stop signals, gives up every wait of the running
// recordings and stores what was recognised; the audio given up
// untranscribed is kept beside the note (StoreDictation: first the audio,
// then the note, which says that its rest is still to be transcribed).
//
// Thread-safety: HandleCommand from any thread (the window's); start and
// stop continue on the pool. All display state is guarded by one lock;
// each push serialises a consistent copy. The destructor disposes a running
// recording and joins every task.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_service.h"
#include "util/scheduler.h"
#include "util/thread_pool.h"
#include "voice/recording_coordinator.h"
#include "voice/voice_context.h"

namespace quelo::voice {

struct RecordingControllerOptions {
  VoiceContext context;
  // The capture service that stores the note (and lends its AI client).
  std::function<std::shared_ptr<CaptureService>()> capture;  // default: AppServices::Capture
  // The chunk transcriber; none: the speech service's chunk client.
  std::shared_ptr<IRemoteTranscriber> transcriber;
  std::chrono::milliseconds publish_delay{180};
  // A stop that has not ended after this long gives up its waits on the
  // speech service (the untranscribed rest is kept, as at a close), so the
  // note is stored within 3 s whatever the service does.
  std::chrono::milliseconds stop_budget{2500};
  // The scheduler of the delayed and periodic pushes (its clock should be
  // the context's); none: the shared one.
  Scheduler* scheduler = nullptr;
};

class RecordingController {
 public:
  using PostToPage = std::function<void(const std::string&)>;

  RecordingController(PostToPage post_to_page, RecordingControllerOptions options = {});
  ~RecordingController();
  RecordingController(const RecordingController&) = delete;
  RecordingController& operator=(const RecordingController&) = delete;

  // The start or stop command; other texts are logged and ignored. The
  // work continues on the pool.
  void HandleCommand(std::string_view command);
  bool IsActive() const;

  // Blocking forms of the two commands; never fail (failures end in the
  // status text).
  void StartAsync();
  void StopAsync();
  void DisposeAsync();
  // Waits for the commands' pool work (tests, shutdown).
  void WaitForCommands();
  // Ends the controller promptly: later commands are ignored, every wait
  // of the running recordings (speech, retries, queued chunks, summaries)
  // is given up, and a recording still running is stopped and stored.
  // Returns when all of it is done. Idempotent; the destructor calls it.
  void Close();

  // The page message of the current state.
  std::string StateMessage() const;
  void PublishState();

 private:
  bool BeginStart();
  void RunStart();
  bool BeginStop();
  void RunStop();
  // The final summary of a stored note, added to it.
  void FinishSummary(RecordingCoordinator& coordinator, CaptureService& capture, const MemoryItem& item,
                     uint64_t generation);
  void Forget(const std::shared_ptr<RecordingCoordinator>& coordinator);
  void OnSegmentAdded(const RecognizedSentence& piece);
  void OnPartialTextChanged(const std::string& text);
  void OnSummaryUpdated(const TranscriptSegment& record);
  void OnFailed(const std::exception_ptr& failure);
  void OnLimitReached(const std::string& reason);
  void SchedulePublish();

  const PostToPage post_to_page_;
  RecordingControllerOptions options_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<RecordingCoordinator> coordinator_;
  std::string transcript_;
  std::string partial_text_;
  std::string summary_;
  std::string status_;
  std::string saved_title_;
  std::string error_;
  std::optional<UtcTime> start_time_;
  bool busy_ = false;
  int32_t segment_count_ = 0;
  uint64_t generation_ = 0;  // starts so far: a late summary shows only on its own recording
  bool closing_ = false;
  bool stop_after_start_ = false;  // a bound was reached while starting
  // Every coordinator from its creation until it is disposed (a stopped
  // one may still be summarising): Close aborts them all.
  std::vector<std::shared_ptr<RecordingCoordinator>> coordinators_;

  static constexpr std::chrono::seconds ElapsedPushPeriod{1};

  std::atomic<int> publish_pending_{0};
  Timer publish_timer_{options_.scheduler ? *options_.scheduler : Scheduler::Shared()};
  Timer elapsed_timer_{options_.scheduler ? *options_.scheduler : Scheduler::Shared()};
  Timer stop_timer_{options_.scheduler ? *options_.scheduler : Scheduler::Shared()};
  TaskGroup tasks_;  // last: joined first
};

}  // namespace quelo::voice
