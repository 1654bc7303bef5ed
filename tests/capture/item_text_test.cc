// The item text module: tags, cuts, the reply reader, the
// fallback analysis and the note and document parsers.

#include <gtest/gtest.h>

#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "util/text.h"

namespace quelo {
namespace {

using Tags = std::vector<std::string>;

TEST(ItemTextTest, TruncateCutsAtAWordWithAnEllipsisInTheLength) {
  EXPECT_EQ(item_text::Truncate("abcdef", 3), "ab\u2026");
  EXPECT_EQ(item_text::Truncate("abc", 3), "abc");
  EXPECT_EQ(item_text::Truncate("Plant the tomatoes by the fence", 20), "Plant the tomatoes\u2026");
  // U+1F600 takes two UTF-16 units and is never split.
  EXPECT_EQ(item_text::Truncate("a\U0001F600b", 2), "a\u2026");
  EXPECT_EQ(item_text::Truncate("a\U0001F600b", 4), "a\U0001F600b");
}

TEST(ItemTextTest, ShownTitleEndsAnEarlierCutAtAWord) {
  const std::string note = "Book the meeting room for the Friday review with Anna";
  // Stored by an earlier version: the text's start cut inside a word.
  EXPECT_EQ(item_text::ShownTitle(note.substr(0, 42), note), "Book the meeting room for the Friday\u2026");
  // Cut at a word end: only the ellipsis is added.
  EXPECT_EQ(item_text::ShownTitle(note.substr(0, 36), note), "Book the meeting room for the Friday\u2026");
  // A whole first sentence, a title of its own, one with its ellipsis.
  EXPECT_EQ(item_text::ShownTitle("Buy milk", "Buy milk. Then eggs."), "Buy milk");
  EXPECT_EQ(item_text::ShownTitle("Shopping", note), "Shopping");
  EXPECT_EQ(item_text::ShownTitle("Book the\u2026", note), "Book the\u2026");
}

// A note that opens with a web address keeps it readable: the words after
// it, else its host and path; a dot inside a word ends no title.
TEST(ItemTextTest, LocalTitleOfAnAddressReads) {
  const struct {
    std::string text, title;
  } cases[] = {
      {"https://example.com/garden/seeds", "example.com/garden/seeds"},
      {"https://www.example.com/?utm=1#top", "example.com"},
      {"HTTP://Example.org/a/ Tomato seeds to order. More later", "Tomato seeds to order"},
      {"https://example.com/recipe\nGrandma's apple cake\nflour", "Grandma's apple cake"},
      {"https://example.com/a\nhttps://example.com/b", "example.com/a"},
      {"https://example.com/a/very/long/path/to/an/article/about/soil/and/worms", "example.com/a/very/long/path/to/an\u2026"},
      {"See example.com for the v1.2 notes. Then more", "See example.com for the v1.2 notes"},
      {"Lunch with Tom.Then the bank", "Lunch with Tom.Then the bank"},
      {"Done! Next", "Done"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_text::BuildFallbackAnalysis(c.text, std::nullopt).Title, c.title) << c.text;
    EXPECT_EQ(item_text::LocalTitle(c.text), c.title) << c.text;
  }
  // Stored by an earlier version, cut at the address's first dot: shown as
  // today's, and still known as a local analysis (the AI service's is due).
  EXPECT_EQ(item_text::ShownTitle("https://example", "https://example.com/garden"), "example.com/garden");
  MemoryItem earlier;
  earlier.Content = "https://example.com/garden";
  earlier.Title = "https://example";
  earlier.Summary = earlier.Content;
  EXPECT_TRUE(CaptureService::HasLocalAnalysis(earlier));
  earlier.Title = "Garden links";
  EXPECT_FALSE(CaptureService::HasLocalAnalysis(earlier));
}

TEST(ItemTextTest, MergeTagsKeepsVocabularyTagsInOrderOnce) {
  const Tags first = {"bogus", "memory", " memory "};
  const Tags second = {"work"};
  EXPECT_EQ(item_text::MergeTags(&first, &second), (Tags{"memory", "work"}));
  const Tags empty;
  EXPECT_EQ(item_text::MergeTags(&empty, &empty), Tags{item_text::DefaultTag()});
  EXPECT_EQ(item_text::MergeTags(nullptr, nullptr), Tags{"life"});
  EXPECT_EQ(item_text::AllowedTags()[1], item_text::DefaultTag());
  EXPECT_EQ(item_text::SourceKindTags().at(1), item_text::AllowedTags()[4]);
  EXPECT_EQ(item_text::SourceStateTags().at(6), item_text::AllowedTags()[2]);
}

TEST(ItemTextTest, ReplyObjectIsFoundInsideOtherText) {
  struct Case {
    const char* reply;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {R"({"title":"plain"})", "plain"},
      {"Sure!\n```json\n{\"title\": \"fenced {x}\"}\n``` hope it helps }", "fenced {x}"},
      {R"(prefix {"title":"a", "nested":{"b":1}} suffix)", "a"},
      {"no braces at all", std::nullopt},
      {"{not json}", std::nullopt},
      {"[1,2]", std::nullopt},
      // Reasoning first, with braces and even an object of its own.
      {"<think>The user wants {title, summary}; maybe {\"title\":\"draft\"}?</think>\n{\"title\":\"final\"}",
       "final"},
      // An unclosed reasoning block: the object that has the members wins.
      {"<think>try {x} then {\"step\":1} and {\"title\":\"kept\"}", "kept"},
      // An object without the expected members before the answer.
      {R"(Example: {"id": 3}. Answer: {"summary":"s","title":"second"})", "second"},
      // A stray brace before the object.
      {R"(a { b {"title":"after stray"})", "after stray"},
      // Cut off before the object closes.
      {R"({"title":"cut", "summary":"never fin)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto reply = item_text::ReadReplyObject(c.reply, {"title", "summary"});
    ASSERT_EQ(reply.has_value(), c.title.has_value());
    if (reply) {
      EXPECT_EQ(item_text::GetJsonString(*reply, "title"), *c.title);
    }
  }
}

TEST(ItemTextTest, ManyReasoningBlocksAreRemovedInOnePass) {
  // 8 MiB of closed blocks, each with a brace, before the answer.
  std::string reply;
  const std::string block = "<think>{x}</think>";
  while (reply.size() < (8u << 20)) reply += block;
  reply += R"({"title":"after the blocks"})";
  const auto read = item_text::ReadReplyObject(reply, {"title"});
  ASSERT_TRUE(read);
  EXPECT_EQ(item_text::GetJsonString(*read, "title"), "after the blocks");
  // A reply that nests too deep gives no object.
  EXPECT_FALSE(item_text::ReadReplyObject(R"({"title":"deep","x":)" + std::string(200'000, '[') +
                                          std::string(200'000, ']') + "}"));
}

TEST(ItemTextTest, ParseAnalysisFallsBackOnlyForEmptyMembers) {
  AnalysisResult fallback{"fb title", "fb summary", {"life"}, {}, "", "fb follow", ""};
  auto reply = item_text::ReadReplyObject(R"({"title":" ","tags":[1,2],"follow_up":"call"})");
  ASSERT_TRUE(reply);
  const AnalysisResult a = item_text::ParseAnalysis(fallback, reply);
  EXPECT_EQ(a.Title, " ");  // white space counts as present
  EXPECT_EQ(a.Summary, "fb summary");
  EXPECT_EQ(a.Tags, Tags{"life"});
  EXPECT_EQ(a.FollowUp, "call");
  EXPECT_EQ(item_text::ParseAnalysis(fallback, std::nullopt), fallback);
}

TEST(ItemTextTest, FallbackAnalysis) {
  auto photo = item_text::BuildFallbackAnalysis("", "/tmp/x/photo.jpg");
  EXPECT_EQ(photo.Title, "photo");
  EXPECT_EQ(photo.Summary, "");
  EXPECT_EQ(photo.Tags.size(), 1u);
  EXPECT_TRUE(photo.Keywords.empty());
  EXPECT_EQ(item_text::BuildFallbackAnalysis(std::nullopt, std::nullopt).Title, CaptureService::FallbackTitle);

  const std::string long_text(300, 'x');
  auto long_one = item_text::BuildFallbackAnalysis(long_text, std::nullopt);
  EXPECT_EQ(long_one.Title, std::string(41, 'x') + "\u2026");
  EXPECT_EQ(long_one.Summary, std::string(179, 'x') + "\u2026");
  EXPECT_EQ(item_text::BuildFallbackAnalysis("Book the meeting room for the Friday review with Anna", std::nullopt).Title,
            "Book the meeting room for the Friday\u2026");

  auto follow = item_text::BuildFallbackAnalysis("Lunch with Tom. Remind me to book the table!", std::nullopt);
  EXPECT_EQ(follow.Title, "Lunch with Tom");
  EXPECT_EQ(follow.FollowUp, "book the table");

  struct TagCase {
    const char* text;
    const char* tag;
  };
  for (const auto& c : {TagCase{"project deadline friday", "work"}, TagCase{"memo for later", "note"},
                        TagCase{"Mum's birthday", "memory"}, TagCase{"an idea for the garden", "idea"},
                        TagCase{"blue sky", "life"}}) {
    EXPECT_EQ(item_text::BuildFallbackAnalysis(c.text, std::nullopt).Tags, Tags{c.tag}) << c.text;
  }
}

TEST(ItemTextTest, WeekdayNames) {
  EXPECT_EQ(item_text::WeekdayName(UtcTime::FromCivil(2024, 1, 7).ToCivilUtc()), "Sunday");
  EXPECT_EQ(item_text::WeekdayName(UtcTime::FromCivil(2024, 1, 6).ToCivilUtc()), "Saturday");
}

TEST(ItemTextTest, PlaceholderTexts) {
  for (const char* yes : {"", " - . ", " 无 ", "N/A", "(none)", "暂无安排", "这一项不适用", "none"}) {
    EXPECT_TRUE(item_text::IsPlaceholderText(yes)) << yes;
  }
  for (const char* no : {"Buy milk on the way home", "明天下午三点开会"}) {
    EXPECT_FALSE(item_text::IsPlaceholderText(no)) << no;
  }
}

TEST(ItemTextTest, NoteTitlesFromHeadersAndText) {
  EXPECT_EQ(item_text::ExtractHeaderValue("## Summary\n**Title:** Trip planning\nmore"), "Trip planning");
  EXPECT_EQ(item_text::ExtractHeaderValue("Title：\n\n  Weekly call  \n"), "Weekly call");
  EXPECT_EQ(item_text::ExtractHeaderValue("Title: a | b | c\n"), "");
  EXPECT_EQ(item_text::ExtractHeaderValue("Title: N/A\n\n"), "");
  EXPECT_EQ(item_text::ExtractHeaderValue("Title: N/A\n{bad}\nTitle: late"), "");
  EXPECT_EQ(item_text::ExtractHeaderValue("Title: " + std::string(48, 'a')), std::string(48, 'a'));
  EXPECT_EQ(item_text::ExtractHeaderValue("Title: " + std::string(49, 'a')), "");
  EXPECT_EQ(item_text::TitleFromText("\n  # Shopping list. Milk\n eggs"), "Shopping list");
  EXPECT_EQ(item_text::TitleFromText(".starts with a dot"), ".starts with a dot");
}

// A title is never cut inside a bracket pair: neither at a sentence end
// within it nor by the length limit.
TEST(ItemTextTest, TitlesAreNotCutInsideBrackets) {
  struct Case {
    std::string text;
    std::string title;
  };
  const std::vector<Case> from_text = {
      {"[The rest of this dictation is still to be transcribed.]", "[The rest of this dictation is still to be transcribed.]"},
      {"Call Ann (at 5 p.m.) today. Then rest", "Call Ann (at 5 p.m.) today"},
      {"A (half open. Rest", "A (half open"},  // never closed: no pair
      {"「今天。」明天。", "「今天。」明天"},
      {"Plain. Text", "Plain"},
  };
  for (const auto& c : from_text) EXPECT_EQ(item_text::TitleFromText(c.text), c.title) << c.text;
  const std::string ellipsis(text::Ellipsis);
  struct Cut {
    std::string text;
    int max;
    std::string title;
  };
  const std::vector<Cut> cuts = {
      {"Meeting notes (with Ann and Bob about the budget)", 30, "Meeting notes" + ellipsis},
      {"Meeting notes with Ann and Bob about the budget", 30, "Meeting notes with Ann and" + ellipsis},
      {"(with Ann and Bob about the budget and more)", 20, "(with Ann and Bob" + ellipsis},  // nothing before the pair
      {"Short (fits)", 30, "Short (fits)"},
      {"Notes (a) and then some more words follow here", 20, "Notes (a) and then" + ellipsis},
  };
  for (const auto& c : cuts) EXPECT_EQ(item_text::TruncateTitle(c.text, c.max), c.title) << c.text;
  EXPECT_EQ(item_text::ExtractSectionValue("Summary\nFollow-up\n- call the bank\n"), "call the bank");
  EXPECT_EQ(item_text::ExtractSectionValue("Follow-up: -\n# Next\nnot this"), "");
}

TEST(ItemTextTest, DocumentParsers) {
  SourceDocument empty;
  EXPECT_EQ(item_text::BuildDocumentContent(empty), "(empty document)");
  SourceDocument doc;
  doc.Title = "Report";
  doc.Author = "Ann";
  doc.Content = "Body";
  EXPECT_EQ(item_text::BuildDocumentContent(doc), "Report\nAuthor: Ann\nBody");
  // A file's name is its title, never part of its text.
  SourceDocument file;
  file.Kind = SourceKind::Folder;
  file.Title = "garden";
  file.Content = "Buy seeds. Dig the bed";
  EXPECT_EQ(item_text::BuildDocumentContent(file), "Buy seeds. Dig the bed");
  file.State = 1;
  EXPECT_EQ(item_text::DocumentFollowUp(file), "Buy seeds");
  file.Content.clear();
  EXPECT_EQ(item_text::BuildDocumentContent(file), "(empty document)");

  doc.State = 1;
  doc.Title = "Pay the bill. Then relax";
  EXPECT_EQ(item_text::DocumentFollowUp(doc), "Pay the bill");
  doc.Title = ".hidden. file";
  EXPECT_EQ(item_text::DocumentFollowUp(doc), ".hidden. file");  // a leading separator keeps it whole
  doc.State = 2;
  EXPECT_FALSE(item_text::DocumentFollowUp(doc));

  SourceDocument tagged;
  tagged.Tags = {"a", "b", " ", "a", "c", "d", "e", "f", "g", "h", "i"};
  tagged.Kind = SourceKind::Folder;
  EXPECT_EQ(item_text::BuildDocumentTags(tagged), (Tags{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST(ItemTextTest, DerivedIdsAndUploadNames) {
  EXPECT_EQ(item_text::HashHex("x").size(), 64u);
  const UtcTime at = UtcTime::FromCivil(2024, 6, 1, 10, 0, 0, 1);
  EXPECT_NE(item_text::NoteId(at), item_text::NoteId(at + Micros(1)));
  EXPECT_EQ(item_text::NoteId(at).size(), 32u);
  const std::string temp = CaptureService::UploadTempFileName("my file.png");
  EXPECT_TRUE(text::StartsWith(temp, "upload-"));
  EXPECT_TRUE(text::EndsWith(temp, "_my file.png"));
}

}  // namespace
}  // namespace quelo
