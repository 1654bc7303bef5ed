/*
 * Decodes one HTTP request from pieces of any size. Feed collects bytes until ReadHead finds the
 * blank line and has ParseHeaderBlock build the Request; decoding then pauses until BeginBody
 * picks a target and replays the bytes held in pending_. ReadBody is a state machine over step_
 * and remaining_ that hands payload to Store and ends in Finish. state_ gates both Feed and
 * BeginBody, so a finished or refused request takes no more input. ReadRequest drives the same
 * decoder from a blocking source.
 */
#include "http/request_parser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "http/number_text.h"
#include "util/text.h"

namespace quelo::http {
namespace {

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::string_view kTerminator = "\r\n\r\n";

// Length of the UTF-8 sequence a lead byte starts, or 0 when it cannot
// start one.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so those
  // give 0. The bytes after the lead are not looked at here; PercentDecode leaves them to
  // text::IsValidUtf8.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Gives one part more than there are separators: "a&&b" yields "a", "" and "b", and empty text
// yields one empty part. The parts are views into text and must not outlive it. The separator must
// not be empty, or start would never advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(separator, start);
    if (hit == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, hit - start));
    start = hit + separator.size();
  }
}

// text::Trim with a fast path: the Unicode white space within ASCII is
// exactly tab to CR and the space, so only a non-ASCII end needs ICU.
std::string TrimText(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && (static_cast<unsigned char>(text.front()) >= 0x80 ||
                        static_cast<unsigned char>(text.back()) >= 0x80)) {
    return text::Trim(text);
  }
  return std::string(text);
}

// Header names compared ignoring ASCII letter case.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ParseQuery(std::string_view raw, TextMap& query) {
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its name or value.
  // For a repeated name the last value stays.
  for (const std::string_view piece : Split(raw, "&")) {
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      query.insert_or_assign(PercentDecode(piece), std::string());
      continue;
    }
    std::string value(piece.substr(eq + 1));
    // Done before decoding so that an escaped plus survives: "a+b%2Bc" becomes "a b+c".
    std::replace(value.begin(), value.end(), '+', ' ');
    query.insert_or_assign(PercentDecode(piece.substr(0, eq)), PercentDecode(value));
  }
}

}  // namespace

RequestDecoder::RequestDecoder(RequestLimits limits) : limits_(limits) {}

RequestDecoder::State RequestDecoder::Feed(std::string_view bytes) {
  switch (state_) {
    case State::kNeedMore:
      if (!head_done_) {
        head_.append(bytes);
        return state_ = ReadHead();
      }
      ReadBody(bytes);
      return state_;
    case State::kHeadReady:
      // The owner is still checking the headers; these bytes wait for BeginBody.
      pending_.append(bytes);
      return state_;
    default:
      return state_;
  }
}

RequestDecoder::State RequestDecoder::ReadHead() {
  // The terminator may complete on byte max + 1 at the latest.
  const std::size_t window = limits_.max_header_bytes + 1;
  const std::string_view data = std::string_view(head_).substr(0, window);
  const std::size_t hit = data.find(kTerminator, scanned_);
  if (hit == std::string_view::npos) {
    // The search stops at the window, so a terminator that completes later in the same piece does
    // not rescue the request.
    if (data.size() >= window) return State::kHeadersTooLarge;
    // The last three bytes may be the start of a terminator cut by the read. After 10 bytes
    // without a hit, the next search starts at position 7.
    scanned_ = data.size() >= 3 ? data.size() - 3 : 0;
    return State::kNeedMore;
  }
  ParsedHead head = ParseHeaderBlock(data.substr(0, hit));
  // data is a view of head_, so head_ may be released only after the parse and this copy.
  pending_ = head_.substr(hit + kTerminator.size());
  head_ = std::string();
  head_done_ = true;
  if (head.outcome == ParsedHead::Outcome::kDrop) return State::kDrop;
  if (head.outcome == ParsedHead::Outcome::kBadRequest) return State::kBadRequest;
  request_ = std::move(head.request);
  return State::kHeadReady;
}

RequestDecoder::State RequestDecoder::BeginBody(BodyTarget target) {
  if (state_ != State::kHeadReady) return state_;
  target_ = target;
  // Set before the early bytes are replayed, because ReadBody runs only in this state.
  state_ = State::kNeedMore;
  const auto transfer_encoding = request_.GetHeader("Transfer-Encoding");
  if (transfer_encoding && text::ContainsIgnoreCase(*transfer_encoding, "chunked")) {
    step_ = BodyStep::kChunkLine;
  } else {
    const auto content_length = request_.GetHeader("Content-Length");
    // The head's parse refused every value that does not read.
    const auto length = content_length ? ParseContentLength(*content_length) : std::nullopt;
    // ReadBody does nothing without input, so a request without body bytes must be completed here.
    // No spool is created in this case, even for kSpool.
    if (!length || *length == 0) return Finish();
    if (*length > limits_.max_body_bytes) return state_ = State::kTooLarge;
    remaining_ = static_cast<std::size_t>(*length);
    step_ = BodyStep::kLength;
  }
  if (target_ == BodyTarget::kSpool) spool_ = std::make_unique<SpooledBody>();
  const std::string early = std::move(pending_);
  pending_ = std::string();
  // The early bytes may already complete the body or break a limit, so callers must act on the
  // returned state before waiting for more input.
  ReadBody(early);
  return state_;
}

void RequestDecoder::Store(std::string_view bytes) {
  // Counted for kDiscard too, since the limit on chunked bodies is measured against this total.
  body_bytes_ += bytes.size();
  switch (target_) {
    case BodyTarget::kMemory:
      request_.Body.append(bytes);
      break;
    case BodyTarget::kSpool:
      spool_->Append(bytes);
      break;
    case BodyTarget::kDiscard:
      break;
  }
}

RequestDecoder::State RequestDecoder::Finish() {
  if (spool_) {
    // Finished before the state changes: if mapping the file throws, the request is not reported
    // as complete.
    spool_->Finish();
    request_.Spooled = std::move(spool_);
  }
  return state_ = State::kComplete;
}

// Each turn of the loop uses at least one byte, and all progress lives in members, so a body may
// be cut anywhere between calls. For "4\r\nWiki\r\n0\r\n\r\n" the steps take 3 bytes for the size
// line, 4 of data, 2 for the line break, 3 for the zero line and 1 final byte: 13 of 14 are used.
std::size_t RequestDecoder::ReadBody(std::string_view data) {
  std::size_t used = 0;
  while (state_ == State::kNeedMore && used < data.size()) {
    const std::string_view rest = data.substr(used);
    switch (step_) {
      case BodyStep::kLength:
      case BodyStep::kChunkData: {
        const std::size_t take = std::min(remaining_, rest.size());
        Store(rest.substr(0, take));
        used += take;
        remaining_ -= take;
        // More is still due, which means rest is used up and the loop ends until the next call.
        if (remaining_ > 0) break;
        if (step_ == BodyStep::kLength) {
          Finish();
        } else {
          // The line break after the data, taken as it comes.
          step_ = BodyStep::kChunkEnd;
          remaining_ = 2;
        }
        break;
      }
      case BodyStep::kChunkEnd: {
        const std::size_t take = std::min(remaining_, rest.size());
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) step_ = BodyStep::kChunkLine;
        break;
      }
      case BodyStep::kFinalByte:
        // The final chunk: one more byte; trailers are not read.
        ++used;
        Finish();
        break;
      case BodyStep::kChunkLine: {
        const char c = rest.front();
        ++used;
        if (c == '\r') break;
        if (c != '\n') {
          if (chunk_line_.size() >= limits_.max_chunk_line_bytes) {
            state_ = State::kDrop;
            break;
          }
          chunk_line_.push_back(c);
          break;
        }
        const std::size_t semicolon = chunk_line_.find(';');
        // Chunk extensions are cut off: "1A;name=x" reads as 1A, a chunk of 26 bytes.
        if (semicolon != std::string::npos) chunk_line_.resize(semicolon);
        const auto size = TryParseHexInt32(chunk_line_);
        chunk_line_.clear();
        // An empty size line does not parse, and sizes from 80000000 up come back negative; both
        // are refused.
        if (!size || *size < 0) {
          state_ = State::kDrop;
          break;
        }
        const auto count = static_cast<std::size_t>(*size);
        // Checked before any of the chunk is stored. Every admitted chunk passed this test, so
        // body_bytes_ never exceeds the limit and the subtraction cannot wrap. With a limit of 100
        // and 90 bytes taken, a chunk of 10 fits and one of 11 does not.
        if (count > limits_.max_body_bytes - body_bytes_) {
          state_ = State::kTooLarge;
          break;
        }
        if (count == 0) {
          step_ = BodyStep::kFinalByte;
        } else {
          step_ = BodyStep::kChunkData;
          remaining_ = count;
        }
        break;
      }
    }
  }
  return used;
}

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests whether length * 10 + digit would still fit, before computing it. At
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

ParsedHead ParseHeaderBlock(std::string_view raw_block) {
  ParsedHead head;
  // The lines and everything cut from them are views into block, so what goes into the Request is
  // copied.
  const std::string block = text::SanitizeUtf8(raw_block);
  const std::vector<std::string_view> lines = Split(block, "\r\n");
  // The early returns hand back head with its initial outcome, kDrop.
  if (lines.empty() || lines[0].empty()) return head;

  // At most three parts split at spaces; empty parts count.
  const std::string_view request_line = lines[0];
  const std::size_t first_space = request_line.find(' ');
  if (first_space == std::string_view::npos) return head;
  const std::string_view rest = request_line.substr(first_space + 1);
  // Without a second space find gives npos and the target is all of rest, so "GET /a" yields "/a".
  // A doubled space, as in "GET  /a", yields an empty target.
  const std::string_view target = rest.substr(0, rest.find(' '));

  Request& request = head.request;
  request.Method = text::ToUpper(request_line.substr(0, first_space));

  const std::size_t question = target.find('?');
  const std::string_view raw_path = target.substr(0, question);
  if (question != std::string_view::npos) ParseQuery(target.substr(question + 1), request.Query);
  // Decoded after the split at '?', so "%3F" becomes part of the path instead of starting a query.
  request.Path = PercentDecode(raw_path);
  request.RawPath = std::string(raw_path);

  // Headers whose second copy would make the request mean two things to
  // two readers (which host, which origin, where the body ends).
  int hosts = 0, origins = 0, referers = 0, lengths = 0, codings = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = TrimText(line.substr(0, colon));
    // Counted line by line because the map keeps one entry per name and would hide a repeat. This
    // has to precede the insert, which moves name away.
    if (SameName(name, "Host")) ++hosts;
    if (SameName(name, "Origin")) ++origins;
    if (SameName(name, "Referer")) ++referers;
    if (SameName(name, "Content-Length")) ++lengths;
    if (SameName(name, "Transfer-Encoding")) ++codings;
    request.Headers.insert_or_assign(std::move(name), TrimText(line.substr(colon + 1)));
  }
  const bool ambiguous = hosts > 1 || origins > 1 || referers > 1 || lengths > 1 || (lengths > 0 && codings > 0);
  // A length that is not a plain decimal number (a sign, an exponent, no
  // digits, more than 64 bits) leaves the body's end unknown.
  const auto length = request.GetHeader("Content-Length");
  const bool bad_length = length && !ParseContentLength(*length);
  head.outcome = ambiguous || bad_length ? ParsedHead::Outcome::kBadRequest : ParsedHead::Outcome::kRequest;
  return head;
}

std::optional<Request> ReadRequest(ByteSource& source, const RequestLimits& limits) {
  RequestDecoder decoder(limits);
  auto chunk = std::make_unique_for_overwrite<char[]>(kReadSize);
  RequestDecoder::State state = RequestDecoder::State::kNeedMore;
  while (true) {
    // The body may already be complete with the bytes that came along with the headers. The new
    // state therefore goes through the checks below before another Read, which could block for
    // bytes that never come.
    if (state == RequestDecoder::State::kHeadReady) state = decoder.BeginBody(RequestDecoder::BodyTarget::kMemory);
    if (state == RequestDecoder::State::kComplete) return std::move(decoder.request());
    if (state != RequestDecoder::State::kNeedMore) return std::nullopt;
    const std::size_t n = source.Read(chunk.get(), kReadSize);
    // The stream ended in the middle of the request.
    if (n == 0) return std::nullopt;
    state = decoder.Feed(std::string_view(chunk.get(), n));
  }
}

// Decodes in a single pass and does not look at its own output again: "%2541" becomes "%41", not
// "A".
std::string PercentDecode(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%' || i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // A run of escapes: decode the bytes that form valid UTF-8 and keep the
    // escape text of every byte that does not.
    std::string bytes;
    // Needed to get from a decoded byte back to its three characters of source text.
    std::vector<std::size_t> origins;  // where each byte's escape starts
    while (i + 2 < text.size() && text[i] == '%' && HexDigitValue(text[i + 1]) >= 0 &&
           HexDigitValue(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2])));
      origins.push_back(i);
      i += 3;
    }
    std::size_t j = 0;
    while (j < bytes.size()) {
      const std::size_t length = SequenceLength(static_cast<unsigned char>(bytes[j]));
      // One character can span several escapes: "%C3%A9" gives a single two-byte character. In
      // "%FF%41" the first byte cannot start a sequence, so "%FF" stays as text and "A" follows.
      if (length > 0 && j + length <= bytes.size() && text::IsValidUtf8(std::string_view(bytes).substr(j, length))) {
        out.append(bytes, j, length);
        j += length;
      } else {
        out.append(text.substr(origins[j], 3));
        // Moves on by one byte only, since the next one may start a valid sequence of its own.
        ++j;
      }
    }
  }
  return out;
}

}  // namespace quelo::http
