#pragma once
// Turns the bytes of one HTTP/1.1 request into a Request. RequestDecoder
// takes the bytes in whatever pieces they arrive, so the non-blocking
// server, tests and the fuzzer share it: it stops once the header block is
// complete, so its owner can check the headers before any body byte is
// taken, and then reads the body into memory, into a spooled file, or
// nowhere. A dropped request is closed without an answer; a request whose
// headers contradict themselves is answered 400, one over a size limit 413
// (its body) or 431 (its header block).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_request.h"

namespace quelo::http {

struct RequestLimits {
  // The header block may hold this many bytes without its terminator; a
  // CR LF CR LF that completes on the next byte is still accepted.
  std::size_t max_header_bytes = 65536;
  // Body by length or chunked in total.
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // One chunk-size line, extensions included.
  std::size_t max_chunk_line_bytes = 65536;
};

// The request line, path, query and headers of a header block (without
// its terminator).
struct ParsedHead {
  enum class Outcome {
    kRequest,     // usable
    kDrop,        // no usable request line
    kBadRequest,  // a repeated Host, Origin, Referer or Content-Length,
                  // both Content-Length and Transfer-Encoding, or a
                  // Content-Length that is not a 64-bit decimal number
  };
  Outcome outcome = Outcome::kDrop;
  Request request;
};
ParsedHead ParseHeaderBlock(std::string_view block);

// A Content-Length value: decimal digits only (the header's surrounding
// white space already trimmed) that fit in 64 bits; none otherwise.
std::optional<uint64_t> ParseContentLength(std::string_view value);

class RequestDecoder {
 public:
  enum class State {
    kNeedMore,         // feed more bytes
    kHeadReady,        // headers parsed: call BeginBody
    kComplete,         // the request is whole
    kDrop,             // close without an answer
    kBadRequest,       // answer 400 and close
    kTooLarge,         // the body is over its limit: answer 413 and close
    kHeadersTooLarge,  // the header block is over its limit: answer 431 and close
  };
  enum class BodyTarget {
    kMemory,   // into Request::Body
    kSpool,    // into Request::Spooled (a private anonymous file)
    kDiscard,  // read and dropped
  };

  explicit RequestDecoder(RequestLimits limits = {});
  RequestDecoder(const RequestDecoder&) = delete;
  RequestDecoder& operator=(const RequestDecoder&) = delete;

  // Takes the next bytes of the connection. Bytes after a complete
  // request are ignored. Throws std::system_error when a spool file
  // cannot be written.
  State Feed(std::string_view bytes);
  // After kHeadReady: reads the body the headers announce (chunked, or by
  // Content-Length) into the target, starting with the bytes that came
  // with the headers.
  State BeginBody(BodyTarget target);

  State state() const { return state_; }
  // The request so far (its headers from kHeadReady on).
  Request& request() { return request_; }
  // Body bytes taken so far (after chunk framing).
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  enum class BodyStep { kLength, kChunkLine, kChunkData, kChunkEnd, kFinalByte };

  State ReadHead();
  // Takes body bytes from data; returns how many it used.
  std::size_t ReadBody(std::string_view data);
  void Store(std::string_view bytes);
  State Finish();

  const RequestLimits limits_;
  State state_ = State::kNeedMore;
  std::string head_;           // bytes before the body is known
  bool head_done_ = false;
  std::size_t scanned_ = 0;    // head_ positions before this cannot start the terminator
  std::string pending_;        // bytes after the header block, before BeginBody
  Request request_;
  BodyTarget target_ = BodyTarget::kMemory;
  std::unique_ptr<SpooledBody> spool_;
  BodyStep step_ = BodyStep::kLength;
  std::size_t remaining_ = 0;  // of the length, the chunk or its line break
  std::string chunk_line_;
  std::size_t body_bytes_ = 0;
};

// Where a request comes from when it is read in one blocking go.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to max bytes (max > 0) into buffer; 0 only at end of stream.
  // Failures and time-outs are thrown.
  virtual std::size_t Read(char* buffer, std::size_t max) = 0;
};

// Header block, head and body (into memory) in one go; none when the
// request is dropped or refused (400, 413, 431).
std::optional<Request> ReadRequest(ByteSource& source, const RequestLimits& limits = {});

// Turns %XX sequences that form valid UTF-8 into their characters and
// leaves everything else (an undecodable %FF, a '+', a stray '%') as is.
std::string PercentDecode(std::string_view text);

}  // namespace quelo::http
