/*
 * Takes a recording from the page's start command to a stored note with its summary, and turns the
 * state in between into one JSON message. Each command has two halves: a Begin half that claims
 * busy_ under mu_ and so refuses a second command at once, and a Run half that does the slow work
 * and gives busy_ back. The coordinator's events arrive through the On... handlers, which change
 * the display fields under mu_. mu_ is not recursive and StateMessage takes it, so the lock has to
 * be released before PublishState is called.
 */
#include "voice/recording_controller.h"

#include "services/app_services.h"
#include "util/json.h"
#include "util/text.h"
#include "util/wav_format.h"
#include "voice/pending_dictations.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

// Whole seconds, cut and not rounded; a negative span, as after the clock was set back, counts as
// zero. The hours appear once there are any: 65 s gives 01:05 and 3725 s gives 1:02:05.
std::string FormatElapsed(std::chrono::microseconds elapsed) {
  const int64_t total = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  const int64_t hours = total / 3600;
  const int64_t minutes = (total / 60) % 60;
  const int64_t seconds = total % 60;
  if (hours > 0) return fmt::format("{}:{:02}:{:02}", hours, minutes, seconds);
  return fmt::format("{:02}:{:02}", minutes, seconds);
}

std::string FormatStarted(UtcTime time) {
  const CivilTime local = time.ToLocal();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.year, local.month, local.day, local.hour,
                     local.minute, local.second);
}

}  // namespace

RecordingController::RecordingController(PostToPage post_to_page, RecordingControllerOptions options)
    : post_to_page_(std::move(post_to_page)), options_(std::move(options)) {
  // The defaults must be filled in before Settings() is read below for the first status.
  options_.context = VoiceContext::Defaults(std::move(options_.context));
  // Looked up at each start and stop, not here, so the controller may be built before the capture
  // service is ready.
  if (!options_.capture) options_.capture = [] { return AppServices::Capture(); };
  status_ = std::string(options_.context.Settings()->HasAiCredentials() ? texts::StatusReady : texts::StatusNotConfigured);
}

// The timers' callbacks use this object, so the timers are stopped here, after Close has ended the
// pool work that starts them.
RecordingController::~RecordingController() {
  Close();
  DisposeAsync();
  elapsed_timer_.Stop();
  publish_timer_.Stop();
  stop_timer_.Stop();
}

void RecordingController::Close() {
  std::vector<std::shared_ptr<RecordingCoordinator>> running;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that copies the list. RunStart registers its coordinator and checks
    // closing_ under that lock too, so a coordinator is either in this copy or aborted by RunStart
    // itself.
    closing_ = true;
    running = coordinators_;
  }
  for (const auto& coordinator : running) coordinator->Abort();
  // A start in progress ends first (its coordinator is aborted when it
  // registers); then a recording still running is stopped and stored.
  tasks_.Wait();
  {
    std::lock_guard lock(mu_);
    running = coordinators_;
  }
  for (const auto& coordinator : running) coordinator->Abort();
  // BeginStop does not look at closing_, which is what lets this last stop through. On a second
  // Close coordinator_ is already empty and nothing is stopped twice.
  if (BeginStop()) RunStop();
  tasks_.Wait();
}

void RecordingController::HandleCommand(std::string_view command) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
  }
  if (command == texts::StartCommand) {
    // Begin runs on the caller's thread, so a double click is refused before anything is queued;
    // only the slow half goes to the pool.
    if (BeginStart()) tasks_.Post([this] { RunStart(); });
  } else if (command == texts::StopCommand) {
    if (BeginStop()) tasks_.Post([this] { RunStop(); });
  } else {
    AppServices::Log("Voice: unrecognised command {}", text::CutUtf16(text::SanitizeForDisplay(command), 80));
  }
}

// False while a recording is still starting, true until RunStop has stored it. The "active" field
// of StateMessage is narrower: it also needs the coordinator to be in its recording state.
bool RecordingController::IsActive() const {
  std::lock_guard lock(mu_);
  return coordinator_ != nullptr;
}

void RecordingController::StartAsync() {
  if (BeginStart()) RunStart();
}

void RecordingController::StopAsync() {
  if (BeginStop()) RunStop();
}

void RecordingController::WaitForCommands() { tasks_.Wait(); }

// Claims the controller for a new recording and clears what the last one displayed. After true the
// caller must call RunStart, since only that releases busy_; without credentials busy_ is left
// alone and only the status changes.
bool RecordingController::BeginStart() {
  {
    std::lock_guard lock(mu_);
    if (busy_ || coordinator_ || closing_) return false;
    if (!options_.context.Settings()->HasAiCredentials()) {
      status_ = std::string(texts::StatusNeedsConfiguration);
      error_.clear();
    } else {
      busy_ = true;
      // Makes a late summary of the previous recording recognisable: stopped as number 1, it finds
      // 2 here once a new start was accepted, and leaves the display alone.
      ++generation_;
      stop_after_start_ = false;
      error_.clear();
      saved_title_.clear();
      summary_.clear();
      partial_text_.clear();
      segment_count_ = 0;
      transcript_.clear();
      publish_pending_ = 0;
      status_ = std::string(texts::StatusStarting);
    }
  }
  PublishState();
  std::lock_guard lock(mu_);
  return busy_;
}

void RecordingController::RunStart() {
  std::shared_ptr<RecordingCoordinator> coordinator;
  try {
    const RecorderOptions recorder_options = RecorderOptions::FromSettings(*options_.context.Settings());
    std::shared_ptr<CaptureService> capture = options_.capture();
    if (!capture) throw std::runtime_error("The memory store is not ready yet.");
    // Points at the AI client but shares ownership of the capture service, so the service lives as
    // long as the coordinator holds this pointer.
    std::shared_ptr<AiChatClient> ai(capture, &capture->Ai());
    coordinator = RecordingCoordinator::Create(recorder_options, ai, options_.transcriber, options_.context);
    // Subscribed before StartAsync, so that events raised during the start are seen as well.
    coordinator->SegmentAdded().Subscribe([this](const RecognizedSentence& s) { OnSegmentAdded(s); });
    coordinator->SummaryUpdated().Subscribe([this](const TranscriptSegment& s) { OnSummaryUpdated(s); });
    coordinator->Failed().Subscribe([this](const std::exception_ptr& e) { OnFailed(e); });
    coordinator->PartialTextChanged().Subscribe([this](const std::string& t) { OnPartialTextChanged(t); });
    coordinator->LimitReached().Subscribe([this](const std::string& reason) { OnLimitReached(reason); });
    {
      std::lock_guard lock(mu_);
      // Registered before StartAsync, so that Close can abort a start that is still waiting.
      coordinators_.push_back(coordinator);
      if (closing_) coordinator->Abort();
    }
    coordinator->StartAsync(CancellationToken::None());
    {
      std::lock_guard lock(mu_);
      // Set only once the start has succeeded; until then BeginStop finds nothing to stop.
      coordinator_ = coordinator;
      start_time_ = coordinator->StartedAt();
      status_ = std::string(texts::StatusRecording);
    }
    const auto period = std::chrono::duration_cast<std::chrono::microseconds>(ElapsedPushPeriod);
    elapsed_timer_.StartPeriodic(period, period, [this] { PublishState(); });
  } catch (const std::exception& e) {
    if (coordinator) {
      coordinator->DisposeAsync();
      Forget(coordinator);
    }
    {
      std::lock_guard lock(mu_);
      status_ = std::string(texts::StatusStartFailed) + e.what();
    }
    AppServices::Log("Voice: the recording did not start: {}", e.what());
  }
  bool stop_now = false;
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    // Reads and clears the request in one step; a start that failed has no coordinator_ and so
    // nothing to stop.
    stop_now = std::exchange(stop_after_start_, false) && coordinator_ != nullptr;
  }
  PublishState();
  // busy_ had to be released first, or BeginStop would refuse. It checks again because a stop from
  // the page may have come in between.
  if (stop_now && BeginStop()) RunStop();
}

// Lets one caller through per recording. True means that coordinator_ is set and stays so until
// RunStop clears it, which is why RunStop uses it without a null check.
bool RecordingController::BeginStop() {
  {
    std::lock_guard lock(mu_);
    if (!coordinator_ || busy_) return false;
    busy_ = true;
    status_ = std::string(texts::StatusStopping);
  }
  PublishState();
  return true;
}

void RecordingController::RunStop() {
  std::shared_ptr<RecordingCoordinator> coordinator;
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    coordinator = coordinator_;
    generation = generation_;
  }
  // The transcript is stored first: neither the final summary nor a failed
  // stop may lose what was recognised.
  TranscriptSegment record;
  // The callback owns a reference to the coordinator, so it stays valid even when it fires late.
  // Abort makes StopAsync give up its waits, 2.5 s after the stop began by default.
  stop_timer_.StartOnce(std::chrono::duration_cast<std::chrono::microseconds>(options_.stop_budget), [coordinator] {
    AppServices::Log("Voice: the speech service is slow to finish, the rest is kept for later");
    coordinator->Abort();
  });
  try {
    record = coordinator->StopAsync();
  } catch (const std::exception& e) {
    AppServices::Log("Voice: the recording did not stop cleanly: {}", e.what());
    // A failed stop still yields a note: the text recognised so far and the last interim summary,
    // if there was one.
    record.Text = coordinator->GetTranscript();
    if (auto last = coordinator->LastSummary()) record.Summary = last->Summary;
  }
  // Must end before the final summary is asked for below, which uses the same coordinator and
  // would be aborted by a late timer.
  stop_timer_.Stop();
  // Audio that a close gave up untranscribed is kept with the note, which
  // says so, and transcribed at the next start.
  const std::vector<uint8_t> rest = JoinChunkAudio(coordinator->UntranscribedChunks());
  std::shared_ptr<CaptureService> capture;
  std::optional<MemoryItem> item;
  try {
    // When this block throws before the note is stored, item stays empty and no summary is asked
    // for.
    capture = options_.capture();
    if (!capture) throw std::runtime_error("The memory store is not ready yet.");
    std::optional<std::string> error;
    item = StoreDictation(*capture,
                          FinishedDictation{coordinator->StartedAt(), record.Text, record.Summary,
                                            coordinator->Options().Language, rest},
                          options_.context.data_directory(), error);
    std::lock_guard lock(mu_);
    if (item) {
      summary_ = text::IsBlank(record.Summary) ? std::string(texts::SummaryPending) : record.Summary;
      saved_title_ = item->Title;
      status_ = std::string(texts::StatusSaved) + item->Title;
    } else {
      status_ = error ? *error : std::string(texts::StatusNotSaved);
    }
    partial_text_.clear();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      status_ = std::string(texts::StatusStopFailed) + e.what();
    }
    AppServices::Log("Voice: the recording could not be saved: {}", e.what());
  }
  // The recording is over: a new one may start while the summary is made.
  elapsed_timer_.Stop();
  {
    std::lock_guard lock(mu_);
    // Both are cleared under one lock, so BeginStart can accept a new recording from here on. The
    // local pointer and the entry in coordinators_ keep the old one alive and within reach of
    // Close while it summarises.
    coordinator_.reset();
    busy_ = false;
  }
  PublishState();
  if (item) FinishSummary(*coordinator, *capture, *item, generation);
  coordinator->DisposeAsync();
  Forget(coordinator);
}

// Runs after busy_ was released, possibly beside a new recording. The note is completed in any
// case; the generation decides only whether the display changes too.
void RecordingController::FinishSummary(RecordingCoordinator& coordinator, CaptureService& capture,
                                        const MemoryItem& item, uint64_t generation) {
  std::optional<std::string> summary;
  try {
    summary = coordinator.SummarizeFinal().Summary;
  } catch (const std::exception& e) {
    AppServices::Log("Voice: no summary was made for note {}: {}", item.Id, e.what());
  }
  std::optional<MemoryItem> updated;
  try {
    // Called even without a summary: the empty optional tells the capture service that none was
    // made.
    updated = capture.CompleteNoteSummary(item, summary);
  } catch (const std::exception& e) {
    AppServices::Log("Voice: the summary of note {} was not stored: {}", item.Id, e.what());
  }
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;  // another recording is shown now
    if (!summary) {
      summary_ = std::string(texts::NoSummaryMade);
    } else {
      // A blank summary was made but says nothing, which the page shows differently from one that
      // failed.
      summary_ = text::IsBlank(*summary) ? std::string(texts::NoSummary) : *summary;
    }
    if (updated) {
      saved_title_ = updated->Title;
      status_ = std::string(texts::StatusSaved) + updated->Title;
    }
  }
  PublishState();
}

void RecordingController::Forget(const std::shared_ptr<RecordingCoordinator>& coordinator) {
  std::lock_guard lock(mu_);
  std::erase(coordinators_, coordinator);
}

// Takes the coordinator out under the lock and disposes it outside, so a second call finds
// nothing. Unlike StopAsync it stores no note.
void RecordingController::DisposeAsync() {
  std::shared_ptr<RecordingCoordinator> coordinator;
  {
    std::lock_guard lock(mu_);
    coordinator = std::move(coordinator_);
    coordinator_.reset();
  }
  if (coordinator) coordinator->DisposeAsync();
}

void RecordingController::OnSegmentAdded(const RecognizedSentence& piece) {
  {
    std::lock_guard lock(mu_);
    ++segment_count_;
    // The finished piece replaces the live text under one lock, so no message shows the same words
    // twice.
    AppendPiece(transcript_, piece.Text);
    partial_text_.clear();
  }
  PublishState();
}

void RecordingController::OnPartialTextChanged(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    // Each partial text replaces the one before it; nothing is appended until the piece is final.
    partial_text_ = NormalizeWhitespace(text);
  }
  SchedulePublish();
}

void RecordingController::OnSummaryUpdated(const TranscriptSegment& record) {
  // The final summary is shown by FinishSummary, which first checks that its recording is still
  // the one displayed.
  if (record.IsFinal) return;
  {
    std::lock_guard lock(mu_);
    summary_ = record.Summary;
  }
  PublishState();
}

void RecordingController::OnLimitReached(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    error_ = reason;
  }
  AppServices::Log("Voice: {}", reason);
  // The stop runs like the user's, on the pool; during the start it runs
  // once the start is done.
  {
    std::lock_guard lock(mu_);
    // busy_ without coordinator_ marks a start in progress, as a stop keeps coordinator_ until
    // RunStop clears both.
    if (busy_ && !coordinator_) {
      stop_after_start_ = true;
      return;
    }
  }
  if (BeginStop()) tasks_.Post([this] { RunStop(); });
}

// Only reports: the recording goes on, and the message stays until another replaces it or a new
// start clears it.
void RecordingController::OnFailed(const std::exception_ptr& failure) {
  const std::string message = MessageOf(failure);
  {
    std::lock_guard lock(mu_);
    error_ = std::string(texts::ErrorPrefix) + message;
  }
  AppServices::Log("Voice: transcription failed: {}", message);
  PublishState();
}

void RecordingController::SchedulePublish() {
  // Only the caller that turns 0 into 1 starts the timer. With the default delay, partial texts at
  // 0, 50 and 120 ms give one push at 180 ms, carrying the text of 120 ms.
  if (publish_pending_.exchange(1) == 1) return;
  publish_timer_.StartOnce(std::chrono::duration_cast<std::chrono::microseconds>(options_.publish_delay), [this] {
    // Cleared before the state is read: a partial text that arrives during the push then schedules
    // another one, where the reverse order could leave it unshown.
    publish_pending_.exchange(0);
    PublishState();
  });
}

std::string RecordingController::StateMessage() const {
  std::lock_guard lock(mu_);
  std::string elapsed(texts::ElapsedIdle);
  if (coordinator_ && start_time_) {
    elapsed = FormatElapsed(std::chrono::microseconds(options_.context.clock->Now().UnixMicros() - start_time_->UnixMicros()));
  }
  std::string display;
  if (partial_text_.empty()) {
    display = transcript_;
  } else if (transcript_.empty()) {
    display = partial_text_;
  } else {
    // Trims a view, so transcript_ keeps its line breaks for the next piece and only the displayed
    // copy joins the live text directly.
    std::string_view head(transcript_);
    while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
    display = std::string(head) + std::string(texts::PartialSeparator) + partial_text_;
  }
  const bool active = coordinator_ && coordinator_->State() == RecordingCoordinator::kRecording;
  json::OrderedJson state = json::OrderedJson::object();
  state["active"] = active;
  state["busy"] = busy_;
  state["status"] = status_;
  state["elapsed"] = elapsed;
  state["count"] = segment_count_;
  state["text"] = display;
  state["summary"] = summary_;
  state["savedTitle"] = saved_title_;
  state["error"] = error_;
  state["started"] = start_time_ ? json::OrderedJson(FormatStarted(*start_time_)) : json::OrderedJson(nullptr);
  json::OrderedJson message = json::OrderedJson::object();
  message["type"] = texts::MessageType;
  message["state"] = std::move(state);
  return json::Compact(message);
}

// Runs on whichever thread changed the state, including timer and pool threads, so the page
// callback must accept calls from all of them. It is called with mu_ released; an empty callback
// is skipped.
void RecordingController::PublishState() {
  const std::string message = StateMessage();
  if (post_to_page_) post_to_page_(message);
}

}  // namespace quelo::voice
