#pragma once
// PendingDictations: the audio of dictations whose transcript is not
// complete yet, kept durably until it is, and transcribed at the next
// start. A dictation's audio is at every moment in one file that start-up
// reads:
//
// - while it records, in the recorder's working file `voice-recording.wav`
//   in the data folder, next to its journal `voice-recording.json` (start
//   time, account, language), written before the recording starts;
// - at its stop, when part of it was not transcribed (a quit gave the
//   waits up), that part goes to `pending-dictations/<note id>.wav` and its
//   record `<note id>.json` (written in that order, each atomically,
//   before the note is stored; the record keeps the text recognised until
//   the note is stored); then the note is stored (ending with
//   texts::UntranscribedRest), the record marked stored, and last the
//   working file and journal removed;
// - a working file whose journal is still there at start-up (or at the
//   next recording's start) belongs to a dictation that never ended: unless
//   its note or record was stored, it becomes a pending dictation whose
//   note is still to be stored, with the whole recording as its rest.
//
// A dictation's files and its note share one id, made from its start time
// in UTC, so no time zone or setting changes it between two starts; files
// and notes an earlier version named from the local time are found by
// every id that time can have had.
//
// ResumePendingDictations, at start-up and at every session change, takes
// the dictations of the account signed in (others wait for a resume with
// theirs; one at a time, a call during another makes it run again): it stores the
// notes still to be stored (the recognised text and the marker),
// transcribes each rest in pieces of the recording's chunk length, writes
// the rest and the digest of the completed note text into the record, then
// the note (the rest replaces the marker, or follows the text when the user
// removed it), then removes the files. A kill between any two steps leaves
// a state the next start completes; a rest is written into its note once.
// Audio that is missing or whose header cannot be right is not sent: the
// marker gives way to a text saying the rest was lost (a damaged file is
// kept aside, `<name>.damaged-<stamp>`), and the log says so in one line;
// missing means no copy anywhere in the folder: sound audio set aside by
// an earlier start is taken back. A file without a readable record is
// completed from its note when the account signed in holds it, waits when
// another account does, and is set aside only when none does (sound audio
// as `<name>.unclaimed-<stamp>`).
// A dictation whose transcription fails waits for the next start; one
// whose note was deleted is dropped. Files: folder 0700, files 0600.
//
// Thread-safety: the working file and journal steps and the listing of a
// resume are serialised by one process-wide lock; a resume handles the
// dictations listed when it began, a stop only adds a new note's files.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture_service.h"
#include "util/cancellation.h"
#include "util/utc_time.h"
#include "voice/recording_records.h"
#include "voice/remote_audio_api_client.h"
#include "voice/voice_context.h"

namespace quelo::voice {

struct PendingDictation {
  std::string note_id;
  std::optional<std::string> owner;
  std::string language;
  std::string stored_title;      // the note's title when it was stored
  bool title_from_rest = false;  // that title was made from the marker alone
  // False until the note is stored; meanwhile the note is made from these.
  bool note_stored = true;
  std::optional<UtcTime> started;
  std::string text;
  std::string summary;
  // Once transcribed: the rest (empty: none), what the note says was lost,
  // and the digest of the note text completed with them.
  std::optional<std::string> rest;
  std::string lost;
  std::optional<std::string> completed_digest;
};

// The dictation being recorded, as its journal keeps it.
struct DictationJournal {
  UtcTime started;
  std::optional<std::string> owner;
  std::string language;
};

class PendingDictations {
 public:
  static constexpr std::string_view FolderName = "pending-dictations";
  static constexpr std::string_view JournalFileName = "voice-recording.json";

  explicit PendingDictations(const std::string& data_directory);

  // Keeps the audio, then the record. Throws std::system_error when either
  // cannot be written (the audio is removed again then).
  void Save(const PendingDictation& dictation, std::span<const uint8_t> wav) const;
  // Replaces the record (atomically). Throws std::system_error.
  void WriteRecord(const PendingDictation& dictation) const;
  // The pending dictations whose record can be read.
  std::vector<PendingDictation> List() const;
  // Note ids of the folder's records that cannot be read and of its audio
  // files without a record.
  std::vector<std::string> Unlisted() const;
  std::optional<std::vector<uint8_t>> ReadAudio(const std::string& note_id) const;
  bool HasRecord(const std::string& note_id) const;
  // The audio first, then the record.
  void Remove(const std::string& note_id) const;
  // Moves the dictation's audio (and with `record`, its record) aside; the
  // new names: "<name>.damaged-<stamp>", or for sound audio
  // "<name>.unclaimed-<stamp>".
  std::vector<std::string> MoveAside(const std::string& note_id, bool record) const;
  // The set-aside copies of the dictation's audio, newest first.
  std::vector<std::string> SetAsideAudio(const std::string& note_id) const;
  // The newest set-aside copy that is sound audio, renamed back to the
  // dictation's audio file; none when there is no such copy.
  std::optional<std::vector<uint8_t>> TakeBackSetAsideAudio(const std::string& note_id) const;
  const std::string& Folder() const { return folder_; }

  // The recorder's working file and the journal beside it.
  std::string WorkingFile() const;
  std::string JournalFile() const;
  // Before a recording: an earlier working file whose dictation never
  // ended is kept (RecoverWorkingRecording), then the journal is written.
  // Throws std::system_error when either fails (the recording must not
  // start: it would replace audio not kept).
  void BeginRecording(const DictationJournal& journal) const;
  // The dictation's note and rest are stored: the working file (kept in
  // diagnostic mode) and then the journal go.
  void EndRecording() const;
  // A working file with its journal is a dictation that never ended; it
  // becomes a pending dictation whose note is still to be stored (nothing
  // when its note or record exists: the stop got that far). Throws
  // std::system_error when the file cannot be moved.
  void RecoverWorkingRecording() const;

  // The process-wide lock of the working file, the journal and a resume's
  // listing, and the two steps above for a caller that holds it.
  static std::unique_lock<std::mutex> LockWorking();
  void RecoverLocked() const;
  void EndLocked() const;

 private:
  std::string PathFor(const std::string& note_id, std::string_view extension) const;

  std::string data_directory_;
  std::string folder_;
};

// One WAV of the chunks' samples in order (their sample rate is the
// first's); empty when they hold none that the speech service would hear
// (shorter or quieter than its silence gate lets through).
std::vector<uint8_t> JoinChunkAudio(const std::vector<AudioChunk>& chunks);

// The text a note is stored with while its rest is still to come.
std::string WithUntranscribedRest(std::string_view text);

// The note's text with the transcribed rest, and after it the text saying
// what was lost (if any), in place of the marker (after the text when the
// marker is gone; the marker only removed when both are blank).
std::string CompleteWithRest(std::string_view content, std::string_view rest, std::string_view lost = {});

// A stopped dictation to be stored.
struct FinishedDictation {
  UtcTime started;
  std::string text;  // what was recognised
  std::string summary;
  std::string language;
  std::vector<uint8_t> rest;  // WAV of what was not transcribed; empty: none
};

// Stores the note of a stopped dictation, and its rest as a pending
// dictation (first the rest, then the note), then ends the journal. None
// (with the capture service's error) when there is nothing to store. When
// the rest cannot be kept nothing is stored and the journal stays (the next
// start recovers the whole recording): throws std::runtime_error with a
// text for the user. Failures of the capture service propagate (the journal
// or the record keeps the dictation).
std::optional<MemoryItem> StoreDictation(CaptureService& capture, const FinishedDictation& dictation,
                                         const std::string& data_directory, std::optional<std::string>& error);

// Recovers a working recording left by a dictation that never ended, then
// transcribes the pending dictations of the account signed in now and
// completes their notes (see above). While another call runs, returns at
// once and that call takes another turn. The transcriber: the given one, else
// the speech service's chunk client. Ends at the token (OperationCanceled).
void ResumePendingDictations(CaptureService& capture, const CancellationToken& token, VoiceContext context = {},
                             std::shared_ptr<IRemoteTranscriber> transcriber = nullptr);

}  // namespace quelo::voice
