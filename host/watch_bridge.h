#pragma once
// WatchBridge: the desktop side of a companion watch application. Over a
// WatchSession it receives a recording streamed as raw PCM (16 kHz mono,
// 16-bit) between a start and a stop message, transcribes it live (partial
// texts and sentences go back to the watch as they arrive) and saves the
// transcript as a note, falling back to one WAV transcription when the
// live path heard nothing; it answers status requests, and imports a
// recording transferred as a WAV file unless a streamed one was saved
// within the last two minutes. Audio that arrives while no recording is
// open waits (at most 300 pieces) and opens the next one.
//
// Each recording keeps its own transcript, audio queue and live
// recogniser (disposed once it stopped), so a new start never changes what
// a finishing recording saves. On this desktop the session reports "not
// supported" and Activate only logs that.
//
// Thread-safety: the session's callbacks may arrive on any thread. One
// gate guards the recordings and the waiting audio; it is never held
// across a send or a blocking call. The destructor closes the open
// recording, cancels the work and joins it.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/watch_session.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/thread_pool.h"
#include "util/utc_time.h"
#include "voice/remote_audio_api_client.h"
#include "voice/streaming_recognizer.h"

namespace quelo {

namespace watch_texts {
// Keys and values agreed with the watch application.
inline constexpr std::string_view ActionKey = "action";
inline constexpr std::string_view TextKey = "text";  // the speech protocol's sentence text member
inline constexpr std::string_view StateKey = "state";
inline constexpr std::string_view StatusKey = "status";
inline constexpr std::string_view StartAction = "start";
inline constexpr std::string_view StopAction = "stop";
inline constexpr std::string_view StatusAction = "status";
inline constexpr std::string_view StatusReplyType = "statusReply";
inline constexpr std::string_view RecentState = "recent";
inline constexpr std::string_view IdleState = "idle";
inline constexpr std::string_view StartedType = "started";
inline constexpr std::string_view PartialType = "partial";
inline constexpr std::string_view SentenceType = "sentence";
inline constexpr std::string_view ResultType = "result";
inline constexpr std::string_view SavedStatus = "saved";
inline constexpr std::string_view SaveFailedStatus = "saveFailed";
inline constexpr std::string_view NothingHeardStatus = "nothingHeard";
// Received files: <data>/watch-received/watch-<local yyyyMMdd-HHmmss>.wav
inline constexpr std::string_view ReceivedFolder = "watch-received";
inline constexpr std::string_view ReceivedPrefix = "watch-";
inline constexpr std::string_view ReceivedSuffix = ".wav";
}  // namespace watch_texts

struct WatchBridgeOptions {
  // Default: UnsupportedWatchSession().
  std::shared_ptr<WatchSession> session;
  const Clock* clock = &Clock::System();
  // Stores a transcript as a note (text, capture time, error out); gives
  // the new item's id. Default: the capture service's ImportNote.
  std::function<std::optional<std::string>(const std::string&, UtcTime, std::optional<std::string>&)> save_note;
  // Default: AppServices::DataDirectory.
  std::function<std::string()> data_directory;
  // The live recogniser of one recording; default: a TranscriptionPipeline
  // with the published settings and the recogniser's default model.
  std::function<std::unique_ptr<voice::IStreamingRecognizer>()> make_recognizer;
  // One-piece transcription; default: the chunk transcription client.
  std::function<std::shared_ptr<voice::IRemoteTranscriber>()> make_transcriber;
  // A received file larger than this is not imported.
  std::size_t max_file_bytes = 64u << 20;
};

class WatchBridge final : public WatchSessionDelegate {
 public:
  using Options = WatchBridgeOptions;
  static constexpr std::size_t MaxPendingChunks = 300;
  static constexpr std::chrono::minutes RecentWindow{2};
  static constexpr int32_t SampleRate = 16000;

  explicit WatchBridge(Options options = Options());
  ~WatchBridge() override;
  WatchBridge(const WatchBridge&) = delete;
  WatchBridge& operator=(const WatchBridge&) = delete;

  // Activates the session (logs "not supported" where there is none).
  void Activate();

  void OnActivationCompleted(WatchActivationState state, const std::string& error) override;
  void OnDeactivated() override;
  void OnWatchStateChanged() override;
  void OnMessage(const WatchDictionary& message) override;
  void OnMessageWithReply(const WatchDictionary& message, std::function<void(const WatchPayload&)> reply) override;
  void OnMessageData(const std::vector<uint8_t>& data) override;
  void OnFileReceived(const std::optional<std::string>& path) override;

  // Waits for the recordings' workers and file imports (tests).
  void WaitForWork() { work_.Wait(); }
  std::size_t PendingChunks() const;

 private:
  struct Recording;

  void SendToWatch(std::string_view type, const std::string& text);
  void SendStatus(std::string_view status);
  void Deliver(const WatchPayload& payload);
  void ProcessRecording(const std::shared_ptr<Recording>& recording);
  void ImportReceivedFile(const std::string& path);
  // Stores the text as a note; gives whether an item came back.
  bool SaveNote(const std::string& text, std::string_view origin);
  bool SavedRecently() const;

  Options options_;
  mutable std::mutex gate_;  // guards the fields below and each recording's texts
  std::shared_ptr<Recording> current_;
  std::deque<std::vector<uint8_t>> pending_chunks_;
  // Microseconds since the epoch of the last saved streamed recording.
  std::atomic<int64_t> last_saved_at_{INT64_MIN};

  CancellationSource stopping_;
  TaskGroup work_;  // last: joined first
};

}  // namespace quelo
