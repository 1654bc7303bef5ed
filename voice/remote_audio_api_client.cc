/*
 * Transcribes a finished WAV chunk, opening a new WebSocket session for each attempt.
 * TranscribeChunkAsync checks credentials and loudness, then loops over TranscribeOverSocket; a
 * RequestFailedError may lead to another attempt, while other exceptions leave the loop at once.
 * Within a session the order is fixed: start message, started event, audio, finish message, then
 * results until the finished or failed event. A refused connection or a failure event also stores
 * the audio through SaveDebugCapture, which swallows standard exceptions so that the session's own
 * error reaches the caller.
 */
#include "voice/remote_audio_api_client.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <vector>

#include "services/app_services.h"
#include "util/files.h"
#include "util/text.h"
#include "voice/speech_session.h"
#include "voice/transcript_text.h"
#include "voice/voice_support.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

constexpr std::string_view kAudioExtension = ".wav";
constexpr std::string_view kNoteExtension = ".txt";

// Zero-padded fields of fixed width let the names sort as text in the order of local time, which
// the pruning in SaveDebugCapture relies on. The last field is the millisecond within the second:
// 5678901 microseconds give 5678, then 678.
std::string CaptureStamp(UtcTime now) {
  const CivilTime local = now.ToLocal();
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", local.year, local.month, local.day, local.hour,
                     local.minute, local.second, (now.UnixMicros() / 1000) % 1000);
}

}  // namespace

RemoteAudioApiClient::RemoteAudioApiClient(VoiceContext context, std::string model)
    : context_(VoiceContext::Defaults(std::move(context))),
      model_(text::IsBlank(model) ? std::string(RecorderOptions::DefaultModel) : std::move(model)) {}

std::string RemoteAudioApiClient::TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string& language,
                                                       const CancellationToken& token,
                                                       const std::optional<CancellationToken>& retries) {
  // Checked before the level, so missing credentials are reported even for a silent chunk.
  if (!context_.Settings()->HasAiCredentials()) throw ConfigurationError(std::string(texts::NoAiCredentials));
  if (wav.size() < kWavHeaderBytes) return {};
  const WavAnalysis level = AnalyzeWav(wav);
  // Failing one test is enough: 0.10 s of loud sound is dropped, and so are 3 s with a peak of
  // 799. Exactly 0.12 s with a peak of 800 passes.
  if (level.seconds < MinChunkSeconds || level.peak < MinChunkPeak) {
    AppServices::Log("Chunk speech: skipped a silent chunk ({:.2f} s, rms {}, peak {}, {} Hz, {} bytes)", level.seconds,
                     level.rms, level.peak, level.sample_rate, wav.size());
    return {};
  }
  AppServices::Log("Chunk speech: sending a chunk ({:.2f} s, rms {}, peak {}, {} Hz, {} bytes)", level.seconds,
                   level.rms, level.peak, level.sample_rate, wav.size());
  std::exception_ptr last_failure;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (retries && retries->IsCancelled()) std::rethrow_exception(last_failure);
      // With the default base of 2 s, attempts 1 to 4 shift by 0 to 3 bits and wait 2, 4, 8 and 16
      // s.
      const auto wait = context_.limits.chunk_retry_base * (1 << (attempt - 1));
      AppServices::Log("Chunk speech: retry {} of {} in {:.1f} s", attempt, MaxChunkAttempts - 1,
                       std::chrono::duration<double>(wait).count());
      // A given retries token is cancelled together with token, so waiting on it alone notices
      // both.
      const CancellationToken& wait_token = retries ? *retries : token;
      if (context_.clock->WaitFor(std::chrono::duration_cast<std::chrono::microseconds>(wait), wait_token)) {
        // Cancelling the whole call ends in OperationCanceled; stopping just the retries reports
        // the last failure, so the caller learns why the chunk has no text.
        if (token.IsCancelled()) throw OperationCanceled(token.Reason());
        std::rethrow_exception(last_failure);
      }
      if (retries && retries->IsCancelled()) std::rethrow_exception(last_failure);
    }
    try {
      return TranscribeOverSocket(wav, language, token);
    } catch (const RequestFailedError&) {
      // Attempts count from 0, so attempt 4 is the fifth and last. The bare throw passes the
      // current failure on unchanged.
      if (attempt >= MaxChunkAttempts - 1 || token.IsCancelled() || (retries && retries->IsCancelled())) throw;
      last_failure = std::current_exception();
    }
  }
}

std::string RemoteAudioApiClient::TranscribeOverSocket(std::span<const uint8_t> wav, const std::string& language,
                                                       const CancellationToken& token) {
  // Resolved anew for each attempt, so a retry asks for the settings and the session token again.
  const SpeechEndpoint endpoint = ResolveSpeechEndpoint(*context_.Settings(), context_.session_token);
  const std::string session_id = speech::NewSessionId();
  AppServices::Log("Chunk speech: connecting to {} (model {}, session {})", endpoint.url, model_,
                   session_id.substr(0, 8));
  std::unique_ptr<WebSocket> socket;
  try {
    socket = OpenSpeechSocket(context_, endpoint, token);
  } catch (const OperationCanceled&) {
    // A cancelled connection is not a service failure, so it leaves no debug capture.
    throw;
  } catch (const std::exception& e) {
    SaveDebugCapture(wav, 0, std::string("connection failed: ") + e.what());
    throw;
  }
  // Closes the socket on each way out, exceptions included. Being declared after the unique_ptr,
  // it is destroyed first, while the socket still exists.
  struct Closer {
    WebSocket* socket;
    ~Closer() { CloseQuietly(socket); }
  } closer{socket.get()};

  const std::string lang = text::IsBlank(language) ? std::string(RecorderOptions::DefaultLanguage) : language;
  SendJson(*socket, speech::StartMessage(session_id, model_, lang, false, true), token);
  // The audio may go out only after the service has confirmed the start.
  WaitForEvent(*socket, speech::StartedEvent, token, context_.limits.started);
  try {
    socket->SendBinary(wav.data(), wav.size(), token);
  } catch (const WebSocketError& e) {
    // The retry loop catches RequestFailedError alone, so a broken send has to be translated to be
    // tried again.
    throw RequestFailedError(std::string(texts::ConnectionLost) + e.what());
  }
  SendJson(*socket, speech::FinishMessage(session_id), token);

  // Keyed by sentence index: results may arrive in another order, and a repeated index replaces
  // the earlier text.
  std::map<int32_t, std::string> sentences;
  for (;;) {
    // The limit applies to each awaited message, not to the session as a whole.
    const speech::ServiceMessage message =
        speech::ParseServiceMessage(ReceiveText(*socket, token, context_.limits.receive_idle));
    if (message.session_id && *message.session_id != session_id) continue;
    if (message.event == speech::ResultEvent) {
      // SentenceOf reads a missing payload as no sentence, which would be skipped silently; in a
      // result event it is an error.
      const auto payload = message.root.find(speech::Payload);
      if (payload == message.root.end() || payload->is_null()) throw SpeechMessageError(std::string(texts::MalformedMessage));
      const json::Json* sentence = speech::SentenceOf(message);
      if (!sentence) continue;
      if (speech::BoolMember(*sentence, speech::Heartbeat).value_or(false)) continue;
      // Interim versions are dropped. A sentence without the flag counts as final.
      if (!speech::BoolMember(*sentence, speech::IsFinal).value_or(true)) continue;
      // A sentence without an index goes after those stored: with 1 and 2 present it gets 3.
      const int32_t index =
          speech::Int32Member(*sentence, speech::SentenceIndex).value_or(static_cast<int32_t>(sentences.size()) + 1);
      std::string text = text::SanitizeUtf8(speech::TextMember(*sentence, speech::SentenceText));
      if (!text.empty()) sentences[index] = std::move(text);
    } else if (message.event == speech::FinishedEvent) {
      break;
    } else if (message.event == speech::FailedEvent) {
      const auto [code, detail] = speech::FailureOf(message);
      SaveDebugCapture(wav, 0, fmt::format("service failed: {}{}{}", code, texts::FailureSeparator, detail));
      // The exception type made from the event decides whether the caller's loop tries again.
      std::rethrow_exception(FailureEventError(message));
    }
  }
  // In index order, a space between sentences where the script uses spaces.
  std::vector<std::string> ordered;
  for (auto& [_, text] : sentences) ordered.push_back(std::move(text));
  return text::Trim(JoinSentences(ordered));
}

std::string RemoteAudioApiClient::CaptureFolder() const {
  return files::Join(context_.data_directory(), CaptureFolderName);
}

void RemoteAudioApiClient::SaveDebugCapture(std::span<const uint8_t> wav, int32_t index, const std::string& note) const {
  try {
    const std::string directory = context_.data_directory();
    if (directory.empty()) return;
    const std::string folder = CaptureFolder();
    files::EnsureDirectory(folder, 0700);
    const std::string base = files::Join(folder, fmt::format("{}-{}", CaptureStamp(context_.clock->Now()), index));
    files::WriteAtomic(base + std::string(kAudioExtension),
                       std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), 0600);
    files::WriteAtomic(base + std::string(kNoteExtension), note, 0600);
    // Keep the newest captures: names start with the time stamp.
    std::vector<std::string> audio;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == kAudioExtension) audio.push_back(entry.path().string());
    }
    // Descending order puts the newest names first, so deletion starts at position 20: of 23
    // recordings the last three go, each with its note.
    std::sort(audio.begin(), audio.end(), std::greater<>());
    for (std::size_t i = CaptureFolderLimit; i < audio.size(); ++i) {
      // The error_code overloads do not throw, so one file that cannot be removed does not stop
      // the rest.
      std::error_code ignored;
      std::filesystem::remove(audio[i], ignored);
      std::filesystem::path note_path(audio[i]);
      note_path.replace_extension(kNoteExtension);
      std::filesystem::remove(note_path, ignored);
    }
    AppServices::Log("Chunk speech: debug capture {} index {} ({} bytes)", base, index, wav.size());
  } catch (const std::exception& e) {
    // Callers are already handling a failure; an exception escaping here would replace theirs.
    AppServices::Log("Chunk speech: the debug capture failed: {}", e.what());
  }
}

}  // namespace quelo::voice
