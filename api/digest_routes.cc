// The weekly digest routes: the last seven days at a glance (the week's
// items and their size, the due and completed reviews, the week's theme)
// and a written summary of it (by the AI service, else a template), stored
// as a memory item of its own.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

#include "api/api_text_utils.h"
#include "api/api_texts.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "api/result_records.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "reminders/reminder_scheduler.h"
#include "services/app_services.h"
#include "store/memory_item_repository.h"
#include "util/crypto.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

struct ThemeRow {
  std::string_view keyword;
  std::string_view theme;
};

// 20 keywords over five themes (5, 4, 4, 6 and 1 keywords), matched
// case-sensitively.
constexpr std::array<ThemeRow, 20> kThemeTable = {{
    {"meeting", "work"},     {"project", "work"},    {"deadline", "work"},   {"client", "work"},
    {"report", "work"},      {"sleep", "health"},    {"exercise", "health"}, {"doctor", "health"},
    {"walk", "health"},      {"family", "family"},   {"kids", "family"},     {"dinner", "family"},
    {"birthday", "family"},  {"book", "learning"},   {"course", "learning"}, {"learn", "learning"},
    {"study", "learning"},   {"idea", "learning"},   {"notes", "learning"},  {"trip", "travel"},
}};

// Sentence templates of a theme: strong (more than 3), medium (2 or 3) and
// single (1) matches; each is a prefix and a suffix around the theme name.
struct ThemeSentences {
  std::string_view theme;
  std::string_view strong_prefix, strong_suffix;
  std::string_view medium_prefix, medium_suffix;
  std::string_view single_prefix, single_suffix;
};

constexpr std::array<ThemeSentences, 5> kThemeSentences = {{
    {"work", "This week was mostly about ", ".", "", " came up several times this week.", "", " came up once."},
    {"health", "You looked after your ", " a lot this week.", "", " mattered a few times this week.", "",
     " came up once."},
    {"family", "This week was full of ", ".", "", " was on your mind a few times.", "", " came up once."},
    {"learning", "A week of ", ".", "", " took some of your week.", "", " came up once."},
    {"travel", "Your week was about ", ".", "", " plans came up a few times.", "", " came up once."},
}};

constexpr std::string_view kEmptyTheme = "quiet";
constexpr std::string_view kEmptySentence = "Nothing was captured this week.";
constexpr std::string_view kNoMatchTheme = "mixed";
constexpr std::string_view kNoMatchSentence = "This week covered a bit of everything.";

// The theme text of one item: title, summary and content.
constexpr std::string_view kThemePartSeparator = "\n";

// Items and reminders named in the summary prompt (each title shortened).
constexpr int kPromptItems = 50;
constexpr int kPromptTitleCut = 60;

constexpr std::string_view kSummaryInstruction =
    "Write a warm, short summary (3 to 5 sentences) of the user's week from these facts. "
    "Use the user's language and do not invent anything.\n";

// "1 memory", "2 memories".
std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// `due` counts the review list (the reminders due now and the items whose
// review is still to come), so the sentence says so.
std::string CountingSentence(int32_t items, int32_t characters, std::size_t upcoming, std::size_t due) {
  return fmt::format("This week: {} with {}, {} done, {} in the review list.", Count(items, "memory", "memories"),
                     Count(characters, "character", "characters"),
                     Count(static_cast<int64_t>(upcoming), "review", "reviews"),
                     Count(static_cast<int64_t>(due), "memory", "memories"));
}
constexpr std::string_view kNoItemsSentence = "No memories were captured this week.";

std::string SummaryPrompt(int32_t items, int32_t characters, std::string_view titles, std::string_view reminders,
                          std::string_view theme, std::string_view sentence) {
  return fmt::format("Memories this week: {}\nCharacters written: {}\nTitles: {}\nReviews done: {}\nTheme: {} ({})",
                     items, characters, titles, reminders, theme, sentence);
}

// The text as the end of a sentence: a full stop unless it ends in one
// already, or in an ellipsis ("…." never); after CJK text the ideographic
// full stop.
std::string EndSentence(std::string_view text) {
  for (const std::string_view end : {".", "!", "?", "\u2026", "\u3002", "\uFF01", "\uFF1F"}) {
    if (EndsWith(text, end)) return std::string(text);
  }
  const std::vector<char32_t> cps = CodePoints(text);
  // Kana or a CJK ideograph.
  const bool cjk = !cps.empty() && ((cps.back() >= 0x3040 && cps.back() <= 0x30FF) ||
                                    (cps.back() >= 0x3400 && cps.back() <= 0x9FFF));
  return std::string(text) + (cjk ? "\u3002" : ".");
}

// The sentence with its first letter upper-case (an ASCII letter only).
std::string Capitalized(std::string sentence) {
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 32);
  return sentence;
}

// The theme's sentence names the theme, so the summary says it once.
std::string FallbackSummary(int32_t items, int32_t characters, std::string_view titles, std::string_view reminders,
                            std::string_view /*theme*/, std::string_view sentence) {
  return fmt::format("This week you kept {} ({}): {} Reviews done: {} {}", Count(items, "memory", "memories"),
                     Count(characters, "character", "characters"), EndSentence(titles), EndSentence(reminders),
                     sentence);
}

// The week's theme by its tags: the tag the most memories hold (each memory
// counts a tag once; on a tie the tag seen first). None when no memory
// holds a tag.
std::optional<std::pair<std::string, std::string>> TagTheme(const std::vector<std::vector<std::string>>& item_tags) {
  std::vector<std::pair<std::string, std::size_t>> counts;  // first-seen order
  for (const std::vector<std::string>& tags : item_tags) {
    std::vector<std::string> seen;
    for (const std::string& raw : tags) {
      const std::string tag = Trim(raw);
      if (tag.empty() || std::find(seen.begin(), seen.end(), tag) != seen.end()) continue;
      seen.push_back(tag);
      auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == tag; });
      if (it == counts.end()) it = counts.insert(counts.end(), {tag, 0});
      ++it->second;
    }
  }
  if (counts.empty()) return std::nullopt;
  const auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const std::size_t total = item_tags.size();
  std::string sentence;
  if (best->second == total && total > 1) {
    sentence = fmt::format("Every memory this week is tagged \u201C{}\u201D.", best->first);
  } else if (best->second * 2 > total && best->second > 1) {
    sentence = fmt::format("Most memories this week are tagged \u201C{}\u201D.", best->first);
  } else if (best->second > 1) {
    sentence = fmt::format("{} memories this week are tagged \u201C{}\u201D.", best->second, best->first);
  } else {
    sentence = fmt::format("One memory this week is tagged \u201C{}\u201D.", best->first);
  }
  return std::make_pair(best->first, std::move(sentence));
}

std::string DateText(int64_t days) {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string UtcDisplay(UtcTime time) { return api::FormatDisplayTime(time.ToCivilUtc()); }

}  // namespace

int32_t LocalApiServer::CountOccurrences(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return 0;
  int32_t count = 0;
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + keyword.size())) {
    ++count;
  }
  return count;
}

std::pair<std::string, std::string> LocalApiServer::DetectWeeklyTheme(std::string_view text) {
  return DetectWeeklyTheme(std::vector<std::string>{std::string(text)});
}

std::pair<std::string, std::string> LocalApiServer::DetectWeeklyTheme(const std::vector<std::string>& item_texts) {
  if (std::all_of(item_texts.begin(), item_texts.end(), [](const std::string& t) { return IsBlank(t); })) {
    return {std::string(kEmptyTheme), std::string(kEmptySentence)};
  }
  struct Total {
    std::string_view theme;
    int32_t count = 0;     // occurrences of its keywords
    std::size_t items = 0;  // memories that hold one
  };
  std::vector<Total> totals;  // first-seen order
  for (const ThemeRow& row : kThemeTable) {
    for (std::size_t i = 0; i < item_texts.size(); ++i) {
      const int32_t n = CountOccurrences(item_texts[i], row.keyword);
      if (n < 1) continue;
      auto it = std::find_if(totals.begin(), totals.end(), [&](const Total& t) { return t.theme == row.theme; });
      if (it == totals.end()) it = totals.insert(totals.end(), Total{row.theme});
      it->count += n;
    }
  }
  if (totals.empty()) return {std::string(kNoMatchTheme), std::string(kNoMatchSentence)};
  for (Total& total : totals) {
    for (const std::string& item_text : item_texts) {
      const bool holds = std::any_of(kThemeTable.begin(), kThemeTable.end(), [&](const ThemeRow& row) {
        return row.theme == total.theme && CountOccurrences(item_text, row.keyword) > 0;
      });
      if (holds) ++total.items;
    }
  }
  // The largest total; on a tie the theme counted first (max_element keeps
  // the first of equal elements).
  const auto best = std::max_element(totals.begin(), totals.end(),
                                     [](const Total& a, const Total& b) { return a.count < b.count; });
  const auto sentences = std::find_if(kThemeSentences.begin(), kThemeSentences.end(),
                                      [&](const ThemeSentences& s) { return s.theme == best->theme; });
  const std::string name(best->theme);
  // "Mostly" (and the other strong sentences) only when the theme runs
  // through most of the week's memories, not through one long one.
  if (best->count > 3 && best->items * 2 > item_texts.size()) {
    return {name, Capitalized(std::string(sentences->strong_prefix) + name + std::string(sentences->strong_suffix))};
  }
  if (best->count >= 2) {
    return {name, Capitalized(std::string(sentences->medium_prefix) + name + std::string(sentences->medium_suffix))};
  }
  return {name, Capitalized(std::string(sentences->single_prefix) + name + std::string(sentences->single_suffix))};
}

std::string LocalApiServer::ShortenText(std::string_view text, int max) {
  std::string flat = ReplaceAll(ReplaceAll(ReplaceAll(text, "\r\n", api::kShortenSeparator), "\n",
                                           api::kShortenSeparator),
                                "\r", api::kShortenSeparator);
  flat = Trim(flat);
  return CutAtWord(flat, static_cast<std::size_t>(std::max(max, 0)));
}

DigestResult LocalApiServer::BuildWeeklyDigest() {
  const UtcTime since = Time().Now() - std::chrono::hours(24 * api::kDigestDays);
  DigestResult digest;
  const std::vector<MemoryItem> items = ItemStore().ListCreatedSince(since, api::kDigestItemLimit);
  int64_t characters = 0;
  std::vector<std::vector<std::string>> theme_tags;
  digest.Items.reserve(items.size());
  for (const MemoryItem& item : items) {
    // A stored weekly summary is about the week, not part of it.
    if (item.Source == api::kDigestSource) continue;
    theme_tags.push_back(item.Tags);
    ItemView view = api::ToItemView(item);
    characters += static_cast<int64_t>(Utf16Length(view.Content));
    digest.Items.push_back(std::move(view));
  }
  if (const auto scheduler = AppServices::Scheduler()) {
    for (const DueReminder& due : scheduler->GetDueStatesLimited(api::kDueListLimit)) {
      digest.Due.push_back(api::ToSummaryItem(due));
    }
    for (const CompletedReminder& done : scheduler->GetCompletedSince(since)) {
      digest.Upcoming.push_back(api::ToReminderItem(done));
    }
  }
  digest.ItemCount = static_cast<int32_t>(digest.Items.size());
  digest.CharacterCount = static_cast<int32_t>(std::min<int64_t>(characters, INT32_MAX));
  // The theme is what the week's memories are tagged with most; the
  // keywords of their texts only when none holds a tag.
  // (The texts are joined only then: the week may hold 2,000 of them.)
  auto tag_theme = TagTheme(theme_tags);
  if (!tag_theme) {
    std::vector<std::string> theme_texts;
    theme_texts.reserve(digest.Items.size());
    for (const ItemView& view : digest.Items) {
      theme_texts.push_back(view.Title + std::string(kThemePartSeparator) + view.Summary +
                            std::string(kThemePartSeparator) + view.Content);
    }
    tag_theme = DetectWeeklyTheme(theme_texts);
  }
  auto [theme, sentence] = std::move(*tag_theme);
  digest.Theme = std::move(theme);
  digest.ThemeSentence = std::move(sentence);
  digest.Summary = digest.ItemCount > 0 ? CountingSentence(digest.ItemCount, digest.CharacterCount,
                                                           digest.Upcoming.size(), digest.Due.size())
                                        : std::string(kNoItemsSentence);
  return digest;
}

json::OrderedJson LocalApiServer::WeeklyDigestJson() {
  const DigestResult digest = BuildWeeklyDigest();
  // Room for its 11 members: an ordered object that grows copies its
  // members (a const name cannot move), here the week's items each time.
  json::OrderedJson out = json::OrderedJson::object();
  out.get_ref<json::OrderedJson::object_t&>().reserve(11);
  out["days"] = api::kDigestDays;
  out["itemCount"] = digest.ItemCount;
  out["characterCount"] = digest.CharacterCount;
  out["items"] = digest.Items;
  json::OrderedJson brief = json::OrderedJson::array();
  for (const ApiSummaryItem& due : digest.Due) {
    json::OrderedJson row = json::OrderedJson::object();
    row["id"] = due.Id;
    row["title"] = due.Title;
    row["followUp"] = json::OrNull(due.FollowUp);
    brief.push_back(std::move(row));
  }
  out["dueBrief"] = std::move(brief);
  out["due"] = digest.Due;
  json::OrderedJson upcoming = json::OrderedJson::array();
  for (const ApiReminderItem& entry : digest.Upcoming) {
    json::OrderedJson row = json::OrderedJson::object();
    row["itemId"] = entry.ItemId;
    row["title"] = entry.Title;
    row["rating"] = json::OrNull(entry.Rating);
    row["at"] = UtcDisplay(entry.At);
    upcoming.push_back(std::move(row));
  }
  out["upcoming"] = std::move(upcoming);
  out["theme"] = json::OrderedJson{{"name", digest.Theme}, {"sentence", digest.ThemeSentence}};
  out["summary"] = digest.Summary;
  json::OrderedJson saved = json::OrderedJson::array();
  for (const MemoryItem& item : ItemStore().ListBySource(api::kDigestSource, api::kSavedSummaryLimit)) {
    json::OrderedJson row = json::OrderedJson::object();
    row["id"] = item.Id;
    row["title"] = item.Title;
    row["summary"] = item.Content;
    row["createdAt"] = api::FormatLocalDisplayTime(item.CreatedAt);
    saved.push_back(std::move(row));
  }
  out["savedSummaries"] = std::move(saved);
  return out;
}

ApiResponse LocalApiServer::GetWeeklyDigest(const ApiRequest&, const std::string&, const CancellationToken&) {
  return ApiResponse::Json(WeeklyDigestJson());
}

std::string LocalApiServer::ComposeDigestSummaryAsync(const DigestResult& digest, const CancellationToken& token,
                                                      bool* not_answering, std::string* template_note) {
  std::vector<std::string> titles;
  for (const ItemView& item : digest.Items) {
    if (static_cast<int>(titles.size()) >= kPromptItems) break;
    titles.push_back(ShortenText(item_text::ShownTitle(item.Title, item.Content), kPromptTitleCut));
  }
  std::vector<std::string> reminders;
  for (const ApiReminderItem& entry : digest.Upcoming) {
    if (static_cast<int>(reminders.size()) >= kPromptItems) break;
    reminders.push_back(ShortenText(entry.Title, kPromptTitleCut));
  }
  const std::string joined_titles = api::JoinOrDefault(titles);
  const std::string joined_reminders = api::JoinOrDefault(reminders);

  // Why the template is written instead (an empty week has nothing to ask
  // about).
  std::string_view why = digest.ItemCount > 0 ? api::kDigestTemplateNoAi : std::string_view();
  if (services_.capture && services_.capture->Ai().IsConfigured() && digest.ItemCount > 0) {
    try {
      const std::string prompt = SummaryPrompt(digest.ItemCount, digest.CharacterCount, joined_titles,
                                               joined_reminders, digest.Theme, digest.ThemeSentence);
      const std::string reply = Trim(services_.capture->Ai().CompleteChatForRequestAsync(
          {{std::string(api::kUserRole), std::string(kSummaryInstruction) + prompt}}, false, token));
      if (Utf16Length(reply) > static_cast<std::size_t>(api::kDigestReplyMinLength)) return reply;
      why = api::kDigestTemplateUnusable;
    } catch (const OperationCanceled&) {
      // The request was cut (its page left, or the program quits): no
      // summary of ours stands in for it.
      if (token.IsCancelled()) throw;
      AppServices::Log("Digest summary request failed: {}", AiChatClient::TimeoutText);
      if (not_answering) *not_answering = true;
      why = api::kDigestTemplateNotAnswering;
    } catch (const AiServiceError& failure) {
      AppServices::Log("Digest summary request failed: {}", failure.what());
      const bool none_offered = failure.status() == 404 && services_.capture->Ai().Settings()->UseHostedService;
      why = none_offered ? api::kDigestTemplateNoHostedService : api::kDigestTemplateFailed;
    } catch (const std::exception& failure) {
      AppServices::Log("Digest summary request failed: {}", failure.what());
      why = api::kDigestTemplateUnusable;
    }
  }
  if (template_note) *template_note = std::string(why);
  return FallbackSummary(digest.ItemCount, digest.CharacterCount, joined_titles, joined_reminders, digest.Theme,
                         digest.ThemeSentence);
}

std::optional<MemoryItem> LocalApiServer::SaveDigestMemory(const std::string& summary) {
  if (IsBlank(summary)) return std::nullopt;
  try {
    const UtcTime now = Time().Now();
    const CivilTime local = now.ToLocal();
    const int64_t today = DaysFromCivil(local.year, static_cast<unsigned>(local.month), static_cast<unsigned>(local.day));
    const std::string week_start = DateText(today - 6);
    const std::string source_ref = std::string(api::kDigestRefPrefix) + week_start;
    MemoryItem item;
    // One summary per week: a new one replaces the week's earlier one
    // (the same memory, written again).
    item.Id = ItemStore().FindIdBySourceRef(source_ref).value_or(crypto::NewGuid());
    item.Title = fmt::format("Weekly summary {} to {}", week_start, DateText(today));
    item.Content = summary;
    item.Summary = CutAtWord(summary, api::kDigestSummaryCut);
    item.Tags = {std::string(api::kDigestTag)};
    item.CreatedAt = now;
    item.UpdatedAt = now;
    item.Source = std::string(api::kDigestSource);
    item.SourceRef = source_ref;
    ItemStore().Save(item);
    services_.changes.RequestSync(api::kSyncDelayMs);
    AppServices::Log("Weekly summary stored: {}", item.Id);
    return item;
  } catch (const std::exception& failure) {
    // Answered as the route's failure (507 on a full disk), never as saved.
    AppServices::Log("Weekly summary not stored: {}", failure.what());
    throw;
  }
}

ApiResponse LocalApiServer::CreateDigestSummaryAsync(const ApiRequest&, const std::string&,
                                                     const CancellationToken& token) {
  const DigestResult digest = BuildWeeklyDigest();
  bool not_answering = false;
  std::string template_note;
  const std::string summary = ComposeDigestSummaryAsync(digest, token, &not_answering, &template_note);
  // Nothing is stored for a request that was cut meanwhile.
  token.ThrowIfCancelled();
  const std::optional<MemoryItem> saved = SaveDigestMemory(summary);
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = true;
  out["summary"] = summary;
  if (saved) out["savedId"] = saved->Id;
  if (!template_note.empty()) out["templateNote"] = template_note;
  if (not_answering) out[api::kAiNotAnsweringMember] = api::kAiNotAnsweringAnswer;
  json::OrderedJson stats = json::OrderedJson::object();
  stats["itemCount"] = digest.ItemCount;
  stats["characterCount"] = digest.CharacterCount;
  stats["upcomingCount"] = static_cast<int32_t>(digest.Upcoming.size());
  stats["dueCount"] = static_cast<int32_t>(digest.Due.size());
  stats["theme"] = digest.Theme;
  out["stats"] = std::move(stats);
  return ApiResponse::Json(out);
}

}  // namespace quelo
