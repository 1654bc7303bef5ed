#include "voice/pending_dictations.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/item_text.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "util/errors.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/wav_format.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

constexpr std::string_view kAudioExtension = ".wav";
constexpr std::string_view kRecordExtension = ".json";
// The separator between the transcript and the marker.
constexpr std::string_view kRestSeparator = "\n\n";
// The longest title of a note (as the capture service cuts it).
constexpr std::size_t kTitleMax = 60;

// A note id names files here only when it is a plain name.
bool IsPlainId(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

PendingDictations::PendingDictations(const std::string& data_directory)
    : folder_(files::Join(data_directory, FolderName)) {}

std::string PendingDictations::PathFor(const std::string& note_id, std::string_view extension) const {
  if (!IsPlainId(note_id)) throw std::invalid_argument("The note id cannot name a file.");
  return files::Join(folder_, note_id + std::string(extension));
}

void PendingDictations::Save(const PendingDictation& dictation, std::span<const uint8_t> wav) const {
  files::EnsureDirectory(folder_, 0700);
  const std::string audio = PathFor(dictation.note_id, kAudioExtension);
  files::WriteAtomic(audio, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), 0600);
  json::OrderedJson record = json::OrderedJson::object();
  record["note"] = dictation.note_id;
  record["owner"] = json::OrNull(dictation.owner);
  record["language"] = dictation.language;
  record["storedTitle"] = dictation.stored_title;
  record["titleFromRest"] = dictation.title_from_rest;
  try {
    files::WriteAtomic(PathFor(dictation.note_id, kRecordExtension), json::Compact(record), 0600);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(audio, ignored);
    throw;
  }
}

std::vector<PendingDictation> PendingDictations::List() const {
  std::vector<PendingDictation> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != kRecordExtension || !IsPlainId(path.stem().string())) continue;
    const auto text = files::Read(path.string());
    const json::Json record = json::ParseOrDiscarded(text.value_or(""));
    const auto note = record.is_object() ? json::StringMember(record, "note") : std::nullopt;
    if (!note || *note != path.stem().string()) {
      AppServices::Log("Voice: the record of a pending dictation cannot be read: {}", path.filename().string());
      continue;
    }
    PendingDictation dictation;
    dictation.note_id = *note;
    dictation.owner = json::StringMember(record, "owner");
    dictation.language = json::StringMember(record, "language").value_or(std::string(RecorderOptions::DefaultLanguage));
    dictation.stored_title = json::StringMember(record, "storedTitle").value_or("");
    const auto from_rest = record.find("titleFromRest");
    dictation.title_from_rest = from_rest != record.end() && from_rest->is_boolean() && from_rest->get<bool>();
    found.push_back(std::move(dictation));
  }
  std::sort(found.begin(), found.end(),
            [](const PendingDictation& a, const PendingDictation& b) { return a.note_id < b.note_id; });
  return found;
}

std::optional<std::vector<uint8_t>> PendingDictations::ReadAudio(const std::string& note_id) const {
  const auto bytes = files::Read(PathFor(note_id, kAudioExtension));
  if (!bytes) return std::nullopt;
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

void PendingDictations::Remove(const std::string& note_id) const {
  std::error_code ignored;
  // The audio first: a record left without it is finished at the next
  // start (its note loses the marker), whereas audio without a record
  // would never be looked at again.
  std::filesystem::remove(PathFor(note_id, kAudioExtension), ignored);
  std::filesystem::remove(PathFor(note_id, kRecordExtension), ignored);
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

std::string CompleteWithRest(std::string_view content, std::string_view rest) {
  const std::string text = text::Trim(rest);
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

namespace {

// The pieces' transcripts joined; throws what the transcriber throws.
std::string TranscribeRest(std::span<const uint8_t> wav, const std::string& language, int32_t chunk_seconds,
                           IRemoteTranscriber& transcriber, const CancellationToken& token) {
  const int64_t offset = FindDataOffset(wav);
  if (offset < 0) return "";
  const int32_t sample_rate = AnalyzeWav(wav).sample_rate;
  const std::span<const uint8_t> pcm = wav.subspan(static_cast<std::size_t>(offset));
  const std::size_t piece_bytes = static_cast<std::size_t>(std::max(1, sample_rate)) * 2 *
                                  static_cast<std::size_t>(std::max(1, chunk_seconds));
  std::string transcript;
  for (std::size_t at = 0; at < pcm.size(); at += piece_bytes) {
    token.ThrowIfCancelled();
    const std::vector<uint8_t> piece = BuildWav(pcm.subspan(at, std::min(piece_bytes, pcm.size() - at)), sample_rate);
    AppendPiece(transcript, transcriber.TranscribeChunkAsync(piece, language, token, token));
  }
  return transcript;
}

}  // namespace

void ResumePendingDictations(CaptureService& capture, const CancellationToken& token, VoiceContext context,
                             std::shared_ptr<IRemoteTranscriber> transcriber) {
  context = VoiceContext::Defaults(std::move(context));
  const PendingDictations store(context.data_directory());
  files::RemoveTempFiles(store.Folder());  // of writes a crash interrupted
  const std::vector<PendingDictation> pending = store.List();
  if (pending.empty()) return;
  const RecorderOptions options = RecorderOptions::FromSettings(*context.Settings());
  if (!transcriber) transcriber = std::make_shared<RemoteAudioApiClient>(context, options.Model);
  const std::optional<std::string> owner = CaptureService::CurrentOwnerId();
  for (const PendingDictation& dictation : pending) {
    token.ThrowIfCancelled();
    if (dictation.owner != owner) continue;  // waits for its account
    const MemoryItemRepository items(owner);
    if (!items.GetById(dictation.note_id)) {
      AppServices::Log("Voice: note {} is gone; its untranscribed audio is removed", dictation.note_id);
      store.Remove(dictation.note_id);
      continue;
    }
    std::string rest;
    if (const auto wav = store.ReadAudio(dictation.note_id)) {
      try {
        rest = TranscribeRest(*wav, dictation.language, options.ChunkSeconds, *transcriber, token);
      } catch (const OperationCanceled&) {
        throw;
      } catch (const std::exception& e) {
        AppServices::Log("Voice: the rest of note {} is transcribed at the next start: {}", dictation.note_id, e.what());
        continue;
      }
    } else {
      AppServices::Log("Voice: the untranscribed audio of note {} cannot be read", dictation.note_id);
    }
    std::optional<MemoryItem> item = items.GetById(dictation.note_id);
    if (!item) continue;  // deleted meanwhile: removed at the next start
    item->Content = CompleteWithRest(item->Content, rest);
    if (text::IsBlank(item->Content)) {
      // Nothing was said in all of it: no note, as for any empty dictation.
      capture.DeleteItem(*item);
      store.Remove(dictation.note_id);
      AppServices::Log("Voice: note {} held no words and was removed", dictation.note_id);
      continue;
    }
    if (dictation.title_from_rest && item->Title == dictation.stored_title) {
      item->Title = text::CutUtf16(item_text::TitleFromText(item->Content), kTitleMax);
    }
    if (!capture.UpdateItem(*item)) continue;
    store.Remove(dictation.note_id);
    AppServices::Log("Voice: the rest of note {} was transcribed", dictation.note_id);
  }
}

}  // namespace quelo::voice
