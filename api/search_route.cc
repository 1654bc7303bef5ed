// The search route: a recall question with a limit and optional structured
// filters, answered by the recall engine with its answer, the found items
// and the ranked result entries.

#include "api/api_text_utils.h"
#include "api/api_texts.h"
#include "api/body_readers.h"
#include "api/item_view.h"
#include "api/local_api_server.h"
#include "api/result_records.h"
#include "recall/recall_engine.h"
#include "store/query_intent.h"
#include "util/text.h"

namespace quelo {

namespace {

// limit: absent or null gives the default; a JSON number that fits 32
// bits gives its value and any other number the default; any other kind
// of value is a wrong-type refusal.
int32_t ReadLimit(const api::JsonBody& body) {
  if (!body.ok || !body.root.is_object()) return api::kSearchDefaultLimit;
  const auto it = body.root.find("limit");
  if (it == body.root.end() || it->is_null()) return api::kSearchDefaultLimit;
  if (!it->is_number()) throw api::BodyReadError("limit");
  if (it->is_number_unsigned()) {
    const auto n = it->get<uint64_t>();
    return n <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(n) : api::kSearchDefaultLimit;
  }
  if (it->is_number_integer()) {
    const auto n = it->get<int64_t>();
    return n >= INT32_MIN && n <= INT32_MAX ? static_cast<int32_t>(n) : api::kSearchDefaultLimit;
  }
  return api::kSearchDefaultLimit;
}

// The structured filter of the body's filters object; none when there is
// no such object or it names nothing.
std::optional<QueryIntent> BuildQueryIntent(const api::JsonBody& body) {
  if (!body.ok || !body.root.is_object()) return std::nullopt;
  const auto it = body.root.find("filters");
  if (it == body.root.end() || !it->is_object()) return std::nullopt;
  const json::Json& filters = *it;
  QueryIntent intent;
  intent.Start = api::OptionalUtcTime("start", filters);
  intent.End = api::OptionalUtcTime("end", filters);
  intent.Kind = api::OptionalText("textA", filters);
  intent.SourceType = api::OptionalText("textB", filters);
  intent.Text = api::OptionalText("filterB", filters);
  intent.Flagged = api::OptionalFlag("flag", filters);
  intent.LabelA = api::OptionalText("labelA", filters);
  intent.LabelB = api::OptionalText("labelB", filters);
  if (intent.IsEmpty()) return std::nullopt;
  return intent;
}

}  // namespace

ApiResponse LocalApiServer::Search(const ApiRequest& request, const std::string&, const CancellationToken& token) {
  const api::JsonBody body = api::TryReadJsonBody(request);
  const std::optional<std::string> query = api::JsonGetString(body, "query");
  const int32_t limit = ReadLimit(body);
  if (text::IsBlank(query)) return ApiResponse::Error(400, api::kQueryRequiredMessage);
  if (text::Utf16Length(*query) > api::kMaxQuestionLength) return ApiResponse::Error(413, api::kQuestionTooLongMessage);
  const std::optional<QueryIntent> filter = BuildQueryIntent(body);

  const std::shared_ptr<const RecallResponse> response =
      RecallOrThrow().SearchAsync(query, limit, token, filter);

  json::OrderedJson answer = json::OrderedJson::object();
  answer["answer"] = json::NullIfEmpty(response->Answer);
  answer["items"] = api::ItemViewsJson(response->Items);
  answer["results"] = api::ToSearchItems(*response);
  answer["flag"] = response->Confident;
  // What the page's line says: a close match is listed.
  answer["closeMatch"] = response->Confident || response->HoldsEveryWord;
  answer["note"] = json::NullIfEmpty(response->Mode);
  if (response->SimilarityLoading) answer[api::kSimilarityLoadingMember] = true;
  if (response->SimilarityLeftOut) {
    answer[api::kAiNotAnsweringMember] = api::kAiNotAnsweringSimilarity;
  } else if (response->AnswerLeftOut) {
    answer[api::kAiNotAnsweringMember] = api::kAiNotAnsweringAnswer;
  }
  return ApiResponse::Json(answer);
}

}  // namespace quelo
