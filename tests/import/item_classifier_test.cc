/*
 * Runs the classifier over small documents and checks its outputs: category, confidence, tags and
 * extracted values. The first test is a table of inputs that one shared classifier takes row by
 * row. The second feeds in a text full of links, addresses, numbers and dates, then calls the
 * value merging step directly. The last one places the telling words behind a megabyte of filler.
 */
#include "capture/item_classifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quelo {
namespace {

SourceDocument Doc(std::string title, std::string content, SourceKind kind = SourceKind::Drop,
                   std::optional<std::string> author = std::nullopt) {
  SourceDocument d;
  d.Title = std::move(title);
  d.Content = std::move(content);
  d.Kind = kind;
  d.Author = std::move(author);
  return d;
}

TEST(ItemClassifier, CategoriesAndConfidence) {
  struct Case {
    SourceDocument doc;
    int32_t category;
    double confidence;
  };
  // Confidence grows with the number of distinct keywords found for the winning category: none
  // gives 0.3, one 0.65, two 0.8, three 0.95. The five in the flight row still give 0.95, so the
  // value is capped there.
  const std::vector<Case> cases = {
      {Doc("Weekend", "Nothing much."), 0, 0.3},
      {Doc("Weekend", "Nothing much.", SourceKind::Folder), 6, 0.3},
      {Doc("Weekend", "Nothing much.", SourceKind::Document), 6, 0.3},
      {Doc("Hotel", ""), 5, 0.65},
      // Two of finance and two of tasks: the earlier row keeps the tie.
      {Doc("Invoice", "payment deadline TODO"), 4, 0.8},
      {Doc("Invoice", "payment deadline TODO remind"), 1, 0.95},
      // Counted once however often; inside longer words; any case.
      {Doc("", "BANK bank Bank"), 4, 0.65},
      {Doc("", "Banking and PRICES"), 4, 0.8},
      {Doc("", "flight hotel train ticket booking"), 5, 0.95},
      // The skip pattern wins and keeps the keyword confidence.
      {Doc("Receipt", "Payment done. To unsubscribe click here"), 3, 0.8},
      {Doc("Note", "Please DO NOT REPLY to this mail", SourceKind::Folder), 3, 0.3},
      // Non-ASCII text folds case too.
      {Doc("ÄRZTLICHE TERMINE", "Doctor at 9, Straße"), 8, 0.65},
  };
  ItemClassifier classifier;
  for (const auto& c : cases) {
    // Names the row in a failure message, as the rows share the same two checks.
    SCOPED_TRACE(c.doc.Title + " / " + c.doc.Content);
    const auto result = classifier.Classify(c.doc);
    EXPECT_EQ(result.Category, c.category);
    EXPECT_DOUBLE_EQ(result.Confidence, c.confidence);
  }
}

TEST(ItemClassifier, LabelsAndValues) {
  ItemClassifier classifier;
  // An empty author adds no tag, so only the name of the kind is left.
  auto result = classifier.Classify(Doc("t", "plain", SourceKind::Drop, ""));
  EXPECT_EQ(result.Tags, std::vector<std::string>{"Drop"});
  EXPECT_TRUE(result.Extracted.empty());
  result = classifier.Classify(Doc("t", "plain", SourceKind::Folder, "Ann"));
  EXPECT_EQ(result.Tags, (std::vector<std::string>{"Ann", "Folder"}));

  std::string text;
  // Twelve different links and then p0 once more: the list keeps the first ten in order of
  // appearance, so index 9 is p9.
  for (int i = 0; i < 12; ++i) text += fmt::format("see https://example.com/p{} ", i);
  text += "https://example.com/p0 mail ann@example.org, ann@example.org or bob@test.de; "
          "call +49 30 1234567 or 030-7654321; on 2024-05-01 at 2024-06-02T10:00 and 2024-05-01.";
  result = classifier.Classify(Doc("Links", text));
  ASSERT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyA)).size(), 10u);
  EXPECT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyA))[9], "https://example.com/p9");
  EXPECT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyB)),
            (std::vector<std::string>{"ann@example.org", "bob@test.de"}));
  EXPECT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyC)),
            (std::vector<std::string>{"+49 30 1234567", "030-7654321"}));
  // The date before T10:00 is cut to its day, and the second 2024-05-01 is dropped.
  EXPECT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyD)),
            (std::vector<std::string>{"2024-05-01", "2024-06-02"}));

  ClassificationResult r;
  ItemClassifier::AddValues(r, "k", {"x", "x", "y"});
  // An empty list must not create its key.
  ItemClassifier::AddValues(r, "empty", {});
  EXPECT_EQ(r.Extracted.at("k"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Extracted.count("empty"), 0u);
}

TEST(ItemClassifier, OneMegabyteInput) {
  std::string content;
  while (content.size() < (1u << 20)) content += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  // The link lies behind the filler, so reading only a prefix of the content would lose it.
  content += "Final invoice: https://pay.example.com/x";
  const auto result = ItemClassifier().Classify(Doc("Big", content));
  EXPECT_EQ(result.Category, 4);
  EXPECT_EQ(result.Extracted.at(std::string(ItemClassifier::ValueKeyA)),
            std::vector<std::string>{"https://pay.example.com/x"});
}

}  // namespace
}  // namespace quelo
