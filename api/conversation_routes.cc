// The conversation routes: a question answered by the recall engine from the
// stored memories, a memory the answer proposes stored as a new item, a
// memory extracted from the last exchange when the user asks to keep
// something (the answer names the stored memory, so the page can show it),
// and the chat log (kept in the sync-state store's entries, so it syncs)
// with its history and clear routes.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "accounts/account_service.h"
#include "ai/ai_chat_client.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "api/result_records.h"
#include "capture/capture_service.h"
#include "capture/item_text.h"
#include "recall/recall_ask.h"
#include "recall/recall_engine.h"
#include "services/app_services.h"
#include "store/sync_state_store.h"
#include "util/crypto.h"
#include "util/errors.h"
#include "util/regex.h"
#include "util/text.h"

namespace quelo {

using namespace text;

namespace {

const Regex& MemoryBlock() {
  static const Regex pattern(api::kMemoryBlockPattern, Regex::kDotAll);
  return pattern;
}

// The text with the fixed trailing characters removed from its end.
std::string TrimTrailing(std::string text) {
  for (;;) {
    bool removed = false;
    for (const std::string_view tail : api::kMemoryTrailing) {
      if (EndsWith(text, tail)) {
        text.resize(text.size() - tail.size());
        removed = true;
      }
    }
    if (!removed) return text;
  }
}

// Stores one chat entry under its derived id; blank content stores nothing.
void StoreEntry(SyncStateStore& store, const std::string& content, std::string_view kind, std::string_view question,
                UtcTime at) {
  if (IsBlank(content)) return;
  store.UpsertEntry(LocalApiServer::MakeEntryId(content, kind, question), kind, content, at);
}

// The memories an answer drew on and the memory it said it saved, kept as
// an entry of their own beside the answer's (so the answer's text stays as
// it was said, and an entry synced to another device reads the same
// there): {"answer": <answer entry id>, "notes": [{"id", "title"}],
// "memory": {"id", "content"} (only when one was saved)}. Its id follows
// from the answer's, so asking again replaces it with the answer.
void StoreNotes(SyncStateStore& store, const std::string& answer, std::string_view question,
                const std::vector<MemoryItem>& items, const std::optional<MemoryItem>& saved, UtcTime at) {
  if (IsBlank(answer) || (items.empty() && !saved)) return;
  const std::string answer_id = LocalApiServer::MakeEntryId(answer, api::kAssistantRole, question);
  json::OrderedJson notes = json::OrderedJson::array();
  for (const MemoryItem& item : items) notes.push_back({{"id", item.Id}, {"title", item.Title}});
  json::OrderedJson value{{"answer", answer_id}, {"notes", std::move(notes)}};
  if (saved) value["memory"] = json::OrderedJson{{"id", saved->Id}, {"content", saved->Content}};
  const std::string id = crypto::Sha256Hex(std::string(api::kNotesKeyPrefix) + answer_id).substr(0, 32);
  store.UpsertEntry(id, api::kChatNotesKind, json::Compact(value), at);
}

// The notes entry's answer id, notes and saved memory; none when it cannot
// be read.
struct AnswerNotes {
  std::string AnswerId;
  std::vector<std::pair<std::string, std::string>> Notes;  // id, title
  std::optional<std::pair<std::string, std::string>> Memory;  // id, content
};

std::optional<AnswerNotes> ReadNotes(const std::string& value) {
  const json::Json parsed = json::ParseOrDiscarded(value);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  AnswerNotes out;
  out.AnswerId = json::StringMember(parsed, "answer").value_or(std::string());
  const auto list = parsed.find("notes");
  if (out.AnswerId.empty() || list == parsed.end() || !list->is_array()) return std::nullopt;
  for (const json::Json& note : *list) {
    if (!note.is_object()) continue;
    std::optional<std::string> id = json::StringMember(note, "id");
    if (IsBlank(id)) continue;
    out.Notes.emplace_back(std::move(*id), json::StringMember(note, "title").value_or(std::string()));
  }
  if (const auto memory = parsed.find("memory"); memory != parsed.end() && memory->is_object()) {
    std::optional<std::string> id = json::StringMember(*memory, "id");
    if (!IsBlank(id)) out.Memory.emplace(std::move(*id), json::StringMember(*memory, "content").value_or(std::string()));
  }
  return out;
}

// An answer of an earlier version that pointed at notes the log did not
// keep: one of the fixed texts that introduce the notes, or a citation
// ("[1]") of the AI service's answer.
bool PointsAtNotes(const std::string& answer) {
  static const Regex citation(api::kCitationPattern);
  return recall_ask::ListsNotes(answer) || citation.Search(answer);
}

}  // namespace

std::unique_ptr<SyncStateStore> LocalApiServer::ChatLog() {
  auto store = std::make_unique<SyncStateStore>();
  store->SetScope(AccountService::CurrentUserId().value_or(std::string()));
  return store;
}

std::string LocalApiServer::MakeEntryId(std::string_view content, std::string_view kind, std::string_view question) {
  std::string key;
  if (kind == api::kUserRole) {
    key = std::string(api::kUserKeyPrefix) + Trim(content);
  } else {
    key = std::string(api::kAnswerKeyPrefix) + Trim(question) + std::string(api::kAnswerKeySeparator) + Trim(content);
  }
  return crypto::Sha256Hex(key).substr(0, 32);
}

bool LocalApiServer::ShouldExtractMemory(const std::optional<std::string>& text) {
  const std::string trimmed = Trim(text.value_or(std::string()));
  const std::size_t length = Utf16Length(trimmed);
  if (length < static_cast<std::size_t>(api::kExtractMinLength) ||
      length > static_cast<std::size_t>(api::kExtractMaxLength)) {
    return false;
  }
  return std::find(std::begin(api::kExtractPhrases), std::end(api::kExtractPhrases), trimmed) !=
         std::end(api::kExtractPhrases);
}

ApiResponse LocalApiServer::ChatAsync(const ApiRequest& request, const std::string&, const CancellationToken& token) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  if (!body.ok) return ApiResponse::Error(400, api::kInvalidChatBodyMessage);
  const json::Json* list = body.root.is_object() ? api::JsonProperty(body, "messages") : nullptr;
  if (list == nullptr || !list->is_array()) return ApiResponse::Error(400, api::kMessagesRequiredMessage);

  std::vector<ChatMessage> messages;
  for (const json::Json& element : *list) {
    if (!element.is_object()) continue;
    std::string role = json::StringMember(element, "role").value_or(std::string());
    std::string content = json::StringMember(element, "content").value_or(std::string());
    if ((role != api::kUserRole && role != api::kAssistantRole) || content.empty()) continue;
    if (text::Utf16Length(content) > api::kMaxQuestionLength) return ApiResponse::Error(413, api::kMessageTooLongMessage);
    messages.push_back({std::move(role), std::move(content)});
  }
  if (messages.empty()) return ApiResponse::Error(400, api::kNoMessagesMessage);
  // The account of this call, taken once: the log is written in its scope.
  std::unique_ptr<SyncStateStore> log = ChatLog();

  const std::shared_ptr<const RecallResponse> response = RecallOrThrow().AskAsync(messages, token);
  std::string answer = response->Answer;

  // A memory the answer proposes: stored, and the block left out of the answer.
  std::optional<MemoryItem> proposed_item;
  if (const auto match = MemoryBlock().FirstMatch(answer)) {
    const std::string whole = (*match)[0].value_or(std::string());
    const std::string proposed = TrimTrailing(Trim((*match)[1].value_or(std::string())));
    const std::size_t at = answer.find(whole);
    answer = Trim(answer.substr(0, at) + answer.substr(at + whole.size()));
    if (!proposed.empty()) {
      std::optional<std::string> error;
      proposed_item = CaptureOrThrow().ImportFile(proposed, std::nullopt, error);
      if (proposed_item) {
        AppServices::Log("Chat: stored the memory the answer proposed: {}", proposed);
      } else {
        AppServices::Log("Chat: the proposed memory was not stored: {}", error.value_or(""));
      }
    }
  }

  std::string question;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->Role == api::kUserRole) {
      question = it->Content;
      break;
    }
  }
  // "Remember this": the memory comes from the exchange before the phrase,
  // and the answer tells the page what was stored.
  if (ShouldExtractMemory(question) && !proposed_item) {
    ExtractedMemory extracted = ExtractMemoryAsync(ExtractionText(messages), token);
    proposed_item = std::move(extracted.item);
    // Nothing stored: the answer says so and why, unless it has said why
    // already (no AI service).
    if (!proposed_item) {
      if (extracted.no_service && recall_ask::SaysNoService(answer)) extracted.not_saved = api::kNotSavedAlone;
      answer = answer.empty() ? extracted.not_saved : answer + "\n\n" + extracted.not_saved;
    }
  }

  try {
    // The answer is stamped after the question, so the history keeps the
    // pair in order even when the clock gives both the same time.
    const UtcTime at = Time().Now();
    StoreEntry(*log, question, api::kUserRole, "", at);
    StoreEntry(*log, answer, api::kAssistantRole, question, at + Micros(1));
    StoreNotes(*log, answer, question, response->Items, proposed_item, at + Micros(2));
  } catch (const std::exception& failure) {
    // Not answered as kept: the page shows the failure (507 on a full
    // disk) and the question can be asked again.
    AppServices::Log("Chat log not written: {}", failure.what());
    throw;
  }
  services_.changes.RequestSync(api::kSyncDelayMs);

  json::OrderedJson out = json::OrderedJson::object();
  out["answer"] = answer;
  out["items"] = api::ItemViewsJson(response->Items);
  out["results"] = api::ToSearchItems(*response);
  out["flag"] = response->Confident;
  // The memory stored from the answer, so the page can show it.
  if (proposed_item) out["memory"] = json::OrderedJson{{"id", proposed_item->Id}, {"content", proposed_item->Content}};
  return ApiResponse::Json(out);
}

std::string LocalApiServer::ExtractionText(const std::vector<ChatMessage>& messages) {
  // The last user message (the phrase), the answer before it and the
  // question before that answer.
  auto phrase = std::find_if(messages.rbegin(), messages.rend(),
                             [](const ChatMessage& m) { return m.Role == api::kUserRole; });
  if (phrase == messages.rend()) return {};
  auto answer = std::find_if(std::next(phrase), messages.rend(),
                             [](const ChatMessage& m) { return m.Role == api::kAssistantRole; });
  auto asked = answer == messages.rend()
                   ? messages.rend()
                   : std::find_if(std::next(answer), messages.rend(),
                                  [](const ChatMessage& m) { return m.Role == api::kUserRole; });
  std::string out;
  if (asked != messages.rend()) out += fmt::format(fmt::runtime(api::kExtractQuestionLine), Trim(asked->Content));
  if (answer != messages.rend()) out += fmt::format(fmt::runtime(api::kExtractAnswerLine), Trim(answer->Content));
  out += fmt::format(fmt::runtime(api::kExtractRequestLine), Trim(phrase->Content));
  return out;
}

LocalApiServer::ExtractedMemory LocalApiServer::ExtractMemoryAsync(const std::string& exchange,
                                                                  const CancellationToken& token) {
  ExtractedMemory result;
  result.not_saved = std::string(api::kNotSavedNothingFound);
  try {
    CaptureService& capture = CaptureOrThrow();
    if (!capture.Ai().IsConfigured()) {
      result.not_saved = std::string(api::kNotSavedNoAi);
      result.no_service = true;
      return result;
    }
    const std::string reply = capture.Ai().CompleteChatForRequestAsync(
        {{std::string(api::kUserRole), std::string(api::kExtractInstruction) + exchange}}, true, token);
    const std::optional<AnalysisReply> object = item_text::ReadReplyObject(reply);
    if (!object) {
      result.not_saved = std::string(api::kNotSavedUnusable);
      return result;
    }
    const auto save = object->find(api::kExtractSaveFlag);
    const auto content = object->find("content");
    if (save == object->end() || !save->second.is_boolean() || !save->second.get<bool>()) return result;
    if (content == object->end() || !content->second.is_string()) return result;
    const std::string memory = Trim(content->second.get_ref<const std::string&>());
    if (memory.empty()) return result;
    std::optional<std::string> error;
    result.item = capture.ImportFile(memory, std::nullopt, error);
    if (result.item) {
      AppServices::Log("Chat: stored the memory asked for as {}", result.item->Id);
    } else {
      AppServices::Log("Chat: the memory asked for was not stored: {}", error.value_or(""));
      result.not_saved = error ? std::string(api::kNotSavedLead) + *error : std::string(api::kNotSavedUnusable);
    }
  } catch (const OperationCanceled&) {
    if (token.IsCancelled()) throw;  // the request itself ended
    AppServices::Log("Chat: memory extraction timed out");
    result.not_saved = std::string(api::kNotSavedTimeout);
  } catch (const AiServiceError& failure) {
    AppServices::Log("Chat: memory extraction failed: {}", AiChatClient::LogText(failure));
    const bool none_offered = failure.status() == 404 && CaptureOrThrow().Ai().Settings()->UseHostedService;
    result.not_saved = none_offered ? std::string(api::kNotSavedNoHostedService)
                                    : std::string(api::kNotSavedLead) + failure.what();
    result.no_service = none_offered;
  } catch (const std::exception& failure) {
    AppServices::Log("Chat: memory extraction failed: {}", AiChatClient::LogText(failure));
    result.not_saved = std::string(api::kNotSavedUnusable);
  }
  return result;
}

ApiResponse LocalApiServer::GetChatHistory(const ApiRequest&, const std::string&, const CancellationToken&) {
  std::vector<SyncEntry> entries = ChatLog()->ListEntries(api::kChatHistoryLimit);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SyncEntry& a, const SyncEntry& b) { return a.UpdatedAt < b.UpdatedAt; });
  // The notes of the answers, and which of them are still stored (one
  // lookup over the notes of at most the listed entries).
  std::unordered_map<std::string, AnswerNotes> notes_of;
  std::vector<std::string> note_ids;
  for (const SyncEntry& entry : entries) {
    if (entry.Kind != api::kChatNotesKind) continue;
    if (std::optional<AnswerNotes> notes = ReadNotes(entry.Value)) {
      for (const auto& note : notes->Notes) note_ids.push_back(note.first);
      if (notes->Memory) note_ids.push_back(notes->Memory->first);
      const std::string answer_id = notes->AnswerId;
      notes_of[answer_id] = std::move(*notes);
    }
  }
  std::unordered_set<std::string> stored;
  if (!note_ids.empty()) {
    for (const MemoryItem& item : ItemStore().GetByIds(note_ids)) stored.insert(item.Id);
  }

  json::OrderedJson items = json::OrderedJson::array();
  int32_t count = 0;
  for (const SyncEntry& entry : entries) {
    if (entry.Kind == api::kChatNotesKind) continue;
    json::OrderedJson row = json::OrderedJson::object();
    row["role"] = entry.Kind;
    row["content"] = entry.Value;
    row["extra"] = entry.UpdatedAtText;
    if (entry.Kind == api::kAssistantRole) {
      if (const auto it = notes_of.find(entry.Id); it != notes_of.end()) {
        json::OrderedJson notes = json::OrderedJson::array();
        for (const auto& [id, title] : it->second.Notes) {
          notes.push_back({{"id", id}, {"title", title}, {"deleted", !stored.contains(id)}});
        }
        row["notes"] = std::move(notes);
        // What the answer said it saved, as it said it.
        if (const auto& memory = it->second.Memory) {
          row["memory"] = json::OrderedJson{
              {"id", memory->first}, {"content", memory->second}, {"deleted", !stored.contains(memory->first)}};
        }
      } else if (PointsAtNotes(entry.Value)) {
        row["notesLost"] = true;
      }
    }
    items.push_back(std::move(row));
    ++count;
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["items"] = std::move(items);
  out["count"] = count;
  return ApiResponse::Json(out);
}

ApiResponse LocalApiServer::ClearChatHistory(const ApiRequest&, const std::string&, const CancellationToken&) {
  const int deleted = ChatLog()->ClearEntries();
  AppServices::Log("Chat history cleared: {} entries", deleted);
  json::OrderedJson out = json::OrderedJson::object();
  out["ok"] = true;
  out["deleted"] = deleted;
  return ApiResponse::Json(out);
}

}  // namespace quelo
