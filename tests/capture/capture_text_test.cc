// The capture service's pure helpers: tags, cuts, the reply reader, the
// fallback analysis and the note and document parsers.

#include <gtest/gtest.h>

#include "engine/capture_service.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {
namespace {

using Tags = std::vector<std::string>;

// The limit counts UTF-16 units, not bytes or characters, and a text exactly at the limit comes
// back unchanged.
TEST(CaptureTextTest, TruncateCutsOnCodePointsWithoutMarker) {
  EXPECT_EQ(CaptureService::Truncate("abcdef", 3), "abc");
  EXPECT_EQ(CaptureService::Truncate("abc", 3), "abc");
  // U+1F600 takes two UTF-16 units and is never split.
  EXPECT_EQ(CaptureService::Truncate("a\U0001F600b", 2), "a");
  // With a limit of 3, "a" takes one unit and the emoji two, so "b" would be the fourth. With 2,
  // only one unit is left for the emoji, so it is dropped whole.
  EXPECT_EQ(CaptureService::Truncate("a\U0001F600b", 3), "a\U0001F600");
}

// The lists come as pointers because either may be absent; two null lists and two empty ones both
// end in the default tag, so an item is not left untagged.
TEST(CaptureTextTest, MergeTagsKeepsVocabularyTagsInOrderOnce) {
  const Tags first = {"bogus", "memory", " memory "};
  const Tags second = {"work"};
  EXPECT_EQ(CaptureService::MergeTags(&first, &second), (Tags{"memory", "work"}));
  const Tags empty;
  EXPECT_EQ(CaptureService::MergeTags(&empty, &empty), Tags{CaptureService::DefaultTag()});
  EXPECT_EQ(CaptureService::MergeTags(nullptr, nullptr), Tags{"life"});
  // The kind and state maps must agree with the vocabulary by position, so reordering AllowedTags
  // breaks these three lines.
  EXPECT_EQ(CaptureService::AllowedTags()[1], CaptureService::DefaultTag());
  EXPECT_EQ(CaptureService::SourceKindTags().at(1), CaptureService::AllowedTags()[4]);
  EXPECT_EQ(CaptureService::SourceStateTags().at(6), CaptureService::AllowedTags()[2]);
}

TEST(CaptureTextTest, ReplyObjectIsFoundInsideOtherText) {
  struct Case {
    const char* reply;
    std::optional<std::string> title;
  };
  // The fenced reply has a stray closing brace after its object, so a span from the first brace to
  // the last would not parse. The nested one would be cut short by stopping at the first closing
  // brace. An array is valid JSON but no object, so it gives nothing.
  const Case cases[] = {
      {R"({"title":"plain"})", "plain"},
      {"Sure!\n```json\n{\"title\": \"fenced {x}\"}\n``` hope it helps }", "fenced {x}"},
      {R"(prefix {"title":"a", "nested":{"b":1}} suffix)", "a"},
      {"no braces at all", std::nullopt},
      {"{not json}", std::nullopt},
      {"[1,2]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto reply = CaptureService::ReadReplyObject(c.reply);
    // A mismatch ends the test here, so *c.title below is read only when it holds a value.
    ASSERT_EQ(reply.has_value(), c.title.has_value());
    if (reply) EXPECT_EQ(CaptureService::GetJsonString(*reply, "title"), *c.title);
  }
}

TEST(CaptureTextTest, ParseAnalysisFallsBackOnlyForEmptyMembers) {
  AnalysisResult fallback{"fb title", "fb summary", {"life"}, {}, "", "fb follow", ""};
  // The summary is absent and the tags hold numbers instead of strings, so both end up with the
  // fallback's values.
  auto reply = CaptureService::ReadReplyObject(R"({"title":" ","tags":[1,2],"follow_up":"call"})");
  ASSERT_TRUE(reply);
  const AnalysisResult a = CaptureService::ParseAnalysis(fallback, reply);
  EXPECT_EQ(a.Title, " ");  // white space counts as present
  EXPECT_EQ(a.Summary, "fb summary");
  EXPECT_EQ(a.Tags, Tags{"life"});
  EXPECT_EQ(a.FollowUp, "call");
  EXPECT_EQ(CaptureService::ParseAnalysis(fallback, std::nullopt), fallback);
}

TEST(CaptureTextTest, FallbackAnalysis) {
  // Without text, the title is the file name stripped of folder and extension, and the summary
  // stays empty.
  auto photo = CaptureService::BuildFallbackAnalysis("", "/tmp/x/photo.jpg");
  EXPECT_EQ(photo.Title, "photo");
  EXPECT_EQ(photo.Summary, "");
  EXPECT_EQ(photo.Tags.size(), 1u);
  EXPECT_TRUE(photo.Keywords.empty());
  EXPECT_EQ(CaptureService::BuildFallbackAnalysis(std::nullopt, std::nullopt).Title, CaptureService::FallbackTitle);

  const std::string long_text(300, 'x');
  auto long_one = CaptureService::BuildFallbackAnalysis(long_text, std::nullopt);
  // The 300 characters exceed both limits: 42 for the title and 180 for the summary, again with no
  // marker.
  EXPECT_EQ(long_one.Title, std::string(42, 'x'));
  EXPECT_EQ(long_one.Summary, std::string(180, 'x'));

  auto follow = CaptureService::BuildFallbackAnalysis("Lunch with Tom. Remind me to book the table!", std::nullopt);
  EXPECT_EQ(follow.Title, "Lunch with Tom");
  // The follow-up is what comes after "Remind me to", without the closing punctuation.
  EXPECT_EQ(follow.FollowUp, "book the table");

  struct TagCase {
    const char* text;
    const char* tag;
  };
  // Words in the text choose a single tag; "blue sky" matches no group and gets the default.
  for (const auto& c : {TagCase{"project deadline friday", "work"}, TagCase{"memo for later", "note"},
                        TagCase{"Mum's birthday", "memory"}, TagCase{"an idea for the garden", "idea"},
                        TagCase{"blue sky", "life"}}) {
    EXPECT_EQ(CaptureService::BuildFallbackAnalysis(c.text, std::nullopt).Tags, Tags{c.tag}) << c.text;
  }
}

TEST(CaptureTextTest, WeekdayNames) {
  // Adjacent dates on both sides of the week's turn, where a weekday index off by one would show.
  EXPECT_EQ(CaptureService::WeekdayName(UtcTime::FromCivil(2024, 1, 7).ToCivilUtc()), "Sunday");
  EXPECT_EQ(CaptureService::WeekdayName(UtcTime::FromCivil(2024, 1, 6).ToCivilUtc()), "Saturday");
}

TEST(CaptureTextTest, PlaceholderTexts) {
  // Punctuation alone, surrounding spaces, brackets and a Chinese phrase within a longer sentence
  // all count as saying nothing.
  for (const char* yes : {"", " - . ", " 无 ", "N/A", "(none)", "暂无安排", "这一项不适用", "none"}) {
    EXPECT_TRUE(CaptureService::IsPlaceholderText(yes)) << yes;
  }
  for (const char* no : {"Buy milk on the way home", "明天下午三点开会"}) {
    EXPECT_FALSE(CaptureService::IsPlaceholderText(no)) << no;
  }
}

TEST(CaptureTextTest, NoteTitlesFromHeadersAndText) {
  EXPECT_EQ(CaptureService::ExtractHeaderValue("## Summary\n**Title:** Trip planning\nmore"), "Trip planning");
  // The full-width colon works too, and an empty header line takes its value from the next line
  // with text.
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title：\n\n  Weekly call  \n"), "Weekly call");
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title: a | b | c\n"), "");
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title: N/A\n\n"), "");
  // A placeholder under the first header is not made good by a later header.
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title: N/A\n{bad}\nTitle: late"), "");
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title: " + std::string(48, 'a')), std::string(48, 'a'));
  // 48 characters is the longest value accepted; a longer one is rejected, not cut.
  EXPECT_EQ(CaptureService::ExtractHeaderValue("Title: " + std::string(49, 'a')), "");
  EXPECT_EQ(CaptureService::TitleFromText("\n  # Shopping list. Milk\n eggs"), "Shopping list");
  // Cutting at this first dot would leave an empty title, so the text stays whole.
  EXPECT_EQ(CaptureService::TitleFromText(".starts with a dot"), ".starts with a dot");
  EXPECT_EQ(CaptureService::ExtractSectionValue("Summary\nFollow-up\n- call the bank\n"), "call the bank");
  // The dash is no value, and the next heading ends the section before "not this" is reached.
  EXPECT_EQ(CaptureService::ExtractSectionValue("Follow-up: -\n# Next\nnot this"), "");
}

TEST(CaptureTextTest, DocumentParsers) {
  SourceDocument empty;
  // Empty members add no lines, not even a bare "Author:" label; the fixed text stands in when
  // nothing remains.
  EXPECT_EQ(CaptureService::BuildDocumentContent(empty), "(empty document)");
  SourceDocument doc;
  doc.Title = "Report";
  doc.Author = "Ann";
  doc.Content = "Body";
  EXPECT_EQ(CaptureService::BuildDocumentContent(doc), "Report\nAuthor: Ann\nBody");

  // The state decides whether there is a follow-up: 1 takes the title's first sentence, 2 gives
  // none.
  doc.State = 1;
  doc.Title = "Pay the bill. Then relax";
  EXPECT_EQ(CaptureService::DocumentFollowUp(doc), "Pay the bill");
  doc.Title = ".hidden. file";
  EXPECT_EQ(CaptureService::DocumentFollowUp(doc), ".hidden. file");  // a leading separator keeps it whole
  doc.State = 2;
  EXPECT_FALSE(CaptureService::DocumentFollowUp(doc));

  SourceDocument tagged;
  // Eleven entries lose the blank and the second "a", which leaves nine; the cap of eight then
  // drops "i".
  tagged.Tags = {"a", "b", " ", "a", "c", "d", "e", "f", "g", "h", "i"};
  tagged.Kind = SourceKind::Folder;
  EXPECT_EQ(CaptureService::BuildDocumentTags(tagged), (Tags{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST(CaptureTextTest, DerivedIdsAndUploadNames) {
  EXPECT_EQ(CaptureService::HashHex("x").size(), 64u);
  const UtcTime at = UtcTime::FromCivil(2024, 6, 1, 10, 0, 0, 1);
  // One microsecond is enough to change the id, so notes made within the same second stay
  // distinct.
  EXPECT_NE(CaptureService::NoteId(at), CaptureService::NoteId(at + Micros(1)));
  EXPECT_EQ(CaptureService::NoteId(at).size(), 32u);
  const std::string temp = CaptureService::UploadTempFileName("my file.png");
  EXPECT_TRUE(text::StartsWith(temp, "upload-"));
  // The original name, space included, is kept as the ending.
  EXPECT_TRUE(text::EndsWith(temp, "_my file.png"));
}

TEST(RegexTest, FindReplaceAndFlags) {
  Regex words("(\\w+)@(\\w+)");
  auto match = words.Find("mail anna@home now");
  ASSERT_TRUE(match);
  // Element 0 is the whole match and the groups follow in order.
  EXPECT_EQ(*match, (std::vector<std::string>{"anna@home", "anna", "home"}));
  // The replacement is inserted literally: "$1" and the backslash have no special meaning. Both
  // runs, "aaa" and "a", are replaced.
  EXPECT_EQ(Regex("a+").ReplaceAll("caaab a", "$1\\"), "c$1\\b $1\\");
  // Ignoring case must also cover letters beyond ASCII, here Ä and ä.
  EXPECT_TRUE(Regex("ÄBC", Regex::kIgnoreCase).Search("xäbcx"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

}  // namespace
}  // namespace quelo
