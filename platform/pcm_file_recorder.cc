/*
 * Writes 16-bit mono samples into a WAV file on a background thread, taking them from an ALSA
 * device or from samples held in memory. Both recorders are built on the same growing file: the
 * constructor creates it with its header, Record starts the thread that appends blocks, and Stop
 * joins that thread before the sizes are filled in. The join is what lets the file work without a
 * lock, since appending and finishing never overlap. Failures during construction are thrown as
 * RecorderError, while a write failure on the thread just ends its loop.
 */
#include "platform/pcm_file_recorder.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>

#include "util/app_log.h"
#include "util/files.h"
#include "util/unique_fd.h"
#include "util/wav_format.h"

namespace quelo {
namespace {

// write() may take only part of the buffer, so this loops until all of it is out. An interrupted
// call is retried; any other error, or a write of zero bytes, counts as failure.
bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The growing file: header at creation, samples appended, sizes at close.
class GrowingWavFile {
 public:
  GrowingWavFile(const std::string& path, int32_t sample_rate, bool pad) {
    fd_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd_) throw RecorderError("The recording file could not be created.");
    // Sizes as large as possible while the file grows (what arecord writes);
    // the padding chunk puts the first sample at byte 4096.
    const auto header = WavHeader(sample_rate, 0xFFFFFFFFu, pad ? 4096 - kWavHeaderBytes - 8 : 0);
    // Kept because Finish finds the data size field in the four bytes just before the first
    // sample, wherever padding has moved it.
    data_offset_ = header.size();
    if (!WriteAll(fd_.get(), header.data(), header.size())) throw RecorderError("The recording file could not be written.");
  }
  bool Append(const void* data, std::size_t size) {
    written_ += size;
    return WriteAll(fd_.get(), data, size);
  }
  // Fills in the real sizes.
  void Finish() {
    // The descriptor is released at the end, so a second call, such as Stop followed by the
    // destructor, does nothing.
    if (!fd_) return;
    uint8_t size[4];
    // The outer size at byte 4 counts everything after the first 8 bytes. With a 4096-byte header
    // and 32000 bytes of samples it is 36088, and the data size at byte 4092 is 32000. Both are
    // capped at the 32-bit maximum instead of wrapping.
    PutUint32Le(size, static_cast<uint32_t>(std::min<uint64_t>(written_ + data_offset_ - 8, 0xFFFFFFFFu)));
    (void)::pwrite(fd_.get(), size, 4, 4);
    PutUint32Le(size, static_cast<uint32_t>(std::min<uint64_t>(written_, 0xFFFFFFFFu)));
    (void)::pwrite(fd_.get(), size, 4, static_cast<off_t>(data_offset_ - 4));
    fd_ = UniqueFd();
  }

 private:
  UniqueFd fd_;
  uint64_t data_offset_ = 0;
  uint64_t written_ = 0;
};

class AlsaRecorder final : public PcmFileRecorder {
 public:
  AlsaRecorder(const std::string& device, const std::string& path, const PcmRecordingSettings& settings)
      : sample_rate_(settings.sample_rate) {
    int rc = snd_pcm_open(&pcm_, device.c_str(), SND_PCM_STREAM_CAPTURE, 0);
    if (rc < 0) {
      AppLog::Write("Recorder: ALSA device {} could not be opened ({})", device, snd_strerror(rc));
      throw RecorderError("The microphone could not be opened.");
    }
    // One channel, with ALSA allowed to resample if the hardware lacks this rate, and a requested
    // latency of 500000 microseconds, half a second.
    rc = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                            static_cast<unsigned>(sample_rate_), 1, 500000);
    if (rc < 0) {
      AppLog::Write("Recorder: ALSA device {} refused 16-bit mono at {} Hz ({})", device, sample_rate_, snd_strerror(rc));
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      throw RecorderError("The microphone does not record 16-bit mono audio.");
    }
    try {
      file_ = std::make_unique<GrowingWavFile>(path, sample_rate_, false);
    } catch (...) {
      // The destructor does not run when a constructor throws, so the device has to be closed
      // here.
      snd_pcm_close(pcm_);
      pcm_ = nullptr;
      throw;
    }
  }
  ~AlsaRecorder() override {
    // The thread uses the device handle, so it must be joined before the handle is closed.
    Stop();
    if (pcm_) snd_pcm_close(pcm_);
  }

  bool Record() override {
    if (thread_.joinable()) return true;
    if (snd_pcm_prepare(pcm_) < 0) return false;
    stopping_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() noexcept override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (file_) file_->Finish();
  }

 private:
  void Loop() {
    // A tenth of a second per block: 1600 samples at 16 kHz.
    std::vector<int16_t> block(static_cast<std::size_t>(sample_rate_ / 10));
    while (!stopping_) {
      // Wait at most 200 ms for audio so Stop is noticed.
      if (snd_pcm_wait(pcm_, 200) == 0) continue;
      const snd_pcm_sframes_t n = snd_pcm_readi(pcm_, block.data(), block.size());
      if (n == -EAGAIN) continue;
      if (n < 0) {
        // Recover handles interrupted calls, overruns and suspends, and the loop then carries on;
        // other errors come back negative and end the capture.
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) {
          AppLog::Write("Recorder: ALSA capture failed ({})", snd_strerror(static_cast<int>(n)));
          return;
        }
        continue;
      }
      // In mono a frame is one 2-byte sample, so 1600 frames are 3200 bytes.
      if (!file_->Append(block.data(), static_cast<std::size_t>(n) * 2)) {
        AppLog::Write("Recorder: the recording file could not be written");
        return;
      }
    }
  }

  const int32_t sample_rate_;
  snd_pcm_t* pcm_ = nullptr;
  std::unique_ptr<GrowingWavFile> file_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

std::vector<int16_t> SamplesOfWav(const std::string& path) {
  const std::optional<std::string> bytes = files::Read(path);
  if (!bytes) throw RecorderError("The test recording could not be read.");
  const std::span<const uint8_t> wav(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  const int64_t start = FindDataOffset(wav);
  if (start >= 0) {
    // Read as unsigned so that the 0xFFFFFFFF of an unfinished recording is a huge size, not -1.
    const auto claimed = static_cast<uint32_t>(ReadInt32Le(wav.data() + start - 4));
    // The smaller of the claimed size and the bytes present, with an odd last byte dropped:
    // 0xFFFFFFFF claimed and 32001 present gives 16000 samples.
    const uint64_t n = std::min<uint64_t>(claimed, wav.size() - static_cast<uint64_t>(start)) / 2;
    std::vector<int16_t> samples(n);
    std::memcpy(samples.data(), wav.data() + start, n * 2);
    return samples;
  }
  throw RecorderError("The test recording holds no samples.");
}

class TestSourceRecorder final : public PcmFileRecorder {
 public:
  TestSourceRecorder(TestSourceOptions options, const std::string& path, const PcmRecordingSettings& settings)
      : options_(std::move(options)), sample_rate_(settings.sample_rate) {
    // Given samples win over the WAV file. Loading comes first, so an unreadable source throws
    // before the output file is created.
    if (options_.samples.empty() && !options_.wav_file.empty()) options_.samples = SamplesOfWav(options_.wav_file);
    file_ = std::make_unique<GrowingWavFile>(path, sample_rate_, options_.pad_header_to_4096);
  }
  ~TestSourceRecorder() override { Stop(); }

  bool Record() override {
    if (thread_.joinable()) return true;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() noexcept override {
    {
      // Changing the flag under the mutex keeps the wake-up from slipping between the loop's check
      // and its wait.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (file_) file_->Finish();
  }

 private:
  void Loop() {
    // At least one sample per block, otherwise the loop would never advance.
    const std::size_t block = static_cast<std::size_t>(std::max(1, options_.block_samples));
    const auto start = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (at < options_.samples.size()) {
      const std::size_t n = std::min(block, options_.samples.size() - at);
      if (!file_->Append(options_.samples.data() + at, n * 2)) return;
      at += n;
      if (options_.speed > 0) {
        // Due times count from the start, not from the previous block, so small delays do not add
        // up. At 16 kHz and speed 10, the first 1600 samples are due after 10 ms.
        const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(at) / sample_rate_ / options_.speed));
        std::unique_lock lock(mu_);
        if (cv_.wait_until(lock, due, [this] { return stopping_; })) return;
      } else if (Stopping()) {
        return;
      }
    }
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  TestSourceOptions options_;
  const int32_t sample_rate_;
  std::unique_ptr<GrowingWavFile> file_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

PcmFileRecorderFactory AlsaRecorderFactory(std::string device) {
  return [device](const std::string& path, const PcmRecordingSettings& settings) -> std::unique_ptr<PcmFileRecorder> {
    return std::make_unique<AlsaRecorder>(device, path, settings);
  };
}

PcmFileRecorderFactory TestSourceRecorderFactory(TestSourceOptions options) {
  // The options are copied into each recorder, so one factory can create several.
  return [options](const std::string& path, const PcmRecordingSettings& settings) -> std::unique_ptr<PcmFileRecorder> {
    return std::make_unique<TestSourceRecorder>(options, path, settings);
  };
}

std::vector<int16_t> ToneSamples(int32_t sample_rate, double seconds, double frequency, int16_t amplitude) {
  // A fractional sample is cut off; each sample's phase is computed from its index, starting at
  // zero.
  const auto count = static_cast<std::size_t>(seconds * sample_rate);
  std::vector<int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / sample_rate));
  }
  return samples;
}

}  // namespace quelo
