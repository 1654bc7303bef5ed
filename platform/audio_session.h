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

}  // namespace quelo
