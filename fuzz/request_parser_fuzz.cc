// Feeds arbitrary bytes to the request reader in arbitrary read sizes, and
// writes every text it produced through the API's JSON writer.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "api/api_json.h"
#include "http/request_parser.h"
#include "util/json.h"
#include "util/text.h"

namespace {

class FuzzSource : public quelo::http::ByteSource {
 public:
  FuzzSource(const uint8_t* data, std::size_t size, std::size_t step) : data_(data), size_(size), step_(step) {}
  std::size_t Read(char* buffer, std::size_t max) override {
    const std::size_t n = std::min({max, step_, size_ - pos_});
    std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

void CheckText(const std::string& text) {
  if (!quelo::text::IsValidUtf8(text)) std::abort();
  if (!quelo::json::Json::accept(quelo::api::WriteJson(quelo::json::Json(text)))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 64;
  FuzzSource source(data + 1, size - 1, step);
  quelo::http::RequestLimits limits;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 8192;
  limits.max_chunk_line_bytes = 256;
  const auto request = quelo::http::ReadRequest(source, limits);
  if (!request) return 0;
  CheckText(request->Method);
  CheckText(request->Path);
  for (const auto& [name, value] : request->Query) {
    CheckText(name);
    CheckText(value);
  }
  for (const auto& [name, value] : request->Headers) {
    CheckText(name);
    CheckText(value);
  }
  if (request->Body.size() > limits.max_body_bytes) std::abort();
  // Raw body bytes go through the writer's replacement too.
  if (!quelo::json::Json::accept(quelo::api::WriteJson(quelo::json::Json(request->Body)))) std::abort();
  return 0;
}
