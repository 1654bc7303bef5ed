/*
 * Turns the application settings into the options of one recording, forcing both intervals into
 * range and replacing blank texts by defaults.
 */
#include "voice/recording_records.h"

#include <algorithm>

#include "util/text.h"

namespace quelo::voice {

RecorderOptions RecorderOptions::FromSettings(const AppSettings& settings) {
  RecorderOptions options;
  options.SampleRate = settings.SampleRate;
  options.ChunkSeconds = std::clamp(settings.ChunkSeconds, 5, 120);
  // A stored 0 becomes 1 and 50 becomes 20, so the interval is at least one segment.
  options.SummaryEverySegments = std::clamp(settings.SummarySegmentInterval, 1, 20);
  options.Language = text::IsBlank(settings.TranscriptionLanguage) ? std::string(DefaultLanguage)
                                                                   : settings.TranscriptionLanguage;
  options.Model = text::IsBlank(settings.TranscriptionModel) ? std::string(DefaultModel) : settings.TranscriptionModel;
  return options;
}

}  // namespace quelo::voice
