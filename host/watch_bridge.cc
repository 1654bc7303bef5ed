/*
 * Turns what a paired watch sends into saved notes and reports progress back to it. A start
 * message creates a recording and posts a worker; audio data enters the recording's channel, and
 * the worker feeds it to a live recogniser, falls back to a transcriber for audio that went
 * unheard, then saves the text. A received file takes a second path: it is copied during the call
 * and transcribed by its own task. The gate mutex guards the current recording, its texts and the
 * pieces that arrive before a start.
 */
#include "host/watch_bridge.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

#include "capture/capture_service.h"
#include "services/app_services.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/text.h"
#include "util/wav_format.h"
#include "voice/recording_records.h"
#include "voice/transcript_text.h"
#include "voice/transcription_pipeline.h"
#include "voice/voice_context.h"

namespace quelo {

namespace texts = watch_texts;

namespace {

// The audio queue of one recording: any number of writers, one reader.
// Once completed it refuses new pieces; the reader drains what is there.
class AudioChannel {
 public:
  // Returns false once the channel is complete, and the piece is then lost to the caller, who
  // passed it by value. The notification follows the unlock so the woken reader does not run
  // straight into a held mutex.
  bool TryWrite(std::vector<uint8_t> piece) {
    {
      std::lock_guard lock(mu_);
      if (complete_) return false;
      pieces_.push_back(std::move(piece));
    }
    ready_.notify_one();
    return true;
  }
  void Complete() {
    {
      std::lock_guard lock(mu_);
      complete_ = true;
    }
    // Wakes a reader that waits on an empty queue; without this its worker would never end, and
    // the destructor would wait for it forever.
    ready_.notify_all();
  }
  // The next piece; none once the channel is complete and empty.
  std::optional<std::vector<uint8_t>> Read() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return complete_ || !pieces_.empty(); });
    // After the wait, an empty queue can only mean completion. Two pieces queued before Complete
    // still give two reads, and the third returns nothing.
    if (pieces_.empty()) return std::nullopt;
    auto piece = std::move(pieces_.front());
    pieces_.pop_front();
    return piece;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::vector<uint8_t>> pieces_;
  bool complete_ = false;
};

std::string_view Flag(bool value) { return value ? "yes" : "no"; }

std::optional<std::string> ReadAction(const WatchDictionary& message) {
  const auto found = message.find(std::string(texts::ActionKey));
  if (found == message.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Held through shared_ptr by the bridge, the worker and the recogniser's callbacks, so a recording
// replaced by a new start stays valid until its own worker has drained it.
struct WatchBridge::Recording {
  AudioChannel channel;
  // Guarded by the bridge's gate.
  std::string transcript;
  // The sentence still being recognised. Each update replaces it and a completed sentence clears
  // it, so transcript plus partial does not hold the same words twice.
  std::string partial;
  // Set by the worker at its very end, later than the channel's completion. Between the two, new
  // audio is refused; afterwards it is kept for the next start.
  bool finished = false;
};

// Fills in each option left empty, except the clock, which the default factories copy. The capture
// service and data directory are looked up at each use, not here, so they may become available
// after construction.
WatchBridge::WatchBridge(Options options) : options_(std::move(options)) {
  if (!options_.session) options_.session = UnsupportedWatchSession();
  if (!options_.save_note) {
    options_.save_note = [](const std::string& text, UtcTime captured_at,
                            std::optional<std::string>& error) -> std::optional<std::string> {
      const auto capture = AppServices::Capture();
      if (!capture) {
        error = "capture service not available";
        return std::nullopt;
      }
      const auto item = capture->ImportNote(NoteInput{text, text}, captured_at, error);
      if (!item) return std::nullopt;
      return item->Id;
    };
  }
  if (!options_.data_directory) options_.data_directory = [] { return AppServices::DataDirectory(); };
  if (!options_.make_recognizer) {
    options_.make_recognizer = [clock = options_.clock]() -> std::unique_ptr<voice::IStreamingRecognizer> {
      voice::VoiceContext context;
      context.clock = clock;
      return std::make_unique<voice::TranscriptionPipeline>(std::move(context), std::string());
    };
  }
  if (!options_.make_transcriber) {
    options_.make_transcriber = [clock = options_.clock]() -> std::shared_ptr<voice::IRemoteTranscriber> {
      voice::VoiceContext context;
      context.clock = clock;
      return std::make_shared<voice::RemoteAudioApiClient>(std::move(context), std::string());
    };
  }
}

// The order matters: completing the channel releases a worker blocked in Read, cancelling reaches
// the calls that took the token, and only then can the wait end. Replaced recordings need no
// completing here because the start that replaced them did it.
WatchBridge::~WatchBridge() {
  {
    std::lock_guard lock(gate_);
    if (current_) current_->channel.Complete();
  }
  stopping_.Cancel();
  work_.Wait();
}

void WatchBridge::Activate() {
  try {
    if (!options_.session->IsSupported()) {
      AppServices::Log("Watch: sessions are not supported on this system");
      return;
    }
    options_.session->Activate(this);
    AppServices::Log("Watch: paired {}, app installed {}", Flag(options_.session->IsPaired()),
                     Flag(options_.session->IsWatchAppInstalled()));
  } catch (const std::exception& failure) {
    AppServices::Log("Watch: activation failed: {}", failure.what());
  }
}

void WatchBridge::OnActivationCompleted(WatchActivationState state, const std::string& error) {
  AppServices::Log("Watch: activation {}, paired {}, app installed {}, error {}", static_cast<int>(state),
                   Flag(options_.session->IsPaired()), Flag(options_.session->IsWatchAppInstalled()),
                   text::SanitizeForDisplay(error));
}

void WatchBridge::OnDeactivated() { AppServices::Log("Watch: session deactivated"); }

void WatchBridge::OnWatchStateChanged() {
  AppServices::Log("Watch: paired {}, app installed {}, reachable {}", Flag(options_.session->IsPaired()),
                   Flag(options_.session->IsWatchAppInstalled()), Flag(options_.session->IsReachable()));
}

// ---- Sending

void WatchBridge::Deliver(const WatchPayload& payload) {
  // Failures end here as log lines, so a lost connection does not abort the recording or import
  // that was reporting. Without a paired watch the payload is dropped.
  try {
    if (!options_.session->IsPaired()) return;
    if (options_.session->IsReachable()) {
      options_.session->SendMessage(payload, [](const std::string& error) {
        AppServices::Log("Watch: sending failed: {}", text::SanitizeForDisplay(error));
      });
    } else {
      // The latest state waits for the watch's next wake.
      options_.session->UpdateApplicationContext(payload);
    }
  } catch (const std::exception& failure) {
    AppServices::Log("Watch: sending failed: {}", failure.what());
  }
}

void WatchBridge::SendToWatch(std::string_view type, const std::string& text) {
  Deliver({{std::string(texts::ActionKey), std::string(type)}, {std::string(texts::TextKey), text}});
}

void WatchBridge::SendStatus(std::string_view status) {
  Deliver({{std::string(texts::StatusKey), std::string(status)}});
}

// ---- Receiving

void WatchBridge::OnMessage(const WatchDictionary& message) {
  // A message without an action compares unequal to both constants, so it is logged with an empty
  // name and otherwise ignored, as is an unknown action.
  const std::optional<std::string> action = ReadAction(message);
  AppServices::Log("Watch: message {}", text::SanitizeForDisplay(action.value_or("")));
  if (action == texts::StartAction) {
    {
      std::lock_guard lock(gate_);
      // A running recording ends here; its worker drains what it has.
      if (current_) current_->channel.Complete();
      auto recording = std::make_shared<Recording>();
      // Early pieces enter the channel before the recording becomes current, under the same lock
      // as OnMessageData, so audio that arrives later queues up behind them.
      for (auto& piece : pending_chunks_) recording->channel.TryWrite(std::move(piece));
      pending_chunks_.clear();
      current_ = recording;
      work_.Post([this, recording] { ProcessRecording(recording); });
    }
    // Sent after the gate is released: a session that called back into the bridge from here would
    // otherwise block on the mutex.
    SendToWatch(texts::StartedType, std::string());
  } else if (action == texts::StopAction) {
    std::lock_guard lock(gate_);
    if (current_) current_->channel.Complete();
  }
}

void WatchBridge::OnMessageWithReply(const WatchDictionary& message, std::function<void(const WatchPayload&)> reply) {
  if (ReadAction(message) != texts::StatusAction) {
    OnMessage(message);
    return;
  }
  std::string text;
  {
    std::lock_guard lock(gate_);
    // current_ is not cleared when a recording ends, so its text can still be asked for until the
    // next start replaces it.
    if (current_) text = current_->transcript + current_->partial;
  }
  const std::string_view state = SavedRecently() ? texts::RecentState : texts::IdleState;
  if (reply) {
    reply({{std::string(texts::ActionKey), std::string(texts::StatusReplyType)},
           {std::string(texts::TextKey), text},
           {std::string(texts::StateKey), std::string(state)}});
  }
}

void WatchBridge::OnMessageData(const std::vector<uint8_t>& data) {
  if (data.empty()) return;
  std::lock_guard lock(gate_);
  if (current_ && !current_->finished) {
    // A stopped recording refuses more audio; it is dropped.
    current_->channel.TryWrite(data);
  } else if (pending_chunks_.size() < MaxPendingChunks) {
    pending_chunks_.push_back(data);
  }
}

std::size_t WatchBridge::PendingChunks() const {
  std::lock_guard lock(gate_);
  return pending_chunks_.size();
}

bool WatchBridge::SavedRecently() const {
  const int64_t saved = last_saved_at_.load();
  // INT64_MIN means nothing was saved yet. It must be tested first, because subtracting it from
  // the current time would overflow. The comparison below is strict: an age of exactly
  // RecentWindow no longer counts as recent.
  if (saved == INT64_MIN) return false;
  const int64_t now = options_.clock->Now().UnixMicros();
  return now - saved < std::chrono::duration_cast<std::chrono::microseconds>(RecentWindow).count();
}

bool WatchBridge::SaveNote(const std::string& text, std::string_view origin) {
  std::optional<std::string> error;
  const std::optional<std::string> item = options_.save_note(text, options_.clock->Now(), error);
  AppServices::Log("Watch: {} saved as {} ({}) {}", origin, item ? *item : std::string("no item"),
                   error ? text::SanitizeForDisplay(*error) : std::string("no error"),
                   text::SanitizeForDisplay(text::CutUtf16(text, 40)));
  return item.has_value();
}

// Runs as a task of its own for each start and blocks in Read until the channel completes. It
// keeps a full copy of the audio beside the live recogniser, since both fallbacks need the bytes
// again.
void WatchBridge::ProcessRecording(const std::shared_ptr<Recording>& recording) {
  const CancellationToken token = stopping_.Token();
  std::vector<uint8_t> audio;
  std::unique_ptr<voice::IStreamingRecognizer> recognizer;
  const std::string language(voice::RecorderOptions::DefaultLanguage);
  try {
    while (auto piece = recording->channel.Read()) {
      audio.insert(audio.end(), piece->begin(), piece->end());
      // Built on the first piece, so a recording without audio starts no recogniser, skips both
      // fallbacks and ends with the nothing-heard status.
      if (!recognizer) {
        recognizer = options_.make_recognizer();
        // The handlers are attached before StartAsync so that no early event is missed. They
        // change the texts under the gate but send after releasing it.
        recognizer->PartialTextReceived().Subscribe([this, recording](const std::string& partial) {
          {
            std::lock_guard lock(gate_);
            recording->partial = partial;
          }
          SendToWatch(texts::PartialType, partial);
        });
        recognizer->SentenceCompleted().Subscribe([this, recording](const voice::RecognizedSentence& sentence) {
          {
            std::lock_guard lock(gate_);
            recording->transcript += sentence.Text;
            recording->partial.clear();
          }
          SendToWatch(texts::SentenceType, sentence.Text);
        });
        recognizer->ErrorRaised().Subscribe([](const std::exception_ptr& failure) {
          try {
            if (failure) std::rethrow_exception(failure);
          } catch (const std::exception& error) {
            AppServices::Log("Watch: live transcription error: {}", error.what());
          }
        });
        recognizer->StartAsync(language, token);
      }
      // The piece can be moved away here because its bytes were already appended to the full copy
      // above.
      recognizer->EnqueueAudio(std::make_shared<const std::vector<uint8_t>>(std::move(*piece)));
    }
    // Stopping comes before the transcript is read, so sentences delivered during the stop are
    // still included.
    if (recognizer) recognizer->StopAsync(token);

    std::string text;
    {
      std::lock_guard lock(gate_);
      text = text::Trim(recording->transcript);
    }
    if (text::IsBlank(text) && !audio.empty()) {
      // The live path heard nothing: the whole recording as one WAV.
      const std::vector<uint8_t> wav = BuildWav(audio, SampleRate);
      text = options_.make_transcriber()->TranscribeChunkAsync(wav, language, token);
    } else if (const std::optional<int64_t> from = recognizer ? recognizer->UncoveredFrom() : std::nullopt;
               from && *from >= 0 && static_cast<std::size_t>(*from) < audio.size()) {
      // The live path stopped hearing part way: the rest as one WAV.
      const std::size_t start = static_cast<std::size_t>(*from) & ~std::size_t{1};
      const std::vector<uint8_t> wav = BuildWav(std::span(audio).subspan(start), SampleRate);
      text = text::Trim(voice::JoinSentences(
          {text, text::Trim(options_.make_transcriber()->TranscribeChunkAsync(wav, language, token))}));
    }
    // The text goes out before the save is tried, so the watch receives it even when saving fails.
    SendToWatch(texts::ResultType, text);
    if (text::IsBlank(text)) {
      SendStatus(texts::NothingHeardStatus);
    } else if (SaveNote(text, "recording")) {
      // Stored only after a successful save, and before the status goes out, so a watch that asks
      // again on receiving it already gets the recent state.
      last_saved_at_.store(options_.clock->Now().UnixMicros());
      SendStatus(texts::SavedStatus);
    } else {
      SendStatus(texts::SaveFailedStatus);
    }
  } catch (const std::exception& failure) {
    AppServices::Log("Watch: recording failed: [{}] {}", FailureTypeName(failure), failure.what());
    // Only completed sentences are returned, not the partial one. The saved time stays untouched,
    // so this failure does not cause a received file to be ignored.
    std::string so_far;
    {
      std::lock_guard lock(gate_);
      so_far = recording->transcript;
    }
    SendToWatch(texts::ResultType, so_far);
  }
  // The recogniser is disposed (its sessions closed and joined) with the
  // recording; later audio waits for the next start.
  recognizer.reset();
  std::lock_guard lock(gate_);
  recording->finished = true;
  // Matters when an exception left the read loop early, with the channel still open.
  recording->channel.Complete();
}

void WatchBridge::OnFileReceived(const std::optional<std::string>& path) {
  try {
    // A live save within RecentWindow wins over the file, so a recording that arrives both ways
    // does not become two notes.
    if (SavedRecently()) {
      AppServices::Log("Watch: file ignored, a recording was just saved");
      return;
    }
    AppServices::Log("Watch: file received: {}", path ? text::SanitizeForDisplay(*path) : std::string("(no path)"));
    std::error_code error;
    if (!path || text::IsBlank(*path) || !std::filesystem::is_regular_file(*path, error)) {
      AppServices::Log("Watch: received file is missing");
      return;
    }
    // Checked before reading, so an oversized file is not loaded into memory. If the size cannot
    // be read, file_size returns the largest possible value, which ends up here as well.
    if (std::filesystem::file_size(*path, error) > options_.max_file_bytes) {
      AppServices::Log("Watch: received file is too large");
      SendStatus(texts::SaveFailedStatus);
      return;
    }
    // The session may remove the file once this call returns: the copy is
    // made now.
    const std::optional<std::string> bytes = files::Read(*path);
    if (!bytes) {
      AppServices::Log("Watch: received file could not be read");
      return;
    }
    const std::string folder = files::Join(options_.data_directory(), texts::ReceivedFolder);
    files::EnsureDirectory(folder);
    // Local time names the copy: 5 March 2024, 09:07:02 gives 20240305-090702 between the prefix
    // and the suffix.
    const CivilTime local = options_.clock->Now().ToLocal();
    const std::string copy =
        files::Join(folder, fmt::format("{}{:04}{:02}{:02}-{:02}{:02}{:02}{}", texts::ReceivedPrefix, local.year,
                                        local.month, local.day, local.hour, local.minute, local.second,
                                        texts::ReceivedSuffix));
    files::WriteAtomic(copy, *bytes, 0600);
    work_.Post([this, copy] { ImportReceivedFile(copy); });
  } catch (const std::exception& failure) {
    AppServices::Log("Watch: file failed: [{}] {}", FailureTypeName(failure), failure.what());
    SendStatus(texts::SaveFailedStatus);
  }
}

// Runs on a worker, so the session's call does not wait for the transcription. The bytes are
// passed on as received, without BuildWav, and this method leaves the copy in place whatever the
// outcome.
void WatchBridge::ImportReceivedFile(const std::string& path) {
  try {
    const std::optional<std::string> bytes = files::Read(path);
    // Thrown so that the handler below both logs it and reports the failed save to the watch.
    if (!bytes) throw std::runtime_error("the copy could not be read");
    AppServices::Log("Watch: importing {} ({} bytes)", path, bytes->size());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    const std::string text = options_.make_transcriber()->TranscribeChunkAsync(
        std::span<const uint8_t>(data, bytes->size()), std::string(voice::RecorderOptions::DefaultLanguage),
        stopping_.Token());
    if (text::IsBlank(text)) {
      AppServices::Log("Watch: nothing heard in the file");
      SendStatus(texts::NothingHeardStatus);
      return;
    }
    // A file never moves the saved-recently time.
    SendStatus(SaveNote(text, "file") ? texts::SavedStatus : texts::SaveFailedStatus);
  } catch (const std::exception& failure) {
    AppServices::Log("Watch: file import failed: [{}] {}", FailureTypeName(failure), failure.what());
    SendStatus(texts::SaveFailedStatus);
  }
}

}  // namespace quelo
