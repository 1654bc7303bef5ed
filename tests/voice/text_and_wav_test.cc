// Transcript text utilities, WAV analysis and the recording options.

#include <gtest/gtest.h>

#include <cstring>

#include "util/wav_format.h"
#include "voice/recording_records.h"
#include "voice/transcript_text.h"

namespace quelo::voice {
namespace {

TEST(TranscriptTextTest, NormalizeWhitespace) {
  EXPECT_EQ(NormalizeWhitespace(""), "");
  EXPECT_EQ(NormalizeWhitespace(" \t \u3000"), "");
  EXPECT_EQ(NormalizeWhitespace("  one\r\ntwo\u200Bthree\t\tfour  "), "one two three four");
}

TEST(TranscriptTextTest, AppendPieceJoinsSentencesWordsAndDropsRepeats) {
  struct Case {
    std::string before;
    std::string piece;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"", "  hello  ", "hello"},
      {"hello", " \n ", "hello"},
      {"It works.", "Next", "It works.\nNext"},
      {"Really!", "Yes", "Really!\nYes"},
      {"Why?", "Because", "Why?\nBecause"},
      {"你好。", "再见", "你好。\n再见"},
      {"好！", "是", "好！\n是"},
      {"吗？", "对", "吗？\n对"},
      {"line\n", "next", "line\nnext"},
      {"word", "more", "word more"},
      {"word", ", then", "word, then"},
      // What was said twice is written twice, however long.
      {"say Hello there.", "Hello there.", "say Hello there.\nHello there."},
      {"sierra november", "november", "sierra november november"},
      {"他说一二三四五六", "一二三四五六", "他说一二三四五六一二三四五六"},
      // No space next to a script written without spaces.
      {"東京", "都に行き", "東京都に行き"},
      {"東京都に行き", "ます", "東京都に行きます"},
      {"สวัสดี", "ครับ", "สวัสดีครับ"},
      {"Tokyo", "東京", "Tokyo東京"},
  };
  for (const auto& c : cases) {
    std::string text = c.before;
    AppendPiece(text, c.piece);
    EXPECT_EQ(text, c.after) << c.before << " + " << c.piece;
  }
  EXPECT_EQ(JoinPieces({}), "");
  EXPECT_EQ(JoinPieces({"One.", "two", "three"}), "One.\ntwo three");
}

TEST(TranscriptTextTest, MergeTextCutsTheSeamOverlap) {
  struct Case {
    std::string previous;
    std::string incoming;
    std::string merged;
  };
  const std::vector<Case> cases = {
      {"", "anything", "anything"},
      {"abc", "", ""},
      {"abc def", "def gh", "gh"},
      {"abc", "xyz", "xyz"},
      {"abcdefgh", "bcdefghij", "bcdefghij"},  // overlap over 6: not found
      {"hello world.", " world again", "again"},  // separators ignored at the seam
      {"。，", "text", "text"},               // previous only separators
      {"今天天气很好。", "很好，我们出去", "，我们出去"},  // the caller strips the rest's separators
      {"ab", "ab", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeText(c.previous, c.incoming), c.merged) << c.previous << " | " << c.incoming;
  EXPECT_EQ(LastCodePoints("一二三四", 2), "三四");
  EXPECT_EQ(CodePointCount("a一\xff"), 3u);
}

// What a seam between two sessions keeps: an overlap is cut only when it
// is whole words on both sides, each side judged on its own text.
TEST(TranscriptTextTest, MergeTextCutsOnlyWholeWordsAtTheSeam) {
  struct Case {
    std::string previous;
    std::string incoming;
    std::string merged;
  };
  const std::vector<Case> cases = {
      // Letters shared inside words are no overlap.
      {"sierra foxtrot mike tango.", "golf.", "golf."},
      {"yes.", "so", "so"},
      {"we went home", "meet me", "meet me"},
      {"I don", "don't go", "don't go"},     // "don" is not a word of "don't"
      {"It costs 5.", "5.50 dollars", "5.50 dollars"},  // nor "5" of "5.50"
      // A word the service truly repeated at the seam goes, once.
      {"mike tango", "tango golf", "golf"},
      {"mike tango.", "tango, golf.", ", golf."},  // punctuation around it does not matter
      {"hello", "hello", ""},
      {"Hello world,", "world, again.", ", again."},
      // Two words of up to six characters.
      {"go to bed", "to bed now", "now"},
      // CJK: an ideograph is a word of its own, so the overlap is found
      // inside a run of ideographs as before.
      {"今天天气很好。", "很好，我们出去", "，我们出去"},
      {"天气很好", "好的", "的"},
      {"カタカナ", "カナです", "です"},
      // No overlap: incoming unchanged.
      {"alpha", "bravo", "bravo"},
      // The boundary before the overlap is looked for in previous, the one
      // after it in incoming: "so" ends "also" but is no word of it.
      {"i went there also", "so we went home after that and then", "so we went home after that and then"},
      {"mike tango golf", "golf november.", "november."},
      {"alpha bravo mike tango", "tango golfing", "golfing"},
  };
  for (const auto& c : cases) EXPECT_EQ(MergeText(c.previous, c.incoming), c.merged) << c.previous << " | " << c.incoming;
}

// The live path's final sentences in turn: only the first one of a session
// that follows a rotation loses what the context tail ends with; the rest
// are passed on whole, a word said twice included.
TEST(TranscriptTextTest, OnlyTheFirstSentenceAfterARotationLosesTheSeamRepeat) {
  struct Step {
    std::string sentence;
    bool after_rotation;
  };
  struct Case {
    std::vector<Step> steps;
    std::vector<std::string> passed_on;
  };
  const std::vector<Case> cases = {
      // Said twice within one session: kept.
      {{{"sierra november.", false}, {"november.", false}}, {"sierra november", "november"}},
      {{{"Hello there.", false}, {"Hello there.", false}}, {"Hello there", "Hello there"}},
      {{{"今日は東京。", false}, {"東京。", false}}, {"今日は東京", "東京"}},
      {{{"東京", false}, {"京都に行きます。", false}}, {"東京", "京都に行きます"}},
      {{{"す", false}, {"すします", false}}, {"す", "すします"}},
      {{{"ขอบคุณครับ", false}, {"ครับ", false}}, {"ขอบคุณครับ", "ครับ"}},
      // A true repeat at the seam of a rotation: removed.
      {{{"mike tango", false}, {"tango golf.", true}}, {"mike tango", "golf"}},
      {{{"今天天气很好。", false}, {"很好，我们出去", true}}, {"今天天气很好", "我们出去"}},
      {{{"สวัสดีครับ", false}, {"ครับ ผมชื่อ", true}}, {"สวัสดีครับ", "ผมชื่อ"}},
      // Only the first sentence after the rotation: the second is whole.
      {{{"alpha bravo", false}, {"bravo charlie.", true}, {"charlie.", true}}, {"alpha bravo", "charlie", "charlie"}},
      // Pieces meet at a word boundary in the tail: "golf" is a word of it.
      {{{"mike tango", false}, {"golf", false}, {"golf november.", true}}, {"mike tango", "golf", "november"}},
      // A repeat that is all the sentence: nothing passed on.
      {{{"mike tango", false}, {"tango.", true}}, {"mike tango"}},
  };
  for (const auto& c : cases) {
    std::string tail;
    std::vector<std::string> passed_on;
    for (const Step& step : c.steps) {
      const std::string delta = AcceptFinalSentence(tail, step.sentence, step.after_rotation);
      if (!delta.empty()) passed_on.push_back(delta);
    }
    EXPECT_EQ(passed_on, c.passed_on) << c.steps.front().sentence << " | " << c.steps.back().sentence;
    EXPECT_LE(CodePointCount(tail), kContextTailLength);
  }
  // The tail keeps the last 80 characters, the pieces spaced as written.
  std::string tail;
  for (int i = 0; i < 30; ++i) AcceptFinalSentence(tail, "word" + std::to_string(i), false);
  EXPECT_EQ(CodePointCount(tail), kContextTailLength);
  EXPECT_TRUE(tail.ends_with("word28 word29")) << tail;
}

TEST(TranscriptTextTest, JoinSentencesSpacesWhereTheScriptDoes) {
  struct Case {
    std::vector<std::string> sentences;
    std::string joined;
  };
  const std::vector<Case> cases = {
      {{"lima.", "sierra golf.", "november"}, "lima. sierra golf. november"},
      {{"今天很好。", "我们走吧。"}, "今天很好。我们走吧。"},
      {{"Hello.", "你好。"}, "Hello.你好。"},
      {{"カタカナです。", "ok"}, "カタカナです。ok"},
      {{"one ", "two"}, "one two"},
      {{"one", " two"}, "one two"},
      {{"", "one", ""}, "one"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinSentences(c.sentences), c.joined);
}

TEST(TranscriptTextTest, CutRepeatedStartDropsWhatTheTranscriptEndsWith) {
  struct Case {
    std::string transcript;
    std::string incoming;
    std::string rest;
  };
  const std::vector<Case> cases = {
      // punctuation, spacing and case differ between the two recognisers
      {"First sentence.\nSecond sentence.", "second Sentence, third sentence.", "third sentence."},
      {"One two three.", "One two three.", ""},
      {"今天天气很好。", "天气很好，我们出去。", "我们出去。"},
      {"Hello there.", "Something new.", "Something new."},  // no overlap
      {"It was abc.", "abc and more", "abc and more"},       // under 4 letters: kept
      {"", "anything", "anything"},
      {"words", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutRepeatedStart(c.transcript, c.incoming), c.rest) << c.transcript << " | " << c.incoming;
  }
}

TEST(RecorderOptionsTest, FromSettingsClampsAndDefaults) {
  struct Case {
    int chunk, every, chunk_out, every_out;
  };
  for (const Case c : {Case{0, 0, 5, 1}, Case{500, 50, 120, 20}, Case{20, 2, 20, 2}, Case{5, 1, 5, 1}, Case{-3, -1, 5, 1}}) {
    AppSettings settings;
    settings.ChunkSeconds = c.chunk;
    settings.SummarySegmentInterval = c.every;
    const RecorderOptions options = RecorderOptions::FromSettings(settings);
    EXPECT_EQ(options.ChunkSeconds, c.chunk_out) << c.chunk;
    EXPECT_EQ(options.SummaryEverySegments, c.every_out) << c.every;
  }
  AppSettings settings;
  settings.SampleRate = 0;
  settings.TranscriptionLanguage = "   ";
  settings.TranscriptionModel = "";
  const RecorderOptions options = RecorderOptions::FromSettings(settings);
  EXPECT_EQ(options.SampleRate, 0);
  EXPECT_EQ(options.Language, RecorderOptions::DefaultLanguage);
  EXPECT_EQ(options.Model, RecorderOptions::DefaultModel);
}

// ---- WAV ----

std::vector<uint8_t> Samples(std::size_t count, int16_t fill, std::optional<int16_t> last = std::nullopt) {
  std::vector<uint8_t> bytes(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    const int16_t v = (last && i + 1 == count) ? *last : fill;
    std::memcpy(&bytes[i * 2], &v, 2);
  }
  return bytes;
}

std::vector<uint8_t> Chunk(const char* tag, std::vector<uint8_t> body, std::optional<int32_t> declared = std::nullopt) {
  std::vector<uint8_t> out(tag, tag + 4);
  const auto size = static_cast<uint32_t>(declared.value_or(static_cast<int32_t>(body.size())));
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(size >> shift));
  out.insert(out.end(), body.begin(), body.end());
  if (body.size() % 2 && !declared) out.push_back(0);
  return out;
}

std::vector<uint8_t> Riff(std::initializer_list<std::vector<uint8_t>> chunks) {
  std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<uint8_t> Format(int32_t rate) {
  std::vector<uint8_t> body(16, 0);
  std::memcpy(&body[4], &rate, 4);
  return Chunk("fmt ", body);
}

TEST(WavFormatTest, AnalyzeWavTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wav;
    double seconds;
    int32_t peak;
    int32_t rate;
  };
  auto truncated = BuildWav(Samples(1000, 900), 16000);
  truncated.resize(44 + 200);  // the header claims 2000 bytes, 200 are there
  auto huge = BuildWav(Samples(100, 1000), 16000);
  const int32_t claim = 0x7FFFFFF0;
  std::memcpy(&huge[40], &claim, 4);
  const std::vector<Case> cases = {
      {"43 bytes", std::vector<uint8_t>(43, 0), 0, 0, 16000},
      {"empty data", BuildWav({}, 16000), 0, 0, 16000},
      {"1919 samples", BuildWav(Samples(1919, 1000), 16000), 1919 / 16000.0, 1000, 16000},
      {"1920 samples", BuildWav(Samples(1920, 1000), 16000), 0.12, 1000, 16000},
      {"peak 799", BuildWav(Samples(4000, 799), 16000), 0.25, 799, 16000},
      {"peak -800", BuildWav(Samples(4000, 10, -800), 16000), 0.25, 800, 16000},
      {"-32768", BuildWav(Samples(10, -32768), 16000), 10 / 16000.0, 32768, 16000},
      {"truncated data", truncated, 100 / 16000.0, 900, 16000},
      {"huge declared size", huge, 100 / 16000.0, 1000, 16000},
      {"8 kHz", BuildWav(Samples(1920, 1000), 8000), 0.24, 1000, 8000},
      {"no fmt", Riff({Chunk("data", Samples(1600, 1000))}), 0.1, 1000, 16000},
      {"fmt after data", Riff({Chunk("data", Samples(1600, 1000)), Format(8000)}), 0.1, 1000, 16000},
      {"odd padding", Riff({Format(8000), Chunk("LIST", {1, 2, 3}), Chunk("data", Samples(800, 1000))}), 0.1, 1000, 8000},
      {"negative size", Riff({Chunk("junk", {}, -5), Chunk("data", Samples(800, 1000))}), 0, 0, 16000},
      {"chunk size past the end", Riff({Chunk("junk", Samples(30, 0), 0x7FFFFFFF)}), 0, 0, 16000},
  };
  for (const auto& c : cases) {
    const WavAnalysis a = AnalyzeWav(c.wav);
    EXPECT_NEAR(a.seconds, c.seconds, 1e-9) << c.name;
    EXPECT_EQ(a.peak, c.peak) << c.name;
    EXPECT_EQ(a.sample_rate, c.rate) << c.name;
  }
  EXPECT_EQ(AnalyzeWav(BuildWav(Samples(100, 300), 16000)).rms, 300);
}

TEST(WavFormatTest, FindDataOffsetWalksTheHeaderWithBounds) {
  const auto wav = BuildWav(Samples(10, 1), 16000);
  EXPECT_EQ(FindDataOffset(wav), 44);
  EXPECT_EQ(FindDataOffset(std::span(wav).first(19)), -1);
  EXPECT_EQ(FindDataOffset(std::span(wav).first(39)), -1);  // data header incomplete
  EXPECT_EQ(FindDataOffset(std::span(wav).first(44)), 44);
  auto padded = Riff({Format(16000), Chunk("LIST", std::vector<uint8_t>(4096 - 36 - 16, 0)), Chunk("data", {})});
  EXPECT_EQ(FindDataOffset(padded), 4096);
  EXPECT_EQ(FindDataOffset(Riff({Chunk("junk", {}, -1), Chunk("data", {})})), -1);
  EXPECT_EQ(FindDataOffset(Riff({Chunk("junk", {}, 0x7FFFFFFF)})), -1);
  // Header fields of the canonical form.
  EXPECT_EQ(ReadInt32Le(&wav[4]), 20 + 36);
  EXPECT_EQ(ReadInt32Le(&wav[24]), 16000);
  EXPECT_EQ(ReadInt32Le(&wav[28]), 32000);
  EXPECT_EQ(ReadInt32Le(&wav[40]), 20);
}

// A stored recording's header is checked before any of it is sent: what
// this program could not have recorded is refused with the reason.
TEST(WavFormatTest, CheckPcmWavTakesOnlyWhatTheRecorderWrites) {
  const auto with = [](std::size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> wav = BuildWav(Samples(100, 1000), 16000);
    std::copy(bytes.begin(), bytes.end(), wav.begin() + static_cast<std::ptrdiff_t>(at));
    return wav;
  };
  auto growing = WavHeader(16000, 0xFFFFFFFFu);
  const auto odd = Samples(101, 1000);
  growing.insert(growing.end(), odd.begin(), odd.end() - 1);
  auto padded = WavHeader(16000, 0xFFFFFFFFu, 4096 - 44 - 8);
  padded.insert(padded.end(), 10, 1);
  auto truncated = BuildWav(Samples(1000, 900), 16000);
  truncated.resize(44 + 200);
  const auto header = BuildWav({}, 16000);
  struct Case {
    const char* name;
    std::vector<uint8_t> wav;
    std::string problem;  // empty: taken
    int64_t offset = 0;
    int64_t bytes = 0;
  };
  const std::vector<Case> cases = {
      {"canonical", BuildWav(Samples(100, 1000), 16000), "", 44, 200},
      {"growing, odd byte at the end", growing, "", 44, 200},
      {"padded to 4096", padded, "", 4096, 10},
      {"claims more than is there", truncated, "", 44, 200},
      {"8 kHz", BuildWav(Samples(100, 1000), 8000), "", 44, 200},
      {"sample rate 0", with(24, {0, 0, 0, 0}), "sample rate of 0 Hz cannot be right"},
      {"sample rate 1 MHz", with(24, {0x40, 0x42, 0x0F, 0}), "sample rate of 1000000 Hz cannot be right"},
      {"stereo", with(22, {2, 0}), "not 16-bit mono PCM"},
      {"8 bits", with(34, {8, 0}), "not 16-bit mono PCM"},
      {"float samples", with(20, {3, 0}), "not 16-bit mono PCM"},
      {"not RIFF", with(0, {'R', 'I', 'F', 'X'}), "not a WAV file"},
      {"11 bytes", std::vector<uint8_t>(11, 0), "not a WAV file"},
      {"data before the format", Riff({Chunk("data", Samples(10, 1)), Format(16000)}), "no format chunk before"},
      {"format cut short", Riff({Chunk("fmt ", std::vector<uint8_t>(8, 1))}), "format chunk is cut short"},
      {"no data chunk", std::vector<uint8_t>(header.begin(), header.begin() + 36), "no data chunk"},
      {"negative chunk size", Riff({Chunk("junk", {}, -5), Chunk("data", Samples(8, 1))}), "no format chunk"},
  };
  for (const auto& c : cases) {
    const PcmWavCheck check = CheckPcmWav(c.wav);
    if (c.problem.empty()) {
      EXPECT_TRUE(check.ok()) << c.name << ": " << check.problem;
      EXPECT_EQ(check.data_offset, c.offset) << c.name;
      EXPECT_EQ(check.data_bytes, c.bytes) << c.name;
    } else {
      EXPECT_NE(check.problem.find(c.problem), std::string::npos) << c.name << ": " << check.problem;
    }
  }
}

}  // namespace
}  // namespace quelo::voice
