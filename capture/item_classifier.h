#pragma once
// ItemClassifier: a fixed rule set that gives an imported document a
// category number, a confidence and labels, and pulls typed values (web
// addresses, e-mail addresses, phone numbers, dates) out of its text. One
// keyword table and five ICU regular expressions, built once for the
// process; no AI, no state. Category 3 means "do not import" (the document
// import skips it); category 1 marks a task, whose first line becomes the
// item's follow-up. Any number of threads may classify at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/source_document.h"

namespace quelo {

class ItemClassifier {
 public:
  static constexpr double DefaultConfidence = 0.3;
  static constexpr double BaseConfidence = 0.5;
  static constexpr double ConfidencePerHit = 0.15;
  static constexpr double MaxConfidence = 0.95;
  static constexpr std::size_t MaxValuesPerKey = 10;
  // Given to documents of the folder and document kinds that no keyword
  // placed: a plain note.
  static constexpr int32_t KindFallbackCategory = 6;
  // The document import skips this category.
  static constexpr int32_t SkipCategory = SourceDocument::SkippedState;

  // Categories of the keyword table.
  static constexpr int32_t CategoryTask = SourceDocument::TaskState;
  static constexpr int32_t CategoryPeople = 2;
  static constexpr int32_t CategoryFinance = 4;
  static constexpr int32_t CategoryTravel = 5;
  static constexpr int32_t CategoryHealth = 8;

  // Keys of the extracted values, one per value pattern.
  static constexpr std::string_view ValueKeyA = "urls";    // web addresses
  static constexpr std::string_view ValueKeyB = "emails";  // e-mail addresses
  static constexpr std::string_view ValueKeyC = "phones";  // phone numbers
  static constexpr std::string_view ValueKeyD = "dates";   // ISO dates

  struct KeywordRow {
    int32_t category;
    std::vector<std::string_view> keywords;
  };
  // Six rows in scoring order: on equal hits the earlier row wins.
  static const std::vector<KeywordRow>& KeywordTable();

  ItemClassifier() = default;

  // Never fails; reads Title, Content, Kind and Author only.
  ClassificationResult Classify(const SourceDocument& document) const;

  // Stores the distinct values (first occurrence kept, order kept), at most
  // MaxValuesPerKey, under the key; stores nothing for no values.
  static void AddValues(ClassificationResult& result, std::string_view key, std::vector<std::string> values);
};

}  // namespace quelo
