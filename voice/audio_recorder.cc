/*
 * Turns a WAV file that the platform recorder is still writing into a stream of pieces and chunks.
 * StartAsync checks permission and input, starts the platform recorder, resets the per-recording
 * state and only then starts the timer. Each timer pass runs ReadNewAudio, which reads the bytes
 * added since the last pass and sends every piece to the subscribers, the optional diagnostic
 * copy, the chunk buffer and the level log. StopAsync ends the timer and the platform recorder
 * before it makes the last pass itself, so the read position and counters need no lock.
 */
#include "voice/audio_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "services/app_services.h"
#include "util/files.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/wav_format.h"
#include "voice/voice_texts.h"

namespace quelo::voice {
namespace {

std::string RouteText(const AudioRoute& route) {
  auto join = [](const std::vector<AudioPort>& ports) {
    std::vector<std::string> parts;
    for (const auto& port : ports) parts.push_back(port.Type + ":" + port.Name);
    return text::Join(parts, ", ");
  };
  return fmt::format("inputs [{}] outputs [{}]", join(route.Inputs), join(route.Outputs));
}

// Reads until `size` bytes or the end of the file. Reaching the end still returns true, with `got`
// below `size`, because the file may be shorter than asked; false means a read error.
bool ReadAt(int fd, uint8_t* out, std::size_t size, int64_t offset, std::size_t& got) {
  got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

AudioRecorder::AudioRecorder(RecorderOptions options, VoiceContext context)
    : options_(std::move(options)),
      context_(VoiceContext::Defaults(std::move(context))),
      diagnostic_mode_(DiagnosticModeSet()) {}

bool AudioRecorder::DiagnosticModeSet() {
  const char* value = std::getenv(std::string(DiagnosticVariable).c_str());
  // Only the exact value "1" turns the mode on. The constructor stores the answer, so a later
  // change of the variable does not affect an existing recorder.
  return value != nullptr && std::string_view(value) == "1";
}

AudioRecorder::~AudioRecorder() {
  recording_ = false;
  // The poll has to end before the platform recorder is released, because a running pass can call
  // Stop on it through ReachLimit.
  poll_.Stop();
  if (platform_recorder_) {
    platform_recorder_->Stop();
    platform_recorder_.reset();
  }
}

bool AudioRecorder::IsRecordPermissionGranted(MicrophonePermission& permission) {
  return permission.Current() == RecordPermission::kGranted;
}

bool AudioRecorder::IsRecordPermissionDenied(MicrophonePermission& permission) {
  return permission.Current() == RecordPermission::kDenied;
}

bool AudioRecorder::EnsureRecordPermissionAsync(MicrophonePermission& permission) {
  if (IsRecordPermissionGranted(permission)) return true;
  if (IsRecordPermissionDenied(permission)) return false;
  // With neither a grant nor a denial on record the user is asked, and get() holds the calling
  // thread until the answer is there.
  return permission.Request().get();
}

void AudioRecorder::StartAsync(const CancellationToken& token) {
  if (recording_) return;
  token.ThrowIfCancelled();
  if (!EnsureRecordPermissionAsync(*context_.platform.permission)) throw RecorderError(std::string(texts::MicrophoneDenied));
  sample_rate_ = options_.SampleRate > 0 ? options_.SampleRate : DefaultSampleRate;
  AudioSession& session = *context_.platform.session;
  // A session that cannot be set up is logged but not fatal here; the input check below decides
  // whether recording can go on.
  try {
    session.SetPlayAndRecord();
    session.SetActive(true);
  } catch (const std::exception& e) {
    AppServices::Log("Recorder: the audio session could not be set up: {}", e.what());
  }
  try {
    AppServices::Log("Recorder: route {}", RouteText(session.CurrentRoute()));
  } catch (const std::exception& e) {
    AppServices::Log("Recorder: the audio route could not be read: {}", e.what());
  }
  const bool input = session.IsInputAvailable();
  const int channels = session.InputChannelCount();
  AppServices::Log("Recorder: input available {}, {} channels", input, channels);
  if (!input || channels <= 0) throw RecorderError(std::string(texts::NoAudioInput));

  const std::string directory = context_.data_directory();
  if (directory.empty()) throw RecorderError(std::string(texts::RecorderNotCreated) + std::string(texts::RecorderNoDetail));
  working_file_path_ = files::Join(directory, WorkingFileName);
  // A file left from an earlier recording must go first, or the poll could take its header and
  // samples for new ones.
  std::error_code ignored;
  std::filesystem::remove(working_file_path_, ignored);

  std::unique_ptr<PcmFileRecorder> recorder;
  try {
    recorder = context_.platform.recorder(working_file_path_, PcmRecordingSettings{sample_rate_});
  } catch (const std::exception& e) {
    throw RecorderError(std::string(texts::RecorderNotCreated) + e.what());
  }
  if (!recorder) throw RecorderError(std::string(texts::RecorderNotCreated) + std::string(texts::RecorderNoDetail));
  // The recorder stays in a local until it runs, so a throw up to here leaves platform_recorder_
  // and recording_ as they were and StartAsync can be tried again.
  if (!recorder->Record()) throw RecorderError(std::string(texts::RecorderNotStarted));

  platform_recorder_ = std::move(recorder);
  {
    std::lock_guard lock(buffer_mu_);
    chunk_index_ = 0;
    chunk_start_ = context_.clock->Now();
    chunk_buffer_.clear();
  }
  read_position_ = 0;
  header_parsed_ = false;
  piece_count_ = total_bytes_ = 0;
  // Two bytes per sample, one channel: a maximum of 60 s at 16000 Hz gives 1920000 bytes. A result
  // of 0 means no length limit in ReadNewAudio.
  max_bytes_ = static_cast<int64_t>(context_.platform.max_duration.count()) * sample_rate_ * 2;
  limit_reached_flag_ = false;
  level_logged_ = false;
  {
    std::lock_guard lock(diagnostic_mu_);
    diagnostic_copy_.clear();
  }
  // Set before the timer starts, since a pass checks free space and ReachLimit raises its event
  // only while this is true.
  recording_ = true;
  const auto period = std::chrono::duration_cast<std::chrono::microseconds>(context_.platform.poll_period);
  // Exceptions end here, so one failed pass is logged and the next one tries again.
  poll_.StartPeriodic(period, period, [this] {
    try {
      ReadNewAudio();
    } catch (const std::exception& e) {
      AppServices::Log("Recorder: reading the working file failed: {}", e.what());
    }
  });
  AppServices::Log("Recorder: started at {} Hz into {} (chunks of {} s)", sample_rate_, working_file_path_,
                   options_.ChunkSeconds);
}

void AudioRecorder::ReachLimit(std::string_view reason) {
  if (limit_reached_flag_) return;
  limit_reached_flag_ = true;
  // The file grows no further; stop reads what it holds up to the bound.
  if (platform_recorder_) platform_recorder_->Stop();
  AppServices::Log("Recorder: stopped taking audio after {} bytes: {}", total_bytes_, reason);
  // During the last read of StopAsync recording_ is already false, so reaching the limit there
  // raises no event: the owner is stopping anyway.
  if (recording_) limit_reached_.Raise(std::string(reason));
}

void AudioRecorder::ReadNewAudio() {
  // After a limit, later passes return here, the one at stop included, so nothing past the bound
  // is handed on.
  if (limit_reached_flag_) return;
  if (recording_) {
    const std::optional<uint64_t> free = context_.platform.free_space(context_.data_directory());
    // An unknown amount of free space does not count as low.
    if (free && *free < context_.platform.min_free_bytes) {
      ReachLimit(texts::LowDiskSpace);
      return;
    }
  }
  UniqueFd fd(::open(working_file_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  const int64_t length = st.st_size;
  if (length <= 0) return;
  if (!header_parsed_) {
    std::vector<uint8_t> header(static_cast<std::size_t>(std::min<int64_t>(length, HeaderProbeBytes)));
    std::size_t got = 0;
    if (!ReadAt(fd.get(), header.data(), header.size(), 0, got)) return;
    const int64_t offset = FindDataOffset(std::span<const uint8_t>(header.data(), got));
    // No samples found yet: header_parsed_ stays false, and the next pass probes again from byte
    // 0, when the file may hold more.
    if (offset < 0) return;
    header_parsed_ = true;
    read_position_ = offset;
    AppServices::Log("Recorder: samples start at byte {}", offset);
  }
  if (length <= read_position_) return;
  int64_t available = length - read_position_;
  // With a limit of 1920000, 1918000 bytes taken and 3840 new ones, the pass is bounded and takes
  // only 2000. Landing exactly on the limit also counts.
  const bool bounded = max_bytes_ > 0 && total_bytes_ + available >= max_bytes_;
  if (bounded) available = max_bytes_ - total_bytes_;
  // Half a sample at the end waits for the next pass: 3841 bytes become 3840.
  available -= available % 2;
  if (bounded && available <= 0) {
    ReachLimit(texts::LengthLimit);
    return;
  }
  if (available <= 0) return;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(available));
  std::size_t got = 0;
  if (!ReadAt(fd.get(), bytes.data(), bytes.size(), read_position_, got) || got == 0) return;
  got -= got % 2;
  // Advances by what was read, not by what was asked for, so the bytes a short read missed come
  // with the next pass.
  read_position_ += static_cast<int64_t>(got);
  std::size_t at = 0;
  while (at < got) {
    // 8000 bytes are cut into 3200, 3200 and 1600. The even size keeps each sample whole.
    std::size_t piece = std::min(PieceBytes, got - at);
    piece -= piece % 2;
    if (piece == 0) break;
    // Each piece is a shared copy of its own, so a subscriber can hold it after `bytes` is gone.
    auto frame = std::make_shared<const std::vector<uint8_t>>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                              bytes.begin() + static_cast<std::ptrdiff_t>(at + piece));
    ++piece_count_;
    total_bytes_ += static_cast<int64_t>(piece);
    // A subscriber that throws must not cost the chunk buffer this piece or the ones after it.
    try {
      audio_available_.Raise(frame);
    } catch (const std::exception& e) {
      AppServices::Log("Recorder: an audio subscriber failed: {}", e.what());
    }
    if (diagnostic_mode_) {
      std::lock_guard lock(diagnostic_mu_);
      if (diagnostic_copy_.size() < DiagnosticLimitBytes) diagnostic_copy_.insert(diagnostic_copy_.end(), frame->begin(), frame->end());
    }
    AppendAudio(frame->data(), piece);
    LogSignalLevel(frame->data(), piece);
    at += piece;
  }
  // Comes after the loop, so the owner hears of the limit only when the last piece has been handed
  // on.
  if (bounded) ReachLimit(texts::LengthLimit);
}

void AudioRecorder::AppendAudio(const uint8_t* bytes, std::size_t count) {
  std::optional<AudioChunk> chunk;
  {
    std::lock_guard lock(buffer_mu_);
    chunk_buffer_.insert(chunk_buffer_.end(), bytes, bytes + count);
    // Checked after the whole piece is added, so a chunk can run past ChunkSeconds by part of a
    // piece. At 16000 Hz, 160000 bytes are 5 s.
    const double seconds = static_cast<double>(chunk_buffer_.size()) / (sample_rate_ * 2.0);
    if (seconds >= options_.ChunkSeconds) {
      chunk.emplace();
      chunk->Index = chunk_index_++;
      chunk->DurationSeconds = seconds;
      chunk->CapturedAt = chunk_start_;
      chunk->Data = BuildWav(chunk_buffer_, sample_rate_);
      chunk_buffer_.clear();
      // The next chunk's start is the time of this cut, not the arrival of its first sample.
      chunk_start_ = context_.clock->Now();
    }
  }
  // Raised after the lock is released, so subscribers do not run while holding buffer_mu_. Without
  // subscribers the chunk is discarded, though its index is used up.
  if (chunk && chunk_ready_.HasSubscribers()) chunk_ready_.Raise(*chunk);
}

void AudioRecorder::LogSignalLevel(const uint8_t* bytes, std::size_t count) {
  const auto now = context_.clock->MonotonicNow();
  // Logs at most once in two seconds, and the figures describe the current piece alone, not the
  // time since the last line.
  if (level_logged_ && now - last_level_log_ < std::chrono::seconds(2)) return;
  level_logged_ = true;
  last_level_log_ = now;
  int32_t peak = 0;
  int64_t sum = 0;
  int32_t crossings = 0;
  const std::size_t samples = count / 2;
  bool previous_non_negative = true;
  for (std::size_t i = 0; i < samples; ++i) {
    const int32_t v = ReadInt16Le(bytes + 2 * i);
    // In 32 bits the lowest sample, -32768, can be negated.
    peak = std::max(peak, v < 0 ? -v : v);
    sum += static_cast<int64_t>(v) * v;
    const bool non_negative = v >= 0;
    // Zero counts as non-negative: the samples 5, 0, -3, 4 give two sign changes.
    if (i > 0 && non_negative != previous_non_negative) ++crossings;
    previous_non_negative = non_negative;
  }
  // The samples 3 and -4 give a sum of 25, a mean of 12.5 and, cut to a whole number, an rms of 3.
  const auto rms = samples > 0 ? static_cast<int64_t>(std::sqrt(static_cast<double>(sum) / static_cast<double>(samples))) : 0;
  AppServices::Log("Recorder: {} pieces, {} bytes, peak {}, rms {}, sign changes {}", piece_count_, total_bytes_, peak,
                   rms, crossings);
}

std::optional<AudioChunk> AudioRecorder::StopAsync() {
  // The exchange lets only one call do the stopping; another gets no chunk.
  if (!recording_.exchange(false)) return std::nullopt;
  poll_.Stop();
  if (auto recorder = std::move(platform_recorder_)) recorder->Stop();
  try {
    // Picks up what was written after the last timed pass. It can still fill a chunk and raise
    // ChunkReady before the partial one is returned.
    ReadNewAudio();
  } catch (const std::exception& e) {
    AppServices::Log("Recorder: the last read failed: {}", e.what());
  }
  std::optional<AudioChunk> last;
  {
    std::lock_guard lock(buffer_mu_);
    // Nothing is returned when the audio ended exactly at a chunk's end.
    if (!chunk_buffer_.empty()) {
      last.emplace();
      last->Index = chunk_index_;
      last->DurationSeconds = static_cast<double>(chunk_buffer_.size()) / (sample_rate_ * 2.0);
      last->CapturedAt = chunk_start_;
      last->Data = BuildWav(chunk_buffer_, sample_rate_);
      chunk_buffer_.clear();
    }
  }
  if (diagnostic_mode_) {
    std::vector<uint8_t> copy;
    {
      std::lock_guard lock(diagnostic_mu_);
      // Copied out so that the lock is not held while the file is built and written.
      copy = diagnostic_copy_;
    }
    if (!copy.empty()) {
      try {
        const std::string path = files::Join(context_.data_directory(), DiagnosticFileName);
        const auto wav = BuildWav(copy, sample_rate_);
        files::WriteAtomic(path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), 0600);
        AppServices::Log("Recorder: diagnostic copy {} ({} bytes)", path, wav.size());
      } catch (const std::exception& e) {
        AppServices::Log("Recorder: the diagnostic copy failed: {}", e.what());
      }
    }
  }
  try {
    context_.platform.session->SetActive(false);
  } catch (const std::exception& e) {
    AppServices::Log("Recorder: the audio session could not be released: {}", e.what());
  }
  if (!diagnostic_mode_ && !keep_working_file_) {
    std::error_code ignored;
    std::filesystem::remove(working_file_path_, ignored);
  }
  AppServices::Log("Recorder: stopped, last chunk {} bytes", last ? last->Data.size() : 0);
  return last;
}

}  // namespace quelo::voice
