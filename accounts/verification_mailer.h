#pragma once
// VerificationMailer: sends one e-mail (a verification code) through an
// HTTP mail-sending service, and turns every failure into one short text
// that can be shown to the user. Immutable after construction; one shared
// HTTP client (30 s) serves every mailer.

#include <optional>
#include <string>
#include <string_view>

#include "util/cancellation.h"
#include "util/http_client.h"

namespace quelo {

// Outcome of one send: sent, or not with a text for the user.
struct MailResult {
  bool Sent = false;
  std::string Error;
};

class VerificationMailer {
 public:
  // The mail service's send endpoint.
  static constexpr std::string_view DefaultEndpoint = "https://api.resend.com/emails";
  static const std::string DefaultSender;  // = AppSettings::DefaultMailSender

  // Blank sender: DefaultSender. Key and sender are trimmed. The endpoint
  // is fixed in the product; tests point it at a local fake.
  VerificationMailer(const std::optional<std::string>& api_key, const std::optional<std::string>& sender,
                     std::string endpoint = std::string(DefaultEndpoint));
  virtual ~VerificationMailer() = default;

  const std::string& ApiKey() const { return api_key_; }
  const std::string& Sender() const { return sender_; }
  bool IsConfigured() const { return !api_key_.empty(); }

  // Blocks until the service answers, the 30 s limit passes or the token
  // is cancelled. Never throws for service or network failures.
  virtual MailResult Send(const std::string& to, const std::string& subject, const std::string& body,
                          const CancellationToken& cancel = {}) const;

  // The text for a non-2xx answer of the service.
  static std::string ReadError(const HttpResponse& response);
  // One of five fixed explanations of a known error text, or none.
  static std::optional<std::string> DescribeError(std::string_view text);
  // One string member of a JSON text, read without a parser so malformed
  // error bodies still give their message.
  static std::optional<std::string> ExtractJsonString(std::string_view json, std::string_view name);

 private:
  std::string api_key_;
  std::string sender_;
  std::string endpoint_;
};

}  // namespace quelo
