// Micro benchmarks of the per-request work that does not touch sockets:
// reading a typical request, writing a JSON answer, splitting an upload.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "api/api_response.h"
#include "http/multipart_reader.h"
#include "http/request_parser.h"
#include "http/response_writer.h"

namespace {

// Feeds the request parser from memory, so a timed read never waits on a socket.
class MemorySource : public quelo::http::ByteSource {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  // Copies at most `max` bytes from where the last call stopped. With 100 bytes stored and `max`
  // 64, successive calls return 64, 36 and then 0; the 0 repeats from there on and marks the end
  // of input.
  std::size_t Read(char* buffer, std::size_t max) override {
    const std::size_t n = std::min(max, data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Held by reference, so the string must outlive the source; a temporary passed to the
  // constructor would dangle.
  const std::string& data_;
  std::size_t pos_ = 0;
};

const std::string kRequest =
    "POST /api/search?limit=5&lang=en HTTP/1.1\r\n"
    "Host: 127.0.0.1:5174\r\n"
    "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15\r\n"
    "Accept: application/json\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Content-Type: application/json\r\n"
    "Origin: http://127.0.0.1:5174\r\n"
    "Referer: http://127.0.0.1:5174/index.html\r\n"
    "Cookie: quelo_token=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\n"
    "Content-Length: 42\r\n"
    "\r\n"
    "{\"query\":\"what did I read last week\",\"k\":5}";

void BM_ReadRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A new source each time: the position only moves forward, so a reused one would be at its end
    // from the second iteration.
    MemorySource source(kRequest);
    auto request = quelo::http::ReadRequest(source);
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_ReadRequest);

void BM_JsonAnswer(benchmark::State& state) {
  // Built once, outside the timed loop, so the figure covers turning the finished array into a
  // response and its head. The titles and tags mix markup characters and multi-byte UTF-8 into the
  // text.
  quelo::json::OrderedJson items = quelo::json::OrderedJson::array();
  for (int i = 0; i < 20; ++i) {
    quelo::json::OrderedJson item = quelo::json::OrderedJson::object();
    item["id"] = "4f1c2a9e8b7d6c5e4f3a2b1c0d9e8f7a";
    item["title"] = "Notes from the <meeting> & caf\xC3\xA9 chat";
    item["summary"] = std::string(300, 's');
    item["tags"] = {"work", "\xE4\xBC\x9A\xE8\xAE\xAE", "ideas"};
    item["score"] = 0.8731;
    items.push_back(item);
  }
  for (auto _ : state) {
    auto response = quelo::ApiResponse::Json(items);
    auto head = quelo::http::BuildResponseHead(response);
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(BM_JsonAnswer);

void BM_MultipartUpload(benchmark::State& state) {
  quelo::http::Request request;
  request.Headers["Content-Type"] = "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The boundary from the header with two more dashes in front, as multipart bodies require: four
  // dashes there, six here. The last delimiter also gets two dashes after it, which ends the form.
  const std::string delimiter = "------WebKitFormBoundary7MA4YWxkTrZu0gW";
  // The file part is `range(0)` bytes of 0xAB, a value outside ASCII, so no file byte can match
  // the start of a delimiter.
  request.Body = delimiter + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nholiday\r\n" + delimiter +
                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.jpg\"\r\n"
                 "Content-Type: image/jpeg\r\n\r\n" +
                 std::string(static_cast<std::size_t>(state.range(0)), '\xAB') + "\r\n" + delimiter + "--\r\n";
  for (auto _ : state) {
    // Fresh outputs per iteration, so no parse sees the fields or file of the one before.
    quelo::TextMap fields;
    quelo::http::UploadedFile file;
    benchmark::DoNotOptimize(quelo::http::ParseMultipart(request, &fields, &file));
  }
  // Throughput counts the whole body, part headers and delimiters included, not just the file.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(request.Body.size()));
}
// File sizes of 1 MiB and 12 MiB; similar bytes per second for both means the cost grows in line
// with the size.
BENCHMARK(BM_MultipartUpload)->Arg(1 << 20)->Arg(12 << 20);

}  // namespace
