#pragma once
// HttpClient: the one way Quelo talks HTTP(S) to outside services, over
// libcurl. Create one client per purpose and reuse it; it keeps a shared
// connection cache and is safe to use from several threads at once.
//
// Send blocks until the answer is complete, the time limit passes or the
// caller's token is cancelled. Failures are HttpError with a kind the
// callers need: transport (no answer), status (an answer with a non-2xx
// code, from SendChecked), cancelled (the caller's token), deadline (a
// time limit, the request's own or the token's) and certificate (the
// server's certificate was refused). TLS verification is always on, with
// the trust every TLS client shares (util/tls_trust.h); redirects are not
// followed; headers are never logged.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/cancellation.h"

namespace quelo {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overall limit for this request; zero means the client's default.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased
  std::string body;
  bool IsSuccess() const { return status >= 200 && status < 300; }
  // The first header with this name (case-insensitive), or empty text.
  std::string Header(std::string_view name) const;
};

// kCertificate: the server's certificate was refused; a configuration
// matter, not worth trying again.
enum class HttpErrorKind { kTransport, kStatus, kCancelled, kDeadline, kCertificate };

class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message, long status = 0, std::string body = {})
      : std::runtime_error(message), kind_(kind), status_(status), body_(std::move(body)) {}
  HttpErrorKind kind() const { return kind_; }
  long status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  HttpErrorKind kind_;
  long status_;
  std::string body_;
};

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{100000};
    std::chrono::milliseconds connect_timeout{15000};
    std::size_t max_response_bytes = 64u << 20;
    std::string user_agent = "Quelo/0.1";
  };

  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Any HTTP status is an answer; only the failures above throw.
  HttpResponse Send(const HttpRequest& request, const CancellationToken& token = {}) const;
  // As Send, and a non-2xx status throws HttpError(kStatus) carrying the body.
  HttpResponse SendChecked(const HttpRequest& request, const CancellationToken& token = {}) const;

  const Options& options() const { return options_; }

 private:
  struct Shared;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// "Bearer <key>" and similar one-line header values must not carry line
// breaks from settings files; this removes CR, LF and NUL.
std::string HeaderValue(std::string_view value);

}  // namespace quelo
