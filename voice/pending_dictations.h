#pragma once
// PendingDictations: the audio of dictations that a quit cut short before
// it was transcribed, kept beside the notes that hold the rest of their
// transcript, and transcribed at the next start. A note stored so carries
// texts::UntranscribedRest at the end of its text meanwhile. Each pending
// dictation is a WAV of its untranscribed part, `<note id>.wav`, and the
// record of its note, `<note id>.json` (owner, language, the title the
// note was stored with), written in that order, each atomically, in the
// private folder `<data>/pending-dictations` (0700, files 0600).
//
// ResumePendingDictations transcribes those of the account signed in
// (others wait for a start with theirs), in pieces of the recording's
// chunk length, and completes each note: the text replaces the marker (or
// is appended when the user removed it) and the files go; a note left
// without words goes too. A dictation whose transcription fails waits for
// the next start; one whose note was deleted is dropped.
//
// Thread-safety: no shared mutable state; Resume runs once, at start-up,
// while recordings only add files of new notes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capture_service.h"
#include "util/cancellation.h"
#include "voice/recording_records.h"
#include "voice/remote_audio_api_client.h"
#include "voice/voice_context.h"

namespace quelo::voice {

struct PendingDictation {
  std::string note_id;
  std::optional<std::string> owner;
  std::string language;
  std::string stored_title;     // the note's title when it was stored
  bool title_from_rest = false;  // that title was made from the marker alone
};

class PendingDictations {
 public:
  static constexpr std::string_view FolderName = "pending-dictations";

  explicit PendingDictations(const std::string& data_directory);

  // Keeps the audio for the note. Throws std::system_error when it cannot
  // be written (nothing is kept then).
  void Save(const PendingDictation& dictation, std::span<const uint8_t> wav) const;
  // The pending dictations whose record is complete.
  std::vector<PendingDictation> List() const;
  std::optional<std::vector<uint8_t>> ReadAudio(const std::string& note_id) const;
  void Remove(const std::string& note_id) const;
  const std::string& Folder() const { return folder_; }

 private:
  std::string PathFor(const std::string& note_id, std::string_view extension) const;

  std::string folder_;
};

// One WAV of the chunks' samples in order (their sample rate is the
// first's); empty when they hold none that the speech service would hear
// (shorter or quieter than its silence gate lets through).
std::vector<uint8_t> JoinChunkAudio(const std::vector<AudioChunk>& chunks);

// The note's text with the transcribed rest in place of the marker (after
// the text when the marker is gone; the marker only removed when the rest
// is blank).
std::string CompleteWithRest(std::string_view content, std::string_view rest);

// Transcribes the pending dictations of the account signed in now and
// completes their notes (see above). The transcriber: the given one, else
// the speech service's chunk client. Ends at the token (OperationCanceled).
void ResumePendingDictations(CaptureService& capture, const CancellationToken& token, VoiceContext context = {},
                             std::shared_ptr<IRemoteTranscriber> transcriber = nullptr);

}  // namespace quelo::voice
