// Feeds arbitrary bytes to the request decoder the way the non-blocking
// server does: in arbitrary pieces, stopping at the headers and choosing
// where the body goes. The same bytes in one piece must give the same
// outcome and body. Every text produced goes through the API's JSON
// writer.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/api_json.h"
#include "http/request_parser.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using quelo::http::RequestDecoder;

void CheckText(const std::string& text) {
  if (!quelo::text::IsValidUtf8(text)) std::abort();
  if (!quelo::json::Json::accept(quelo::api::WriteJson(quelo::json::Json(text)))) std::abort();
}

struct Outcome {
  RequestDecoder::State state;
  std::string body;
  std::size_t body_bytes;
};

// Decodes the bytes in pieces of the given sizes (cycling), sending the
// body to target.
Outcome Decode(std::string_view bytes, std::string_view steps, RequestDecoder::BodyTarget target,
               const quelo::http::RequestLimits& limits, bool check_texts) {
  RequestDecoder decoder(limits);
  RequestDecoder::State state = RequestDecoder::State::kNeedMore;
  std::size_t position = 0;
  std::size_t turn = 0;
  while (true) {
    if (state == RequestDecoder::State::kHeadReady) {
      const quelo::http::Request& request = decoder.request();
      if (check_texts) {
        CheckText(request.Method);
        CheckText(request.Path);
        for (const auto& [name, value] : request.Query) {
          CheckText(name);
          CheckText(value);
        }
        for (const auto& [name, value] : request.Headers) {
          CheckText(name);
          CheckText(value);
        }
      }
      state = decoder.BeginBody(target);
      continue;
    }
    if (state != RequestDecoder::State::kNeedMore || position >= bytes.size()) break;
    const std::size_t step = steps.empty() ? bytes.size() : 1 + static_cast<unsigned char>(steps[turn++ % steps.size()]) % 64;
    const std::size_t n = std::min(step, bytes.size() - position);
    state = decoder.Feed(bytes.substr(position, n));
    position += n;
  }
  if (decoder.body_bytes() > limits.max_body_bytes) std::abort();
  return {state, std::string(decoder.request().BodyBytes()), decoder.body_bytes()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto target = static_cast<RequestDecoder::BodyTarget>(data[0] % 3);
  const std::size_t step_count = 1 + data[1] % 8;
  if (size < 2 + step_count) return 0;
  const std::string_view steps(reinterpret_cast<const char*>(data + 2), step_count);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + step_count), size - 2 - step_count);
  quelo::http::RequestLimits limits;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 8192;
  limits.max_chunk_line_bytes = 256;

  const Outcome pieces = Decode(bytes, steps, target, limits, true);
  const Outcome whole = Decode(bytes, {}, target, limits, false);
  if (pieces.state != whole.state || pieces.body != whole.body || pieces.body_bytes != whole.body_bytes) std::abort();
  if (pieces.state == RequestDecoder::State::kComplete) {
    if (target == RequestDecoder::BodyTarget::kDiscard && !pieces.body.empty()) std::abort();
    if (target != RequestDecoder::BodyTarget::kDiscard && pieces.body.size() != pieces.body_bytes) std::abort();
    // Raw body bytes go through the writer's replacement too.
    if (!quelo::json::Json::accept(quelo::api::WriteJson(quelo::json::Json(pieces.body)))) std::abort();
  }
  return 0;
}
