#pragma once
// The fixed texts of voice recording that the page or the user sees:
// errors of the speech clients and the recorder, the page's status texts,
// the recording commands and the page message's type. Each lives once,
// here.

#include <string_view>

namespace quelo::voice::texts {

// Speech clients.
inline constexpr std::string_view NoSpeechKey = "No speech service key is configured.";
inline constexpr std::string_view NoSessionToken = "Live transcription needs a signed-in account.";
inline constexpr std::string_view NoAiCredentials = "Transcription needs an AI service key or a signed-in account.";
inline constexpr std::string_view BadSpeechAddress = "The speech service address is not valid.";
inline constexpr std::string_view MalformedMessage = "The speech service sent a message that could not be read.";
inline constexpr std::string_view ConnectionRefused = "Check the speech service key or sign in again. ";
inline constexpr std::string_view ConnectionFailed = "The speech service could not be reached: ";
inline constexpr std::string_view ConnectTimedOut = "The speech service did not answer in time.";
inline constexpr std::string_view ClosedEarly = "The speech service closed the connection.";
inline constexpr std::string_view ServiceFailed = "The speech service reported a failure: ";
inline constexpr std::string_view FailureSeparator = " - ";
inline constexpr std::string_view ConnectionLost = "The speech connection was lost: ";
inline constexpr std::string_view LiveStoppedAnswering =
    "Live transcription stopped answering; the rest is transcribed in pieces.";

// Recorder.
inline constexpr std::string_view MicrophoneDenied = "Recording needs access to the microphone.";
inline constexpr std::string_view NoAudioInput = "No microphone is available.";
inline constexpr std::string_view RecorderNotCreated = "The recorder could not be created: ";
inline constexpr std::string_view RecorderNoDetail = "no reason given";
inline constexpr std::string_view RecorderNotPrepared = "The recorder could not be prepared.";
inline constexpr std::string_view RecorderNotStarted = "The recorder could not start.";
inline constexpr std::string_view LengthLimit = "The recording reached its maximum length and was stopped.";
inline constexpr std::string_view LowDiskSpace = "The recording was stopped: the data folder is running out of space.";

// Coordinator.
inline constexpr std::string_view AlreadyRecording = "A recording is already running.";
inline constexpr std::string_view NotRecording = "No recording is running.";

// Page controller: the commands are the script bridge's message types and
// the message type is the page's push type (docs/API.md).
inline constexpr std::string_view StartCommand = "recordStart";
inline constexpr std::string_view StopCommand = "recordStop";
inline constexpr std::string_view MessageType = "recordingState";
inline constexpr std::string_view StatusReady = "Ready to record.";
inline constexpr std::string_view StatusNotConfigured = "Voice notes need an AI service key.";
inline constexpr std::string_view StatusNeedsConfiguration = "Add an AI service key in the settings to record voice notes.";
inline constexpr std::string_view StatusStarting = "Starting…";
inline constexpr std::string_view StatusRecording = "Recording…";
inline constexpr std::string_view StatusStartFailed = "Recording could not start: ";
inline constexpr std::string_view StatusStopping = "Saving…";
inline constexpr std::string_view StatusSaved = "Saved: ";
inline constexpr std::string_view StatusNotSaved = "The recording was not saved.";
inline constexpr std::string_view StatusStopFailed = "The recording could not be saved: ";
inline constexpr std::string_view NoSummary = "No summary.";
inline constexpr std::string_view SummaryPending = "Summarising…";
inline constexpr std::string_view NoSummaryMade = "No summary was made; the transcript is saved.";
inline constexpr std::string_view ErrorPrefix = "Transcription problem: ";
inline constexpr std::string_view ElapsedIdle = "00:00";
inline constexpr std::string_view PartialSeparator = "\n";
// Ends a stored note whose last part is still to be transcribed (a quit
// cut its dictation short); the next start puts that part in its place.
inline constexpr std::string_view UntranscribedRest = "[The rest of this dictation is still to be transcribed.]";
// Take the marker's place when the rest cannot be transcribed at all.
inline constexpr std::string_view RestAudioMissing = "[The rest of this dictation was lost: its audio could not be found.]";
inline constexpr std::string_view RestAudioDamaged = "[The rest of this dictation was lost: its audio is damaged.]";
// A stop that could not keep the untranscribed part (the recording itself
// stays and the next start recovers it), and a start that could not keep
// an earlier recording left behind.
inline constexpr std::string_view RestNotKept =
    "The untranscribed part could not be kept; the whole recording is recovered at the next start.";
inline constexpr std::string_view EarlierRecordingNotKept =
    "An earlier recording could not be kept, so a new one cannot start.";

}  // namespace quelo::voice::texts
