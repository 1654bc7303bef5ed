/*
 * Finds out whether ALSA can record by briefly opening the capture device. Nothing stays open or
 * remembered between calls, so IsInputAvailable and CurrentRoute probe afresh each time.
 */
#include "platform/audio_session.h"

#include <alsa/asoundlib.h>

#include <stdexcept>

namespace quelo {
namespace {

class AlsaSession final : public AudioSession {
 public:
  explicit AlsaSession(std::string device) : device_(std::move(device)) {}
  // The desktop mixes playback and capture already; nothing to switch.
  void SetPlayAndRecord() override {}
  void SetActive(bool) override {}
  AudioRoute CurrentRoute() const override {
    AudioRoute route;
    if (IsInputAvailable()) route.Inputs.push_back({"alsa", device_});
    route.Outputs.push_back({"alsa", "default"});
    return route;
  }
  bool IsInputAvailable() const override { return InputChannelCount() > 0; }
  int InputChannelCount() const override {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking, so a device in use elsewhere fails at once instead of making the caller wait;
    // a failure to open reads as no input.
    if (snd_pcm_open(&pcm, device_.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return 0;
    snd_pcm_hw_params_t* params = nullptr;
    // This lives on the stack, so no path has to free it.
    snd_pcm_hw_params_alloca(&params);
    unsigned int channels = 0;
    if (snd_pcm_hw_params_any(pcm, params) >= 0) snd_pcm_hw_params_get_channels_max(params, &channels);
    snd_pcm_close(pcm);
    return channels > 0 ? 1 : 0;
  }

 private:
  const std::string device_;
};

}  // namespace

std::shared_ptr<AudioSession> AlsaAudioSession(std::string device) {
  return std::make_shared<AlsaSession>(std::move(device));
}

}  // namespace quelo
