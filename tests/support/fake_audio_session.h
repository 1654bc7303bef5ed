/*
 * Replaces real audio hardware in tests: each override reads the public switches when called, so a
 * test can change them mid-run and then check the recorded activation state.
 */
#pragma once
// An audio session whose failures, input and channel count the test sets.
// Thread-safe: every switch is atomic.

#include <atomic>
#include <stdexcept>

#include "platform/audio_session.h"

namespace quelo {

class FakeAudioSession final : public AudioSession {
 public:
  void SetPlayAndRecord() override {
    if (fail_category) throw std::runtime_error("The audio mode could not be set.");
  }
  void SetActive(bool value) override {
    // Thrown before active is written, so a failed activation leaves the old state; deactivation
    // ignores this switch.
    if (value && fail_activation) throw std::runtime_error("The audio session could not be activated.");
    // Counts calls, not transitions: deactivating twice in a row adds 2.
    if (!value) ++deactivations;
    active = value;
  }
  AudioRoute CurrentRoute() const override {
    if (fail_route) throw std::runtime_error("The audio route is not known.");
    AudioRoute route;
    if (input_available) route.Inputs.push_back({"MicrophoneBuiltIn", "Test microphone"});
    route.Outputs.push_back({"Speaker", "Test speaker"});
    return route;
  }
  bool IsInputAvailable() const override { return input_available; }
  int InputChannelCount() const override { return channels; }

  std::atomic<bool> fail_category{false};
  std::atomic<bool> fail_activation{false};
  std::atomic<bool> fail_route{false};
  std::atomic<bool> input_available{true};
  // Independent of input_available: without input, the count still reads 1 unless the test sets
  // it.
  std::atomic<int> channels{1};
  std::atomic<bool> active{false};
  std::atomic<int> deactivations{0};
};

}  // namespace quelo
