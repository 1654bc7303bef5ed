#pragma once
// Turns the bytes of one HTTP/1.1 request into an ApiRequest. It reads
// from a ByteSource, so the same code serves sockets, tests and the
// fuzzer. Reads are buffered: the bytes that arrive after the header block
// start the body. "None" from any step means the request is dropped: the
// connection is closed without an answer.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_request.h"

namespace quelo::api {

// Where a request comes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to max bytes (max > 0) into buffer; 0 only at end of stream.
  // Failures and time-outs are thrown.
  virtual std::size_t Read(char* buffer, std::size_t max) = 0;
};

struct RequestLimits {
  // The header block may hold this many bytes without its terminator; a
  // CR LF CR LF that completes on the next byte is still accepted.
  std::size_t max_header_bytes = 65536;
  // Body by length or chunked in total.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // One chunk-size line, extensions included.
  std::size_t max_chunk_line_bytes = 65536;
};

class RequestReader {
 public:
  explicit RequestReader(ByteSource& source, RequestLimits limits = {});
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The header block without its CR LF CR LF; none when the stream ends
  // first or the block grows past the limit.
  std::optional<std::string> ReadHeaderBlock();

  // Reads the body the headers announce (chunked, or by Content-Length)
  // into request.Body; false when the request must be dropped.
  bool ReadBody(ApiRequest& request);

 private:
  bool Fill();     // reads more into buffer_; false at end of stream
  int ReadByte();  // 0..255, or -1 at end of stream
  // Appends exactly count bytes to out; false when the stream ends first.
  bool ReadExact(std::size_t count, std::string& out);
  bool ReadChunkedBody(std::string& body);

  ByteSource& source_;
  const RequestLimits limits_;
  std::unique_ptr<char[]> chunk_;  // one read, before it joins buffer_
  std::string buffer_;
  std::size_t pos_ = 0;  // first unconsumed byte of buffer_
};

// The request line, path, query and headers of a header block (without
// its terminator); none when the request line is unusable.
std::optional<ApiRequest> ParseHeaderBlock(std::string_view block);

// Header block, head and body in one go.
std::optional<ApiRequest> ReadRequest(ByteSource& source, const RequestLimits& limits = {});

// Turns %XX sequences that form valid UTF-8 into their characters and
// leaves everything else (an undecodable %FF, a '+', a stray '%') as is.
std::string PercentDecode(std::string_view text);

}  // namespace quelo::api
