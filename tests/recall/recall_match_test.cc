// What a search result shows besides its title: the passage of its own
// text around what matched, and what put it in the list.

#include <gtest/gtest.h>

#include "capture/item_text.h"
#include "tests/recall/recall_fixture.h"
#include "util/text.h"

namespace quelo::testing {
namespace {

using namespace std::chrono_literals;

MemoryItem Note(std::string title, std::string content, std::string summary = "") {
  MemoryItem item;
  item.Id = "n";
  item.Title = std::move(title);
  item.Content = std::move(content);
  item.Summary = std::move(summary);
  return item;
}

TEST(RecallPassageTest, AWholeStretchOfTheItemsOwnText) {
  const std::string long_sentence = "We walked along the river for a long time " + std::string(60, 'x') +
                                    " and talked about the old mill, the weather, the harvest and the key under "
                                    "the mat of the cabin by the lake";
  MemoryItem analysed = Note("Garden bench", "We want to build a bench for the garden next spring.",
                             "A bench for the garden.");
  analysed.Tags = {"life"};
  analysed.FollowUp = "Call Anna about the garden";
  const struct {
    MemoryItem item;
    std::vector<std::string> words;
    std::string chunk;
    std::string passage;
  } cases[] = {
      // A title taken from the text is not taken out of it.
      {Note("Photo of the planning", "Photo of the planning session"), {"planning"}, "",
       "Photo of the planning session"},
      // The index's chunk joins title, summary, text, tags and follow-up:
      // the passage is the text alone.
      {analysed, {"bench"}, "Garden bench Garden bench A bench for the garden. We want to build a bench for the "
                            "garden next spring. life Call Anna about the garden",
       "We want to build a bench for the garden next spring."},
      // The sentence of the first word found, ignoring case.
      {Note("Trip", "Packed the bags. The KEY is under the mat.\nLeave at nine."), {"key"}, "",
       "The KEY is under the mat. Leave at nine."},
      // Without a word, the sentence the similar chunk holds.
      {Note("Trip", "First about apples.\nThen the harbour trip was planned."), {},
       "Trip Trip Then the harbour trip was planned.", "Then the harbour trip was planned."},
      // A match deep in a long sentence: a little before it, marked as cut.
      {Note("Walk", long_sentence), {"cabin"}, "",
       "\u2026weather, the harvest and the key under the mat of the cabin by the lake"},
      // Nothing found: from the start; white space runs as one space.
      {Note("List", "milk\n\n   eggs\tbread"), {"cheese"}, "unrelated words here", "milk eggs bread"},
      // No text of its own: the summary; neither: nothing.
      {Note("Photo", "", "A whiteboard with the plan."), {"plan"}, "", "A whiteboard with the plan."},
      {Note("Photo", " ", ""), {"photo"}, "Photo Photo", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_text::Passage(c.item, c.words, c.chunk), c.passage) << c.item.Content;
  }
}

TEST(RecallPassageTest, ALongTextIsCutAtAWord) {
  std::string content;
  for (int i = 0; i < 80; ++i) content += "word" + std::to_string(i) + " ";
  const std::string passage = item_text::Passage(Note("Words", content), {}, "");
  EXPECT_LE(text::Utf16Length(passage), item_text::PassageMaxLength);
  EXPECT_TRUE(text::EndsWith(passage, "\u2026")) << passage;
  EXPECT_TRUE(text::StartsWith(content, passage.substr(0, passage.size() - 3))) << passage;
  EXPECT_NE(passage[passage.size() - 4], ' ');
}

TEST_F(RecallTest, EachHitSaysWhatSelectedIt) {
  testing::ScopedTimeZone tz("UTC");
  const CivilTime today = clock_.Now().ToCivilUtc();
  const UtcTime midnight = UtcTime::FromCivil(today.year, today.month, today.day);
  // Found by its date alone: its chunk is not similar to the question.
  MemoryItem budget;
  budget.Id = "budget";
  budget.Title = "Budget";
  budget.Content = "Budget meeting with Lin";
  budget.CreatedAt = midnight - 12h;
  budget.UpdatedAt = budget.CreatedAt;
  repository_->Save(budget);
  {
    std::lock_guard lock(embedder_->mu);
    embedder_->similarity[budget.Content] = -0.2;
  }
  index_->UpsertAsync(*embedder_, RecallEngine::CurrentCollection(), budget.Id, budget.Content,
                      CancellationToken::None(), "test-model", 1);
  Query("what happened yesterday");
  auto by_date = engine_->SearchAsync(std::string("what happened yesterday"), 5, CancellationToken::None());
  ASSERT_EQ(by_date->Mode, "timerange");
  ASSERT_EQ(by_date->Hits->size(), 1u);
  const RecallHit& dated = by_date->Hits->front();
  EXPECT_TRUE(dated.Match.InTimeSpan);
  EXPECT_FALSE(dated.Match.Meaning);
  EXPECT_TRUE(dated.Match.Words.empty());
  EXPECT_EQ(dated.Passage, "Budget meeting with Lin");

  // Found by its words and its meaning; a pair of ideographs inside a
  // longer word found is not named again.
  Add("garden", "Garden", "Build a bench for the garden 花园长椅.", 1, 0.5);
  Query("garden bench 花园长椅");
  auto by_words = engine_->SearchAsync(std::string("garden bench 花园长椅"), 5, CancellationToken::None());
  ASSERT_EQ(by_words->Hits->size(), 1u);
  const RecallHit& worded = by_words->Hits->front();
  EXPECT_FALSE(worded.Match.InTimeSpan);
  EXPECT_EQ(worded.Match.Words, (std::vector<std::string>{"garden", "bench", "花园长椅"}));
  EXPECT_TRUE(worded.Match.Meaning);
  EXPECT_TRUE(worded.Match.CloseMeaning);
  EXPECT_EQ(worded.Passage, "Build a bench for the garden 花园长椅.");
}

}  // namespace
}  // namespace quelo::testing
