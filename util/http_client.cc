/*
 * Runs HTTP requests as blocking libcurl transfers and turns curl's result codes into HttpError
 * kinds. Send builds a fresh easy handle per call, and the callbacks gather headers and body in a
 * Transfer that lives on Send's stack until curl_easy_perform returns. What outlasts a call (DNS
 * entries, TLS sessions, connections) sits in the client's Shared, which later handles draw on.
 * SendChecked is Send plus a status check.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "util/text.h"
#include "util/tls_trust.h"

namespace quelo {
namespace {

// call_once makes threads that build their first clients at the same moment wait until curl's
// global setup is complete.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one transfer, passed to the callbacks as their user pointer. limit caps body in
// bytes; too_large tells Send why curl reported a write failure. token is borrowed from Send's
// caller.
struct Transfer {
  std::string body;
  HttpHeaders headers;
  std::size_t limit = 0;
  bool too_large = false;
  const CancellationToken* token = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // A body of exactly limit bytes still passes. With a limit of 10 and 8 bytes held, a chunk of 2
  // is appended and a chunk of 3 ends the transfer.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // makes curl fail the transfer
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // Lower-casing here is what lets HttpResponse::Header compare stored names directly.
    std::string name = text::ToLower(line.substr(0, colon));
    std::string value = text::Trim(line.substr(colon + 1));
    // A body of announced length is read into one buffer of that size, not
    // one that doubles (and is copied) as it grows.
    if (name == "content-length") {
      std::size_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The whole value must be a number that fits: "12a", an overflowing length or one above the
      // limit reserves nothing. The announced length is just a hint; OnBody enforces the limit on
      // the bytes that arrive.
      if (error == std::errc() && end == value.data() + value.size() && length <= t->limit) {
        t->body.reserve(length);
      }
    }
    t->headers.emplace_back(std::move(name), std::move(value));
  } else if (line.rfind("HTTP/", 0) == 0) {
    t->headers.clear();  // a new response (after 100 Continue)
  }
  return n;
}

// A nonzero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. This is how a cancelled token
// interrupts a transfer that is already running.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->token && t->token->IsCancelled() ? 1 : 0;
}

// Every new TLS connection trusts what the WebSocket client trusts.
CURLcode OnSslContext(CURL*, void* ssl_context, void*) {
  try {
    tls::AddTrustedAuthorities(static_cast<SSL_CTX*>(ssl_context));
  } catch (...) {
    // A C++ exception must not unwind through curl's C code, so it becomes a result code, one that
    // IsCertificateFailure recognises.
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

bool IsCertificateFailure(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE || rc == CURLE_SSL_ISSUER_ERROR ||
         rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Wraps curl's share handle and the mutexes it needs. curl keeps the address of this object as
// callback data, so it must not move; HttpClient holds it through a unique_ptr.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data, so a DNS lookup does not block
  // on the TLS session cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  // The mutexes are destroyed after this body has run, so curl can still lock them during the
  // cleanup.
  ~Shared() { curl_share_cleanup(share); }

  // The access mode is ignored: readers take the mutex exclusively too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

// Returns a copy. An absent header and one with an empty value look the same to the caller.
std::string HttpResponse::Header(std::string_view name) const {
  const std::string wanted = text::ToLower(name);
  for (const auto& [k, v] : headers) {
    if (k == wanted) return v;
  }
  return {};
}

std::string HeaderValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  }
  return out;
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : options_(std::move(options)) {
  // Must come before Shared, whose constructor already calls into curl.
  GlobalInit();
  shared_ = std::make_unique<Shared>();
}

// Defined here because unique_ptr needs the complete Shared to delete it, and the header just
// declares it.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::Send(const HttpRequest& request, const CancellationToken& token) const {
  token.ThrowIfCancelled();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpError(HttpErrorKind::kTransport, "cannot create an HTTP transfer");
  CURL* c = easy.get();

  // The effective limit: the request's own, or the client's, shortened by
  // the token's deadline.
  auto limit = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  bool token_deadline_shorter = false;
  if (const auto deadline = token.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - CancellationToken::Clock::now());
    if (left < limit) {
      // A deadline that has just passed gives zero or a negative number. curl reads a timeout of 0
      // as no limit, hence the floor of 1 ms.
      limit = std::max(left, std::chrono::milliseconds(1));
      token_deadline_shorter = true;
    }
  }

  Transfer transfer;
  transfer.limit = options_.max_response_bytes;
  transfer.token = &token;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // Both halves are stripped of line breaks, so a value cannot start a header line of its own:
    // "a\r\nX: b" goes out as "aX: b".
    const std::string line = HeaderValue(name) + ": " + HeaderValue(value);
    // release() hands the list to curl, which returns the head of the extended list; without it,
    // reset would free nodes that are still in use.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Let the server answer without waiting for "100 Continue".
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  // The store is filled per connection by the function above: no shared
  // cached store to add to.
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // Must outlive the transfer, as curl writes into it. It starts empty so that the certificate
  // error below can tell whether curl left a detail.
  char error_detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_detail);
  curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(limit, options_.connect_timeout).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // curl calls the progress function only when this is 0, so cancellation depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");

  // Tells curl to expect no response body; a body set on a HEAD request is not sent.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // POSTFIELDS turns the transfer into a POST, and CUSTOMREQUEST puts the real verb in its
    // place. A plain GET without a body needs neither, being curl's default.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // curl keeps this pointer without copying, so request.body must stay unchanged until perform
    // returns. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first, so a cancelled token decides the error kind even when curl failed for another
    // reason. The token's reason then separates an expired deadline from a cancellation.
    if (rc == CURLE_ABORTED_BY_CALLBACK || token.IsCancelled()) {
      const CancelReason reason = token.Reason();
      if (reason == CancelReason::kDeadline) {
        throw HttpError(HttpErrorKind::kDeadline, "The request timed out.");
      }
      throw HttpError(HttpErrorKind::kCancelled, "The request was canceled.");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      (void)token_deadline_shorter;  // either limit: both are time limits
      throw HttpError(HttpErrorKind::kDeadline, "The request timed out.");
    }
    // curl sees just a failed write here; the flag set by OnBody gives the real cause.
    if (transfer.too_large) throw HttpError(HttpErrorKind::kTransport, "The response was too large.");
    if (IsCertificateFailure(rc)) {
      throw HttpError(HttpErrorKind::kCertificate,
                      std::string(tls::CertificateNotTrusted) + (error_detail[0] ? error_detail : curl_easy_strerror(rc)));
    }
    throw HttpError(HttpErrorKind::kTransport, curl_easy_strerror(rc));
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.headers = std::move(transfer.headers);
  return response;
}

HttpResponse HttpClient::SendChecked(const HttpRequest& request, const CancellationToken& token) const {
  HttpResponse response = Send(request, token);
  // Redirects count as failures here: 204 is returned, while 302 and 404 throw with their status
  // and body.
  if (!response.IsSuccess()) {
    throw HttpError(HttpErrorKind::kStatus, "The server answered " + std::to_string(response.status) + ".",
                    response.status, std::move(response.body));
  }
  return response;
}

}  // namespace quelo
