#pragma once
// PcmFileRecorder: a platform recorder that writes 16-bit little-endian
// mono PCM into a growing WAV file (header first, samples appended as they
// come, sizes filled in at stop), the way `arecord -f S16_LE -c 1 -t wav`
// does. The voice recorder reads that file while it grows.
//
// Two sources: ALSA capture from a device, and a test source that writes
// the same file from given samples or a WAV file at any speed (optionally
// with a padding chunk so that the samples start at byte 4096).
//
// Files are created with mode 0600 (a recording is private).
//
// Thread-safety: Record and Stop are called by one owner; the writing runs
// on the recorder's own thread, which Stop joins.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelo {

// A recorder could not be created or started; the message is for the user.
class RecorderError : public std::runtime_error {
 public:
  explicit RecorderError(const std::string& message) : std::runtime_error(message) {}
};

struct PcmRecordingSettings {
  int32_t sample_rate = 16000;
};

class PcmFileRecorder {
 public:
  virtual ~PcmFileRecorder() = default;
  // Starts writing; false when it cannot start.
  virtual bool Record() = 0;
  // Stops writing and completes the header; never throws.
  virtual void Stop() noexcept = 0;
};

// Creates a recorder for the file; throws RecorderError when the device or
// the file cannot be opened.
using PcmFileRecorderFactory =
    std::function<std::unique_ptr<PcmFileRecorder>(const std::string& path, const PcmRecordingSettings& settings)>;

PcmFileRecorderFactory AlsaRecorderFactory(std::string device = "default");

struct TestSourceOptions {
  // Samples to write; when empty, the PCM of wav_file is used.
  std::vector<int16_t> samples;
  std::string wav_file;
  // 1.0 writes in real time; 10.0 ten times faster; 0 as fast as possible.
  double speed = 1.0;
  // Puts a padding chunk in the header so the samples start at byte 4096.
  bool pad_header_to_4096 = false;
  // Samples per write (100 ms at 16 kHz by default).
  int32_t block_samples = 1600;
  // After the samples run out: keep the file open (the recording goes on
  // in silence-free stillness, nothing more is written) until Stop.
};

PcmFileRecorderFactory TestSourceRecorderFactory(TestSourceOptions options);

// A sine tone of the amplitude, for tests and benchmarks.
std::vector<int16_t> ToneSamples(int32_t sample_rate, double seconds, double frequency, int16_t amplitude);

}  // namespace quelo
