// A dictation's audio through a crash: the files a kill can leave at each
// step of a recording, its stop and the next start's resume are laid down
// as they would be, and the next start must turn each into a complete note
// (once), or say in the note what was lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "accounts/account_service.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "platform/pcm_file_recorder.h"
#include "services/app_services.h"
#include "store/local_database.h"
#include "store/memory_item_repository.h"
#include "tests/support/temp_dir.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"
#include "util/wav_format.h"
#include "voice/audio_recorder.h"
#include "voice/pending_dictations.h"
#include "voice/transcript_text.h"
#include "voice/voice_texts.h"

namespace quelo::testing {
namespace {

const std::string kMarker(voice::texts::UntranscribedRest);

// Answers every piece with its text in turn ("one.", "two.", ...), or
// fails while asked to; counts what it was sent.
class CountingTranscriber final : public voice::IRemoteTranscriber {
 public:
  std::string TranscribeChunkAsync(std::span<const uint8_t> wav, const std::string&, const CancellationToken&,
                                   const std::optional<CancellationToken>&) override {
    std::lock_guard lock(mu_);
    if (fail) throw voice::RequestFailedError("The speech service could not be reached.");
    piece_bytes.push_back(wav.size());
    static const char* const kWords[] = {"one.", "two.", "three.", "four.", "five.", "six."};
    return kWords[(piece_bytes.size() - 1) % 6];
  }
  std::size_t Calls() {
    std::lock_guard lock(mu_);
    return piece_bytes.size();
  }
  bool fail = false;
  std::vector<std::size_t> piece_bytes;

 private:
  std::mutex mu_;
};

// The working file as the recorder leaves it when killed: the header of a
// growing file (sizes 0xFFFFFFFF) and the samples written so far.
std::vector<uint8_t> GrowingWav(double seconds) {
  std::vector<uint8_t> wav = WavHeader(16000, 0xFFFFFFFFu);
  const std::vector<int16_t> samples = ToneSamples(16000, seconds, 300, 5000);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  wav.insert(wav.end(), bytes, bytes + samples.size() * 2);
  return wav;
}

// The pieces' texts as a transcript joins them.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string transcript;
  for (const std::string& piece : pieces) voice::AppendPiece(transcript, piece);
  return transcript;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The process's time zone for a while (nothing else may run meanwhile: the
// zone is read by every thread).
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(zone);
  }
  ~ZoneForTest() { Set(old_ ? old_->c_str() : nullptr); }
  static void Set(const char* zone) {
    if (zone) {
      ::setenv("TZ", zone, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

class PendingDictationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalDatabase::Initialize(dir_.path());
    AccountService::SetSession({});
    AppServices::SetLogPath(dir_.File("app.log"));
    // No AI service: notes are analysed locally, nothing leaves the test.
    capture_ = std::make_shared<CaptureService>(dir_.path(), [] { return std::make_shared<const AppSettings>(); });
    auto settings = std::make_shared<AppSettings>();
    settings->ChunkSeconds = 5;
    context_.settings = [settings] { return settings; };
    const std::string path = dir_.path();
    context_.data_directory = [path] { return path; };
  }
  void TearDown() override {
    capture_->WaitForBackgroundTasks();
    capture_.reset();
    AppServices::SetLogPath("");
    AppServices::ClearServices();
  }

  void Resume() {
    voice::ResumePendingDictations(*capture_, CancellationToken::None(), context_, transcriber_);
    capture_->WaitForBackgroundTasks();
  }
  std::string Log() const { return files::Read(dir_.File("app.log")).value_or(""); }
  std::optional<MemoryItem> Note(const std::string& id) const { return capture_->Repository().GetById(id); }
  std::vector<MemoryItem> Notes() const { return capture_->Repository().ListRecent(20); }
  MemoryItem StoreNote(const std::string& text, UtcTime started) {
    std::optional<std::string> error;
    auto item = capture_->ImportNote(NoteInput{text, ""}, started, error);
    EXPECT_TRUE(item) << error.value_or("");
    return *item;
  }
  // The working file, its journal and what the pending folder holds.
  std::vector<std::string> LeftFiles() const {
    std::vector<std::string> names;
    for (const std::string& path : {store_.WorkingFile(), store_.JournalFile()}) {
      if (files::Exists(path)) names.push_back(std::filesystem::path(path).filename().string());
    }
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(store_.Folder(), error)) {
      names.push_back(std::string(voice::PendingDictations::FolderName) + "/" + entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::shared_ptr<CaptureService> capture_;
  voice::VoiceContext context_;
  std::shared_ptr<CountingTranscriber> transcriber_ = std::make_shared<CountingTranscriber>();
  const voice::PendingDictations store_{dir_.path()};
  const UtcTime started_ = UtcTime::FromUnixSeconds(1'800'000'000);
  const std::string note_id_ = item_text::NoteId(started_);
};

// A kill while recording leaves the working file and its journal; the next
// start makes the note of the whole recording (dated by its start), and
// transcribes it in pieces of the chunk length. A journal whose recording
// holds no sample leaves nothing; a working file without a journal (a
// finished recording kept for diagnostics) is not a dictation.
TEST_F(PendingDictationsTest, AWorkingRecordingThatNeverEndedBecomesItsNoteAtTheNextStart) {
  store_.BeginRecording({started_, std::nullopt, "de"});
  files::WriteAtomic(store_.WorkingFile(), Text(GrowingWav(12.0)));
  Resume();

  const auto note = Note(note_id_);
  ASSERT_TRUE(note) << Log();
  EXPECT_EQ(note->Content, Joined({"one.", "two.", "three."}));
  EXPECT_EQ(note->CreatedAt, started_);
  EXPECT_EQ(transcriber_->piece_bytes,
            (std::vector<std::size_t>{kWavHeaderBytes + 160000, kWavHeaderBytes + 160000, kWavHeaderBytes + 64000}));
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{}) << "working file, journal and pending files are all gone";
  EXPECT_NE(Log().find("the rest of note " + note_id_ + " was transcribed"), std::string::npos) << Log();

  // Nothing recorded yet, and a recording kept for diagnostics.
  store_.BeginRecording({UtcTime::FromUnixSeconds(1'800'000'100), std::nullopt, "en"});
  files::WriteAtomic(store_.WorkingFile(), Text(WavHeader(16000, 0xFFFFFFFFu)));
  Resume();
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{});
  files::WriteAtomic(store_.WorkingFile(), Text(GrowingWav(1.0)));
  Resume();
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{std::string(voice::AudioRecorder::WorkingFileName)});
  EXPECT_EQ(Notes().size(), 1u);
  EXPECT_EQ(transcriber_->Calls(), 3u);
}

// A new recording keeps, before anything else, a working file that was not
// recovered yet (the start-up's resume had not run): it becomes a pending
// dictation, never overwritten.
TEST_F(PendingDictationsTest, ANewRecordingKeepsTheAudioOfOneThatNeverEnded) {
  const std::vector<uint8_t> earlier = GrowingWav(3.0);
  store_.BeginRecording({started_, std::nullopt, "en"});
  files::WriteAtomic(store_.WorkingFile(), Text(earlier));
  const UtcTime next = UtcTime::FromUnixSeconds(1'800'000'500);
  store_.BeginRecording({next, std::nullopt, "en"});
  EXPECT_FALSE(files::Exists(store_.WorkingFile()));
  const auto kept = store_.ReadAudio(note_id_);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, earlier);
  const auto listed = store_.List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].note_stored);
  EXPECT_EQ(listed[0].started, started_);
  // The new recording's own journal is the one beside the working file now.
  EXPECT_NE(files::Read(store_.JournalFile()).value_or("").find(std::to_string(next.UnixMicros())), std::string::npos);
}

// Every state a kill can leave between the steps of a stop that keeps an
// untranscribed rest (rest audio, its record, the note, the record marked
// stored, the working file and journal removed), and of a start's
// recovery: the next start ends with one note holding the recognised text
// and the rest once, and no file left.
TEST_F(PendingDictationsTest, EveryStateAKilledStopLeavesEndsInOneCompleteNote) {
  const std::vector<uint8_t> whole = GrowingWav(6.0);
  const std::vector<uint8_t> rest = BuildWav(std::vector<uint8_t>(whole.begin() + kWavHeaderBytes + 96000, whole.end()), 16000);
  struct Case {
    std::string name;
    bool journal;        // the journal and working file are still there
    bool rest_audio;     // the rest's audio was written
    int record;          // 0 none, 1 note still to be stored, 2 stored
    bool note;           // the note was stored
    bool renamed_whole;  // a recovery moved the working file, then was killed
    std::string expected;
  };
  const std::string live = "Live words.";
  for (const Case& c : std::vector<Case>{
           {"killed after the rest's audio", true, true, 0, false, false, Joined({"one.", "two."})},
           {"killed after the rest's record", true, true, 1, false, false, live + "\n\none."},
           {"killed after the note", true, true, 1, true, false, live + "\n\none."},
           {"killed after the record was marked stored", true, true, 2, true, false, live + "\n\none."},
           {"killed after the working file went", false, true, 2, true, false, live + "\n\none."},
           {"a recovery killed after moving the working file", true, false, 0, false, true, Joined({"one.", "two."})},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_.Folder());
    transcriber_->piece_bytes.clear();
    if (c.journal) {
      store_.BeginRecording({started_, std::nullopt, "en"});
      if (!c.renamed_whole) files::WriteAtomic(store_.WorkingFile(), Text(whole));
    }
    if (c.renamed_whole) {
      files::EnsureDirectory(store_.Folder());
      files::WriteAtomic(files::Join(store_.Folder(), note_id_ + ".wav"), Text(whole));
    }
    voice::PendingDictation pending;
    pending.note_id = note_id_;
    pending.language = "en";
    pending.started = started_;
    pending.note_stored = c.record == 2;
    pending.text = live;
    if (c.rest_audio) {
      files::EnsureDirectory(store_.Folder());
      files::WriteAtomic(files::Join(store_.Folder(), note_id_ + ".wav"), Text(rest));
    }
    if (c.record > 0) store_.WriteRecord(pending);
    std::optional<MemoryItem> stored;
    if (c.note) stored = StoreNote(voice::WithUntranscribedRest(live), started_);
    if (stored && c.record == 2) {
      pending.stored_title = stored->Title;
      store_.WriteRecord(pending);
    }

    Resume();
    const auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u) << Log();
    EXPECT_EQ(notes[0].Id, note_id_);
    EXPECT_EQ(notes[0].Content, c.expected);
    EXPECT_EQ(LeftFiles(), std::vector<std::string>{});
    capture_->DeleteItem(notes[0]);
    capture_->WaitForBackgroundTasks();
  }
}

// A kill inside the stop, then a start in another time zone: the note and
// files the stop left are found by their id, which no zone changes, and
// the dictation is stored once. Notes and records an earlier version named
// from the local time (here New York's, -05:00) are found the same way.
TEST_F(PendingDictationsTest, ADictationIsFoundOnceWhateverTheTimeZoneOfTheNextStart) {
  const std::vector<uint8_t> whole = GrowingWav(6.0);
  const std::vector<uint8_t> rest = BuildWav(std::vector<uint8_t>(whole.begin() + kWavHeaderBytes + 96000, whole.end()), 16000);
  const std::string live = "Live words.";
  const std::string earlier_id = item_text::LocalTimeNoteId(started_, -5 * 60);
  ASSERT_NE(earlier_id, note_id_);
  struct Case {
    std::string name;
    std::string id;  // the id the stop gave the note and its files
    bool note;       // the note was stored (else only the rest and its record)
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"killed right after the note was saved", "", true, live},
           {"an earlier version's note", earlier_id, true, live},
           {"an earlier version's rest and record, no note", earlier_id, false, live + "\n\none."},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(store_.Folder());
    transcriber_->piece_bytes.clear();
    {
      const ZoneForTest zone("America/New_York");
      store_.BeginRecording({started_, std::nullopt, "en"});
      files::WriteAtomic(store_.WorkingFile(), Text(whole));
      if (c.note && c.id.empty()) StoreNote(live, started_);
      if (c.note && !c.id.empty()) {
        MemoryItem note = StoreNote(live, started_);
        capture_->WaitForBackgroundTasks();
        ASSERT_TRUE(capture_->Repository().Delete(note.Id));
        note.Id = c.id;
        note.SourceRef = "note-at:2027-01-15T03:00:00.000000-05:00";  // as that version keyed it
        capture_->Repository().Save(note);
      }
      if (!c.note) {
        voice::PendingDictation pending;
        pending.note_id = c.id;
        pending.language = "en";
        pending.started = started_;
        pending.note_stored = false;
        pending.text = live;
        store_.Save(pending, rest);
      }
      capture_->WaitForBackgroundTasks();
    }
    {
      const ZoneForTest zone("Asia/Tokyo");
      Resume();
    }
    const auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u) << Log();
    EXPECT_EQ(notes[0].Content, c.expected);
    EXPECT_EQ(notes[0].CreatedAt, started_);
    EXPECT_EQ(LeftFiles(), std::vector<std::string>{});
    capture_->DeleteItem(notes[0]);
    capture_->WaitForBackgroundTasks();
  }
}

// A dictation whose record is torn waits, untouched, while another account
// starts; a start of its own account completes it. Audio that an earlier
// version set aside is still the dictation's: it is taken back, not called
// lost. Only files no account claims are set aside, sound audio as
// "unclaimed", a torn record as "damaged".
TEST_F(PendingDictationsTest, AnotherAccountsDictationWaitsForItsStartAndSetAsideAudioIsTakenBack) {
  const auto sign_in = [](const char* user) {
    AccountService::SetSession({std::string(user), std::nullopt, std::nullopt, std::nullopt});
  };
  sign_in("user-2");
  const MemoryItem torn = StoreNote(voice::WithUntranscribedRest("Alpha."), UtcTime::FromUnixSeconds(1'800'002'000));
  const MemoryItem aside = StoreNote(voice::WithUntranscribedRest("Bravo."), UtcTime::FromUnixSeconds(1'800'002'001));
  capture_->WaitForBackgroundTasks();
  files::EnsureDirectory(store_.Folder());
  files::WriteAtomic(files::Join(store_.Folder(), torn.Id + ".json"), "{\"note\": \"" + torn.Id);
  files::WriteAtomic(files::Join(store_.Folder(), torn.Id + ".wav"), Text(GrowingWav(1.0)));
  files::WriteAtomic(files::Join(store_.Folder(), aside.Id + ".wav.damaged-2026-01-01T00-00-00.000000Z"),
                     Text(GrowingWav(1.0)));
  const auto before = LeftFiles();

  sign_in("user-1");
  Resume();
  EXPECT_EQ(LeftFiles(), before) << Log();
  EXPECT_EQ(Log().find("kept aside"), std::string::npos) << Log();
  EXPECT_EQ(transcriber_->Calls(), 0u);

  sign_in("user-2");
  Resume();
  const MemoryItemRepository items(std::string("user-2"));
  std::vector<std::string> completed = {items.GetById(torn.Id)->Content, items.GetById(aside.Id)->Content};
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::string>{"Alpha.\n\none.", "Bravo.\n\ntwo."})) << Log();
  EXPECT_EQ(LeftFiles(), std::vector<std::string>{}) << Log();

  // Nobody's: set aside once, named for what it is.
  const std::string stranger = "0123456789abcdef0123456789abcdef";
  files::WriteAtomic(files::Join(store_.Folder(), stranger + ".wav"), Text(GrowingWav(1.0)));
  files::WriteAtomic(files::Join(store_.Folder(), stranger + ".json"), "{\"note\": tru");
  Resume();
  const auto left = LeftFiles();
  ASSERT_EQ(left.size(), 2u) << Log();
  const std::string folder = std::string(voice::PendingDictations::FolderName) + "/";
  EXPECT_EQ(left[0].rfind(folder + stranger + ".json.damaged-", 0), 0u) << left[0];
  EXPECT_EQ(left[1].rfind(folder + stranger + ".wav.unclaimed-", 0), 0u) << left[1];
  AccountService::SetSession({});
}

// The last steps of a resume: the rest and the completed text's digest go
// into the record before the note is written. A kill after the note was
// written leaves the files: the next start removes them and writes nothing
// again; a kill before leaves the marker: it is replaced once, without
// asking the speech service again.
TEST_F(PendingDictationsTest, ARestIsWrittenIntoItsNoteOnceWhateverMomentAKillHits) {
  for (const bool note_written : {true, false}) {
    SCOPED_TRACE(note_written ? "killed after the note was written" : "killed before the note was written");
    const MemoryItem note = StoreNote(voice::WithUntranscribedRest("HELLO"), started_);
    const std::string completed = "HELLO\n\nWORLD";
    voice::PendingDictation pending;
    pending.note_id = note.Id;
    pending.language = "en";
    pending.stored_title = note.Title;
    pending.rest = "WORLD";
    pending.completed_digest = crypto::Sha256Hex(completed);
    store_.Save(pending, GrowingWav(2.0));
    if (note_written) {
      MemoryItem edited = note;
      edited.Content = completed;
      ASSERT_TRUE(capture_->UpdateItem(edited));
    }
    Resume();
    EXPECT_EQ(Note(note.Id)->Content, completed);
    EXPECT_EQ(transcriber_->Calls(), 0u);
    EXPECT_EQ(LeftFiles(), std::vector<std::string>{});
    capture_->DeleteItem(*Note(note.Id));
    capture_->WaitForBackgroundTasks();
  }
}

// What cannot be recovered does not stay "still to be transcribed": a
// record whose audio is gone, and audio whose header cannot be right, give
// way to a text saying the rest was lost (the damaged file kept aside), in
// one log line each and without anything sent; a record that cannot be
// read and audio without a record are completed from their note, or,
// without one here, set aside once; a note waiting for a rest that has no
// files at all says it was lost.
TEST_F(PendingDictationsTest, WhatCannotBeRecoveredIsSaidInTheNoteAndTheLogOnce) {
  std::vector<uint8_t> rate_zero = GrowingWav(3.0);
  PutUint32Le(rate_zero.data() + 24, 0);
  std::vector<uint8_t> stereo = GrowingWav(3.0);
  stereo[22] = 2;
  const std::vector<uint8_t> header = WavHeader(16000, 0);
  const std::vector<uint8_t> no_data(header.begin(), header.begin() + 36);
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> audio;
    std::string problem;
  };
  int64_t second = 1'800'001'000;
  for (const Case& c : std::vector<Case>{
           {"audio gone", std::nullopt, "is missing"},
           {"sample rate 0", rate_zero, "sample rate of 0 Hz cannot be right"},
           {"two channels", stereo, "not 16-bit mono PCM"},
           {"not a WAV file", std::vector<uint8_t>(5000, 'x'), "not a WAV file"},
           {"no data chunk", no_data, "no data chunk"},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.File("app.log"));
    const MemoryItem note = StoreNote(voice::WithUntranscribedRest("Said."), UtcTime::FromUnixSeconds(second++));
    voice::PendingDictation pending;
    pending.note_id = note.Id;
    pending.language = "en";
    pending.stored_title = note.Title;
    if (c.audio) {
      store_.Save(pending, *c.audio);
    } else {
      store_.WriteRecord(pending);
    }
    Resume();
    const std::string log = Log();
    const std::string expected_lost(c.audio ? voice::texts::RestAudioDamaged : voice::texts::RestAudioMissing);
    EXPECT_EQ(Note(note.Id)->Content, "Said.\n\n" + expected_lost);
    EXPECT_EQ(transcriber_->Calls(), 0u);
    EXPECT_NE(log.find(c.problem), std::string::npos) << log;
    EXPECT_EQ(log.find("was transcribed"), std::string::npos) << log;
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 4) << log;
    EXPECT_TRUE(store_.List().empty());
    // A damaged file is kept aside, not sent and not deleted.
    if (c.audio) {
      const auto left = LeftFiles();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind(std::string(voice::PendingDictations::FolderName) + "/" + note.Id + ".wav.damaged-", 0), 0u)
          << left[0];
      std::filesystem::remove(dir_.File(left[0]));
    }
  }

  // A damaged record and audio without one, beside notes with the marker:
  // completed from the note.
  const MemoryItem damaged = StoreNote(voice::WithUntranscribedRest("First."), UtcTime::FromUnixSeconds(second++));
  const MemoryItem orphan = StoreNote(voice::WithUntranscribedRest("Second."), UtcTime::FromUnixSeconds(second++));
  files::WriteAtomic(files::Join(store_.Folder(), damaged.Id + ".json"), "{\"note\": tru");
  files::WriteAtomic(files::Join(store_.Folder(), damaged.Id + ".wav"), Text(GrowingWav(1.0)));
  files::WriteAtomic(files::Join(store_.Folder(), orphan.Id + ".wav"), Text(GrowingWav(1.0)));
  // And audio whose note is not here: set aside once.
  const std::string stranger = "0123456789abcdef0123456789abcdef";
  files::WriteAtomic(files::Join(store_.Folder(), stranger + ".wav"), Text(GrowingWav(1.0)));
  Resume();
  const std::string completed_first = Note(damaged.Id)->Content;
  const std::string completed_second = Note(orphan.Id)->Content;
  EXPECT_EQ(std::vector<std::string>({completed_first, completed_second}),
            std::vector<std::string>({"First.\n\none.", "Second.\n\ntwo."}));
  EXPECT_TRUE(store_.List().empty());
  EXPECT_TRUE(store_.Unlisted().empty());
  std::filesystem::remove(dir_.File("app.log"));
  Resume();
  EXPECT_EQ(Log(), "") << "nothing is reported again";

  // A voice note with the marker and no pending dictation at all (an older
  // version was killed between the note and its files) says its rest was
  // lost; another item that quotes the marker is not a dictation's.
  const MemoryItem stranded = StoreNote(voice::WithUntranscribedRest("Third."), UtcTime::FromUnixSeconds(second++));
  MemoryItem quoted;
  quoted.Id = "quoted-marker-item";
  quoted.Title = "Quoted";
  quoted.Content = "It said " + kMarker;
  quoted.Source = "typed";
  quoted.CreatedAt = quoted.UpdatedAt = UtcTime::FromUnixSeconds(second++);
  capture_->Repository().Save(quoted);
  Resume();
  EXPECT_EQ(Note(stranded.Id)->Content, "Third.\n\n" + std::string(voice::texts::RestAudioMissing));
  EXPECT_EQ(Note(quoted.Id)->Content, quoted.Content);
  std::filesystem::remove(dir_.File("app.log"));
  Resume();
  EXPECT_EQ(Log(), "");
}

}  // namespace
}  // namespace quelo::testing
