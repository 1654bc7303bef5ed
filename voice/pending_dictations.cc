#include "voice/pending_dictations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "capture/capture_texts.h"
#include "capture/item_text.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/wav_format.h"
#include "voice/audio_recorder.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

constexpr std::string_view kAudioExtension = ".wav";
constexpr std::string_view kRecordExtension = ".json";
// A record holds a dictation's text and summary: far below this.
constexpr std::size_t kRecordLimit = std::size_t{16} << 20;
// The separator between the transcript and the marker.
constexpr std::string_view kRestSeparator = "\n\n";
// The longest title of a note (as the capture service cuts it).
constexpr int kTitleMax = 60;
// The header of a working file is read from its first bytes only (the
// recorder's probe and a sample more).
constexpr std::size_t kHeaderProbe = AudioRecorder::HeaderProbeBytes + 2;

// The working file, its journal and a resume's listing change under it.
std::mutex& WorkingMutex() {
  static std::mutex mu;
  return mu;
}

// A note id names files here only when it is a plain name.
bool IsPlainId(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A working file whose header is whole and no sample follows it.
bool HoldsNoSamples(const std::string& path) {
  std::vector<uint8_t> header(kHeaderProbe);
  std::size_t got = 0;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    while (got < header.size()) {
      const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  if (got < kWavHeaderBytes) return true;  // not even the header was written
  const PcmWavCheck check = CheckPcmWav(std::span<const uint8_t>(header.data(), got));
  return check.ok() && check.data_bytes == 0;
}

// Every id a dictation started at that instant may be known by: this
// version's (from the time in UTC), then those that earlier versions
// derived from the local time, for every offset a zone has (-12:00 to
// +14:00 in quarter hours), so a file or note they left is found whatever
// the zone was then and is now.
std::vector<std::string> IdsOfDictation(UtcTime started) {
  std::vector<std::string> ids{item_text::NoteId(started)};
  for (int minutes = -12 * 60; minutes <= 14 * 60; minutes += 15) {
    if (minutes != 0) ids.push_back(item_text::LocalTimeNoteId(started, minutes));
  }
  return ids;
}

// The name a set-aside copy of sound audio gets: nothing is wrong with it,
// only nobody here claims it.
constexpr std::string_view kUnclaimedReason = "unclaimed";

std::string Bytes(std::span<const uint8_t> data) {
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

std::optional<PendingDictation> ParseRecord(const std::string& text, const std::string& expected_id) {
  const json::Json record = json::ParseOrDiscarded(text);
  if (!record.is_object()) return std::nullopt;
  const auto note = json::StringMember(record, "note");
  if (!note || *note != expected_id) return std::nullopt;
  const auto flag = [&](std::string_view name, bool fallback) {
    const auto found = record.find(name);
    return found != record.end() && found->is_boolean() ? found->get<bool>() : fallback;
  };
  PendingDictation dictation;
  dictation.note_id = *note;
  dictation.owner = json::StringMember(record, "owner");
  dictation.language = json::StringMember(record, "language").value_or(std::string(RecorderOptions::DefaultLanguage));
  dictation.stored_title = json::StringMember(record, "storedTitle").value_or("");
  dictation.title_from_rest = flag("titleFromRest", false);
  dictation.note_stored = flag("noteStored", true);
  const auto started = record.find("started");
  if (started != record.end() && started->is_number_integer()) {
    dictation.started = UtcTime::FromUnixMicros(started->get<int64_t>());
  }
  dictation.text = json::StringMember(record, "text").value_or("");
  dictation.summary = json::StringMember(record, "summary").value_or("");
  dictation.rest = json::StringMember(record, "rest");
  dictation.lost = json::StringMember(record, "lost").value_or("");
  dictation.completed_digest = json::StringMember(record, "completed");
  // A note still to be stored needs its start (its id follows from it).
  if (!dictation.note_stored && !dictation.started) return std::nullopt;
  return dictation;
}

}  // namespace

PendingDictations::PendingDictations(const std::string& data_directory)
    : data_directory_(data_directory), folder_(files::Join(data_directory, FolderName)) {}

std::string PendingDictations::PathFor(const std::string& note_id, std::string_view extension) const {
  if (!IsPlainId(note_id)) throw std::invalid_argument("The note id cannot name a file.");
  return files::Join(folder_, note_id + std::string(extension));
}

std::string PendingDictations::WorkingFile() const { return files::Join(data_directory_, AudioRecorder::WorkingFileName); }
std::string PendingDictations::JournalFile() const { return files::Join(data_directory_, JournalFileName); }

void PendingDictations::Save(const PendingDictation& dictation, std::span<const uint8_t> wav) const {
  files::EnsureDirectory(folder_, 0700);
  const std::string audio = PathFor(dictation.note_id, kAudioExtension);
  files::WriteAtomic(audio, Bytes(wav), 0600);
  try {
    WriteRecord(dictation);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(audio, ignored);
    throw;
  }
}

void PendingDictations::WriteRecord(const PendingDictation& dictation) const {
  files::EnsureDirectory(folder_, 0700);
  json::OrderedJson record = json::OrderedJson::object();
  record["note"] = dictation.note_id;
  record["owner"] = json::OrNull(dictation.owner);
  record["language"] = dictation.language;
  record["storedTitle"] = dictation.stored_title;
  record["titleFromRest"] = dictation.title_from_rest;
  record["noteStored"] = dictation.note_stored;
  if (dictation.started) record["started"] = dictation.started->UnixMicros();
  if (!dictation.note_stored) {
    record["text"] = dictation.text;
    record["summary"] = dictation.summary;
  }
  if (dictation.rest) {
    record["rest"] = *dictation.rest;
    record["lost"] = dictation.lost;
  }
  if (dictation.completed_digest) record["completed"] = *dictation.completed_digest;
  files::WriteAtomic(PathFor(dictation.note_id, kRecordExtension), json::Compact(record), 0600);
}

std::vector<PendingDictation> PendingDictations::List() const {
  std::vector<PendingDictation> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::filesystem::path& path = entry.path();
    const std::string id = path.stem().string();
    if (path.extension() != kRecordExtension || !IsPlainId(id)) continue;
    if (auto dictation = ParseRecord(files::ReadDataFile(path.string(), kRecordLimit).bytes.value_or(""), id)) {
      found.push_back(std::move(*dictation));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const PendingDictation& a, const PendingDictation& b) { return a.note_id < b.note_id; });
  return found;
}

std::vector<std::string> PendingDictations::Unlisted() const {
  std::set<std::string> records;
  std::set<std::string> unreadable;
  std::set<std::string> audio;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::filesystem::path& path = entry.path();
    const std::string id = path.stem().string();
    if (!IsPlainId(id)) continue;
    if (path.extension() == kRecordExtension) {
      records.insert(id);
      if (!ParseRecord(files::ReadDataFile(path.string(), kRecordLimit).bytes.value_or(""), id)) unreadable.insert(id);
    } else if (path.extension() == kAudioExtension) {
      audio.insert(id);
    }
  }
  std::set<std::string> unlisted = unreadable;
  for (const std::string& id : audio) {
    if (!records.contains(id)) unlisted.insert(id);
  }
  return std::vector<std::string>(unlisted.begin(), unlisted.end());
}

std::optional<std::vector<uint8_t>> PendingDictations::ReadAudio(const std::string& note_id) const {
  const auto bytes = files::Read(PathFor(note_id, kAudioExtension));
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

bool PendingDictations::HasRecord(const std::string& note_id) const {
  return files::Exists(PathFor(note_id, kRecordExtension));
}

void PendingDictations::Remove(const std::string& note_id) const {
  std::error_code ignored;
  // The audio first: a record left without it is finished at the next
  // start (it holds the rest once transcribed, and otherwise its note says
  // the rest was lost), whereas audio without a record has no owner.
  std::filesystem::remove(PathFor(note_id, kAudioExtension), ignored);
  std::filesystem::remove(PathFor(note_id, kRecordExtension), ignored);
}

std::vector<std::string> PendingDictations::MoveAside(const std::string& note_id, bool record) const {
  std::vector<std::string> moved;
  for (const std::string_view extension : {kAudioExtension, kRecordExtension}) {
    if (extension == kRecordExtension && !record) continue;
    const std::string path = PathFor(note_id, extension);
    if (!files::Exists(path)) continue;
    // Sound audio is not damaged: it is only unclaimed.
    std::string_view reason = "damaged";
    if (extension == kAudioExtension) {
      const auto audio = files::Read(path);
      if (audio && CheckPcmWav(std::span(reinterpret_cast<const uint8_t*>(audio->data()), audio->size())).ok()) {
        reason = kUnclaimedReason;
      }
    }
    if (auto aside = files::MoveAside(path, reason)) moved.push_back(*aside);
  }
  return moved;
}

std::vector<std::string> PendingDictations::SetAsideAudio(const std::string& note_id) const {
  const std::string prefix = note_id + std::string(kAudioExtension) + ".";
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && !files::TempTarget(name)) found.push_back(entry.path().string());
  }
  // Their names end with the time they were set aside: newest first.
  std::sort(found.rbegin(), found.rend());
  return found;
}

std::optional<std::vector<uint8_t>> PendingDictations::TakeBackSetAsideAudio(const std::string& note_id) const {
  for (const std::string& path : SetAsideAudio(note_id)) {
    const auto bytes = files::Read(path);
    if (!bytes) continue;
    std::vector<uint8_t> audio(bytes->begin(), bytes->end());
    if (!CheckPcmWav(audio).ok()) continue;
    std::filesystem::rename(path, PathFor(note_id, kAudioExtension));  // throws: the copy stays where it is
    files::SyncDirectory(folder_);
    AppServices::Log("Voice: the audio of note {} that was set aside as {} is its rest; it is taken back", note_id,
                     std::filesystem::path(path).filename().string());
    return audio;
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> PendingDictations::LockWorking() { return std::unique_lock(WorkingMutex()); }

void PendingDictations::BeginRecording(const DictationJournal& journal) const {
  std::lock_guard lock(WorkingMutex());
  RecoverLocked();
  json::OrderedJson record = json::OrderedJson::object();
  record["started"] = journal.started.UnixMicros();
  record["owner"] = json::OrNull(journal.owner);
  record["language"] = journal.language;
  files::WriteAtomic(JournalFile(), json::Compact(record), 0600);
}

void PendingDictations::EndRecording() const {
  std::lock_guard lock(WorkingMutex());
  EndLocked();
}

void PendingDictations::EndLocked() const {
  std::error_code ignored;
  if (!AudioRecorder::DiagnosticModeSet()) std::filesystem::remove(WorkingFile(), ignored);
  std::filesystem::remove(JournalFile(), ignored);
}

void PendingDictations::RecoverWorkingRecording() const {
  std::lock_guard lock(WorkingMutex());
  RecoverLocked();
}

void PendingDictations::RecoverLocked() const {
  const std::string journal_path = JournalFile();
  const files::ReadOutcome journal_read = files::ReadDataFile(journal_path);
  // A working file without a journal is a finished recording kept for
  // diagnostics (or none): the next recording replaces it. A journal that
  // too large (set aside unread) is a damaged one below.
  if (!journal_read.bytes && journal_read.failure != files::ReadFailure::kTooLarge) return;
  const std::optional<std::string> journal_text = journal_read.bytes.value_or(std::string());
  const std::string working = WorkingFile();
  std::error_code ignored;
  const json::Json journal = json::ParseOrDiscarded(*journal_text);
  DictationJournal dictation;
  const auto started = journal.is_object() ? journal.find("started") : journal.end();
  if (started != journal.end() && started->is_number_integer()) {
    dictation.started = UtcTime::FromUnixMicros(started->get<int64_t>());
    dictation.owner = json::StringMember(journal, "owner");
    dictation.language = json::StringMember(journal, "language").value_or(std::string(RecorderOptions::DefaultLanguage));
  } else {
    // Unreadable: the recording is still kept, for the account signed in,
    // dated by the working file.
    struct stat info {};
    dictation.started = ::stat(working.c_str(), &info) == 0 ? UtcTime::FromUnixSeconds(info.st_mtime) : UtcTime::Now();
    dictation.owner = CaptureService::CurrentOwnerId();
    dictation.language = std::string(RecorderOptions::DefaultLanguage);
    AppServices::Log("Voice: the journal of the last recording could not be read; its audio is kept all the same");
  }
  const std::vector<std::string> ids = IdsOfDictation(dictation.started);
  const std::string& note_id = ids.front();
  const std::string kept_audio = PathFor(note_id, kAudioExtension);
  // The stop got as far as the record, or the note: nothing is missing.
  // Either may carry the id an earlier version gave it.
  const bool stopped = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return HasRecord(id); }) ||
                       !MemoryItemRepository(dictation.owner).GetByIds(ids).empty();
  if (stopped) {
    std::filesystem::remove(working, ignored);
    std::filesystem::remove(journal_path, ignored);
    return;
  }
  if (files::Exists(working)) {
    if (HoldsNoSamples(working)) {
      // Killed before the first sample: nothing was said.
      std::filesystem::remove(working, ignored);
    } else {
      files::EnsureDirectory(folder_, 0700);
      std::filesystem::rename(working, kept_audio);  // throws: the journal stays, nothing is lost
      std::filesystem::permissions(kept_audio, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                   ignored);
      files::SyncDirectory(folder_);
      files::SyncDirectory(data_directory_);
    }
  }
  if (files::Exists(kept_audio)) {
    PendingDictation pending;
    pending.note_id = note_id;
    pending.owner = dictation.owner;
    pending.language = dictation.language;
    pending.title_from_rest = true;
    pending.note_stored = false;
    pending.started = dictation.started;
    WriteRecord(pending);
    AppServices::Log("Voice: a dictation that never ended is kept as note {}, to be transcribed", note_id);
  }
  std::filesystem::remove(journal_path, ignored);
}

std::vector<uint8_t> JoinChunkAudio(const std::vector<AudioChunk>& chunks) {
  std::vector<uint8_t> pcm;
  int32_t sample_rate = 0;
  for (const AudioChunk& chunk : chunks) {
    const int64_t offset = FindDataOffset(chunk.Data);
    if (offset < 0 || static_cast<std::size_t>(offset) >= chunk.Data.size()) continue;
    if (sample_rate == 0) sample_rate = AnalyzeWav(chunk.Data).sample_rate;
    std::size_t length = chunk.Data.size() - static_cast<std::size_t>(offset);
    length -= length % 2;  // whole samples
    pcm.insert(pcm.end(), chunk.Data.begin() + offset, chunk.Data.begin() + offset + static_cast<std::ptrdiff_t>(length));
  }
  if (pcm.empty()) return {};
  std::vector<uint8_t> wav = BuildWav(pcm, sample_rate);
  // What the silence gate would drop would give no text either.
  const WavAnalysis level = AnalyzeWav(wav);
  if (level.seconds < RemoteAudioApiClient::MinChunkSeconds || level.peak < RemoteAudioApiClient::MinChunkPeak) {
    return {};
  }
  return wav;
}

std::string WithUntranscribedRest(std::string_view text) {
  std::string note = text::TrimEnd(text);
  if (!note.empty()) note += kRestSeparator;
  note += texts::UntranscribedRest;
  return note;
}

std::string CompleteWithRest(std::string_view content, std::string_view rest, std::string_view lost) {
  std::string text = text::Trim(rest);
  if (!lost.empty()) text += (text.empty() ? "" : std::string(kRestSeparator)) + std::string(lost);
  const std::size_t marker = content.find(texts::UntranscribedRest);
  if (marker == std::string_view::npos) {
    if (text.empty()) return std::string(content);
    return text::TrimEnd(content) + std::string(kRestSeparator) + text;
  }
  std::string before = text::TrimEnd(content.substr(0, marker));
  const std::string after = text::TrimStart(content.substr(marker + texts::UntranscribedRest.size()));
  std::string completed = before;
  if (!text.empty()) completed += (before.empty() ? "" : std::string(kRestSeparator)) + text;
  if (!after.empty()) completed += (completed.empty() ? "" : std::string(kRestSeparator)) + after;
  return completed;
}

std::optional<MemoryItem> StoreDictation(CaptureService& capture, const FinishedDictation& dictation,
                                         const std::string& data_directory, std::optional<std::string>& error) {
  const PendingDictations store(data_directory);
  // A resume lists no dictation halfway through its stop.
  const auto lock = PendingDictations::LockWorking();
  const bool has_rest = !dictation.rest.empty();
  PendingDictation pending;
  if (has_rest) {
    // The rest and the recognised text are kept before the note exists: a
    // kill from here on leaves a record that the next start completes.
    pending.note_id = item_text::NoteId(dictation.started);
    pending.owner = CaptureService::CurrentOwnerId();
    pending.language = dictation.language;
    pending.title_from_rest = text::IsBlank(dictation.text);
    pending.note_stored = false;
    pending.started = dictation.started;
    pending.text = dictation.text;
    pending.summary = dictation.summary;
    try {
      store.Save(pending, dictation.rest);
    } catch (const std::exception& e) {
      AppServices::Log("Voice: the untranscribed audio could not be kept ({}); the recording is recovered at the next start",
                       e.what());
      throw std::runtime_error(std::string(texts::RestNotKept));
    }
  }
  NoteInput note{has_rest ? WithUntranscribedRest(dictation.text) : dictation.text, dictation.summary};
  std::optional<MemoryItem> item = capture.ImportNote(note, dictation.started, error);
  if (has_rest && item) {
    if (item->Id != pending.note_id) {
      // The note is known by another id (the local time offset changed):
      // its files follow it.
      const std::string old_id = pending.note_id;
      pending.note_id = item->Id;
      store.Save(pending, dictation.rest);
      store.Remove(old_id);
    }
    pending.note_stored = true;
    pending.stored_title = item->Title;
    pending.text.clear();
    pending.summary.clear();
    store.WriteRecord(pending);
    AppServices::Log("Voice: {:.1f} s of note {} are transcribed at the next start", AnalyzeWav(dictation.rest).seconds,
                     item->Id);
  }
  store.EndLocked();
  return item;
}

namespace {

// The pieces' transcripts joined; throws what the transcriber throws.
std::string TranscribeRest(std::span<const uint8_t> wav, const PcmWavCheck& format, const std::string& language,
                           int32_t chunk_seconds, IRemoteTranscriber& transcriber, const CancellationToken& token) {
  const std::span<const uint8_t> pcm =
      wav.subspan(static_cast<std::size_t>(format.data_offset), static_cast<std::size_t>(format.data_bytes));
  const std::size_t piece_bytes =
      static_cast<std::size_t>(format.sample_rate) * 2 * static_cast<std::size_t>(std::max(1, chunk_seconds));
  std::string transcript;
  for (std::size_t at = 0; at < pcm.size(); at += piece_bytes) {
    token.ThrowIfCancelled();
    const std::vector<uint8_t> piece =
        BuildWav(pcm.subspan(at, std::min(piece_bytes, pcm.size() - at)), format.sample_rate);
    AppendPiece(transcript, transcriber.TranscribeChunkAsync(piece, language, token, token));
  }
  return transcript;
}

// A record that cannot be read, or audio without one: rebuilt from its note
// when the account signed in holds it (the rest is then completed as any).
// When another account holds the note it waits, untouched, for a start of
// that account; only when no account has it is it moved aside, once, with
// one log line.
std::optional<PendingDictation> Rebuild(const PendingDictations& store, const std::string& note_id,
                                        const std::optional<std::string>& owner, const std::string& language) {
  const std::optional<MemoryItem> note = MemoryItemRepository(owner).GetById(note_id);
  if (!note) {
    if (MemoryItemRepository::AnyAccountHolds(note_id)) return std::nullopt;
    const std::vector<std::string> moved = store.MoveAside(note_id, true);
    AppServices::Log("Voice: the pending dictation {} has no readable record and no note in any account; kept aside as {}",
                     note_id, text::Join(moved, ", "));
    return std::nullopt;
  }
  PendingDictation dictation;
  dictation.note_id = note_id;
  dictation.owner = owner;
  dictation.language = language;
  dictation.stored_title = note->Title;
  dictation.title_from_rest = text::Trim(note->Content) == texts::UntranscribedRest;
  store.WriteRecord(dictation);
  AppServices::Log("Voice: the record of the pending dictation of note {} could not be read; it was made again", note_id);
  return dictation;
}

// Completes one dictation of the account signed in. False when it waits
// for a later start.
void ResumeOne(CaptureService& capture, const PendingDictations& store, PendingDictation dictation,
               const RecorderOptions& options, IRemoteTranscriber& transcriber, const CancellationToken& token) {
  const MemoryItemRepository items(dictation.owner);
  std::optional<MemoryItem> note = items.GetById(dictation.note_id);
  if (!dictation.note_stored) {
    if (!note) {
      // A kill came before its note was stored: it is stored now.
      std::optional<std::string> error;
      note = capture.ImportNote(NoteInput{WithUntranscribedRest(dictation.text), dictation.summary},
                                *dictation.started, error);
      if (!note) {
        AppServices::Log("Voice: the note of dictation {} could not be stored: {}", dictation.note_id,
                         error.value_or(""));
        return;
      }
      if (note->Id != dictation.note_id) {
        const std::string old_id = dictation.note_id;
        dictation.note_id = note->Id;
        dictation.title_from_rest = text::IsBlank(dictation.text);
        if (const auto wav = store.ReadAudio(old_id)) {
          store.Save(dictation, *wav);
        } else {
          store.WriteRecord(dictation);
        }
        store.Remove(old_id);
      }
      AppServices::Log("Voice: note {} of a dictation cut short was stored", note->Id);
    }
    dictation.note_stored = true;
    dictation.stored_title = note->Title;
    dictation.title_from_rest = text::IsBlank(dictation.text);
    dictation.text.clear();
    dictation.summary.clear();
    store.WriteRecord(dictation);
  } else if (!note) {
    AppServices::Log("Voice: note {} is gone; its untranscribed audio is removed", dictation.note_id);
    store.Remove(dictation.note_id);
    return;
  }

  if (!dictation.rest) {
    std::string rest;
    std::string lost;
    std::optional<std::vector<uint8_t>> wav = store.ReadAudio(dictation.note_id);
    // A copy set aside by an earlier start is still this dictation's audio.
    if (!wav) wav = store.TakeBackSetAsideAudio(dictation.note_id);
    if (wav) {
      const PcmWavCheck format = CheckPcmWav(*wav);
      if (!format.ok()) {
        const std::vector<std::string> moved = store.MoveAside(dictation.note_id, false);
        AppServices::Log("Voice: the untranscribed audio of note {} is refused, {}; it is kept as {}",
                         dictation.note_id, format.problem, moved.empty() ? std::string("(not moved)") : moved[0]);
        lost = std::string(texts::RestAudioDamaged);
      } else {
        try {
          rest = TranscribeRest(*wav, format, dictation.language, options.ChunkSeconds, transcriber, token);
        } catch (const OperationCanceled&) {
          throw;
        } catch (const std::exception& e) {
          AppServices::Log("Voice: the rest of note {} is transcribed at the next start: {}", dictation.note_id,
                           e.what());
          return;
        }
      }
    } else if (const auto aside = store.SetAsideAudio(dictation.note_id); !aside.empty()) {
      AppServices::Log("Voice: the untranscribed audio of note {} is only in {}, which is damaged; the note says it was lost",
                       dictation.note_id, std::filesystem::path(aside.front()).filename().string());
      lost = std::string(texts::RestAudioDamaged);
    } else {
      AppServices::Log("Voice: the untranscribed audio of note {} is missing; the note says it was lost",
                       dictation.note_id);
      lost = std::string(texts::RestAudioMissing);
    }
    dictation.rest = std::move(rest);
    dictation.lost = std::move(lost);
  }

  note = items.GetById(dictation.note_id);
  if (!note) {
    store.Remove(dictation.note_id);  // deleted meanwhile
    return;
  }
  if (dictation.completed_digest && crypto::Sha256Hex(note->Content) == *dictation.completed_digest) {
    // A kill came after the note was completed, before its files went.
    store.Remove(dictation.note_id);
    return;
  }
  MemoryItem item = *note;
  item.Content = CompleteWithRest(note->Content, *dictation.rest, dictation.lost);
  // The rest goes into the note once: the record says what the note will
  // hold before the note is written.
  dictation.completed_digest = crypto::Sha256Hex(item.Content);
  store.WriteRecord(dictation);
  if (text::IsBlank(item.Content)) {
    // Nothing was said in all of it: no note, as for any empty dictation.
    capture.DeleteItem(item);
    store.Remove(dictation.note_id);
    AppServices::Log("Voice: note {} held no words and was removed", dictation.note_id);
    return;
  }
  if (dictation.title_from_rest && item.Title == dictation.stored_title) {
    item.Title = item_text::TruncateTitle(item_text::TitleFromText(item.Content), kTitleMax);
  }
  if (!capture.UpdateItem(item)) return;
  store.Remove(dictation.note_id);
  if (!dictation.lost.empty()) {
    AppServices::Log("Voice: the rest of note {} was lost; the note says so", dictation.note_id);
  } else if (text::IsBlank(*dictation.rest)) {
    AppServices::Log("Voice: the rest of note {} held no words", dictation.note_id);
  } else {
    AppServices::Log("Voice: the rest of note {} was transcribed", dictation.note_id);
  }
}

// Voice notes of the account that still say their rest is to come but
// have no pending dictation. Audio of theirs that an earlier start set
// aside is taken back: they become pending dictations again (returned).
// Without any (left by an older version killed between its note and its
// files) nothing can be recovered, the note says so. Found through the
// text index, not by reading every note.
std::vector<PendingDictation> ResolveMarkersWithoutRecord(CaptureService& capture, const PendingDictations& store,
                                                          const std::optional<std::string>& owner,
                                                          const std::string& language) {
  constexpr int kLimit = 200;
  const MemoryItemRepository items(owner);
  std::vector<PendingDictation> taken_back;
  for (const std::string& id : items.SearchIdsFullText(std::string(texts::UntranscribedRest), kLimit)) {
    if (!IsPlainId(id) || store.HasRecord(id)) continue;
    std::optional<MemoryItem> note = items.GetById(id);
    if (!note || note->Source != capture_texts::kNoteSource ||
        note->Content.find(texts::UntranscribedRest) == std::string::npos) {
      continue;
    }
    if (store.ReadAudio(id) || store.TakeBackSetAsideAudio(id)) {
      if (auto rebuilt = Rebuild(store, id, owner, language)) taken_back.push_back(std::move(*rebuilt));
      continue;
    }
    const bool damaged = !store.SetAsideAudio(id).empty();
    MemoryItem item = *note;
    item.Content = CompleteWithRest(note->Content, "", damaged ? texts::RestAudioDamaged : texts::RestAudioMissing);
    if (capture.UpdateItem(item)) {
      AppServices::Log("Voice: note {} waited for a rest whose audio is {}; the note says it was lost", id,
                       damaged ? "damaged" : "gone");
    }
  }
  return taken_back;
}

// One resume, for the account signed in when it begins.
void ResumeOnce(CaptureService& capture, const CancellationToken& token, VoiceContext context,
                std::shared_ptr<IRemoteTranscriber> transcriber) {
  token.ThrowIfCancelled();
  context = VoiceContext::Defaults(std::move(context));
  const PendingDictations store(context.data_directory());
  const RecorderOptions options = RecorderOptions::FromSettings(*context.Settings());
  const std::optional<std::string> owner = CaptureService::CurrentOwnerId();
  std::vector<PendingDictation> pending;
  {
    const auto lock = PendingDictations::LockWorking();
    try {
      store.RecoverLocked();
    } catch (const std::exception& e) {
      AppServices::Log("Voice: the recording of a dictation that never ended could not be kept yet: {}", e.what());
    }
    files::RemoveTempFiles(store.Folder());  // of writes a crash interrupted
    pending = store.List();
    for (const std::string& id : store.Unlisted()) {
      try {
        if (auto rebuilt = Rebuild(store, id, owner, options.Language)) pending.push_back(std::move(*rebuilt));
      } catch (const std::exception& e) {
        AppServices::Log("Voice: the pending dictation {} could not be looked at: {}", id, e.what());
      }
    }
    try {
      for (auto& taken_back : ResolveMarkersWithoutRecord(capture, store, owner, options.Language)) {
        pending.push_back(std::move(taken_back));
      }
    } catch (const std::exception& e) {
      AppServices::Log("Voice: notes waiting for a lost rest could not be looked at: {}", e.what());
    }
  }
  if (pending.empty()) return;
  if (!transcriber) transcriber = std::make_shared<RemoteAudioApiClient>(context, options.Model);
  for (const PendingDictation& dictation : pending) {
    token.ThrowIfCancelled();
    if (dictation.owner != owner) continue;  // waits for its account
    // Another account signed in meanwhile: the resume its sign-in starts
    // takes over.
    if (CaptureService::CurrentOwnerId() != owner) return;
    try {
      ResumeOne(capture, store, dictation, options, *transcriber, token);
    } catch (const OperationCanceled&) {
      throw;
    } catch (const std::exception& e) {
      AppServices::Log("Voice: the rest of note {} waits for the next start: {}", dictation.note_id, e.what());
    }
  }
}

// Resumes run one at a time: a call while one runs makes that one take
// another turn (for the account signed in by then) and returns.
std::mutex& ResumeMutex() {
  static std::mutex mu;
  return mu;
}
std::atomic<bool>& ResumeWanted() {
  static std::atomic<bool> wanted{false};
  return wanted;
}

}  // namespace

void ResumePendingDictations(CaptureService& capture, const CancellationToken& token, VoiceContext context,
                             std::shared_ptr<IRemoteTranscriber> transcriber) {
  ResumeWanted().store(true);
  for (;;) {
    std::unique_lock running(ResumeMutex(), std::try_to_lock);
    if (!running.owns_lock()) return;
    while (ResumeWanted().exchange(false)) ResumeOnce(capture, token, context, transcriber);
    running.unlock();
    // A call that came between the last turn and the unlock found the lock
    // taken: its turn is here.
    if (!ResumeWanted().load()) return;
  }
}

}  // namespace quelo::voice
