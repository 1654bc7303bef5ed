#pragma once
// AudioSession: the program's audio configuration before a recording:
// play-and-record mode, activation, the current route (input and output
// ports) and whether an input with at least one channel is available. Each
// step can fail (std::runtime_error with a message in our words).
//
// The ALSA session looks for a capture device; the fake lets tests make
// each step fail and choose the input.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quelo {

struct AudioPort {
  std::string Type;
  std::string Name;
};

struct AudioRoute {
  std::vector<AudioPort> Inputs;
  std::vector<AudioPort> Outputs;
};

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual void SetPlayAndRecord() = 0;
  virtual void SetActive(bool active) = 0;
  virtual AudioRoute CurrentRoute() const = 0;
  virtual bool IsInputAvailable() const = 0;
  virtual int InputChannelCount() const = 0;
};

// ALSA: the capture device (default "default") is probed when asked.
std::shared_ptr<AudioSession> AlsaAudioSession(std::string device = "default");

class FakeAudioSession final : public AudioSession {
 public:
  void SetPlayAndRecord() override;
  void SetActive(bool active) override;
  AudioRoute CurrentRoute() const override;
  bool IsInputAvailable() const override { return input_available; }
  int InputChannelCount() const override { return channels; }

  std::atomic<bool> fail_category{false};
  std::atomic<bool> fail_activation{false};
  std::atomic<bool> fail_route{false};
  std::atomic<bool> input_available{true};
  std::atomic<int> channels{1};
  std::atomic<bool> active{false};
  std::atomic<int> deactivations{0};
};

}  // namespace quelo
