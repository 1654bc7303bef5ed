/*
 * Takes one connection from handshake to close, turning what the socket throws into errors that
 * say whether the settings or the request failed. The waiting steps run under a token derived from
 * the caller's with a time limit added, so a cancel and a time-out both arrive as
 * OperationCanceled. Asking the caller's own token afterwards tells the two apart.
 */
#include "voice/speech_session.h"

#include "services/app_services.h"
#include "voice/voice_texts.h"

namespace quelo::voice {

std::unique_ptr<WebSocket> OpenSpeechSocket(const VoiceContext& context, const SpeechEndpoint& endpoint,
                                            const CancellationToken& token) {
  auto socket = context.websocket(SpeechSocketOptions(endpoint.credential, context.limits, context.extra_ca_file));
  const CancellationToken limited = token.WithTimeout(context.limits.connect);
  try {
    socket->Connect(endpoint.url, limited);
  } catch (const WebSocketError& e) {
    const auto status = e.handshake_status();
    // 401 and 403 refuse the credential, which the same settings would only repeat. Another
    // status, such as 500, ends as a RequestFailedError unless the certificate was refused.
    if (status && (*status == 401 || *status == 403)) throw ConfigurationError(std::string(texts::ConnectionRefused) + e.what());
    // A refused certificate is the configuration's matter: no retry helps.
    if (e.certificate_refused()) throw ConfigurationError(e.what());
    throw RequestFailedError(std::string(texts::ConnectionFailed) + e.what());
  } catch (const OperationCanceled&) {
    if (token.IsCancelled()) throw;
    throw RequestFailedError(std::string(texts::ConnectTimedOut));
  }
  return socket;
}

void SendJson(WebSocket& socket, const json::OrderedJson& message, const CancellationToken& token) {
  try {
    socket.SendText(json::Compact(message), token);
  } catch (const WebSocketError& e) {
    throw RequestFailedError(std::string(texts::ConnectionLost) + e.what());
  }
}

std::string ReceiveText(WebSocket& socket, const CancellationToken& token, std::chrono::milliseconds idle_limit) {
  const CancellationToken limited = token.WithTimeout(idle_limit);
  try {
    WebSocketMessage message = socket.Receive(limited);
    if (message.type == WebSocketMessageType::kClose) throw RequestFailedError(std::string(texts::ClosedEarly));
    return std::move(message.data);
  } catch (const WebSocketError& e) {
    throw RequestFailedError(std::string(texts::ConnectionLost) + e.what());
  } catch (const OperationCanceled&) {
    if (token.IsCancelled()) throw;
    throw RequestFailedError(std::string(texts::ConnectTimedOut));
  }
}

std::exception_ptr FailureEventError(const speech::ServiceMessage& message) {
  const auto [code, text] = speech::FailureOf(message);
  std::string what = std::string(texts::ServiceFailed) + code + std::string(texts::FailureSeparator) + text;
  if (speech::IsConfigurationCode(code)) return std::make_exception_ptr(ConfigurationError(what));
  return std::make_exception_ptr(RequestFailedError(what));
}

void WaitForEvent(WebSocket& socket, std::string_view expected, const CancellationToken& token,
                  std::chrono::milliseconds limit) {
  // The limit covers the whole wait, not each message: ReceiveText starts a fresh limit every
  // turn, but beneath this token. With a limit of 10 s and an unrelated event at 9 s, the wait
  // still ends at 10 s, not 19 s.
  const CancellationToken limited = token.WithTimeout(limit);
  for (;;) {
    std::string text;
    try {
      text = ReceiveText(socket, limited, limit);
    } catch (const OperationCanceled&) {
      // ReceiveText treats `limited` as its caller's token, so the overall time-out leaves it as a
      // cancellation and becomes a request failure here.
      if (token.IsCancelled()) throw;
      throw RequestFailedError(std::string(texts::ConnectTimedOut));
    } catch (const RequestFailedError&) {
      if (!token.IsCancelled() && limited.IsCancelled()) throw RequestFailedError(std::string(texts::ConnectTimedOut));
      throw;
    }
    const speech::ServiceMessage message = speech::ParseServiceMessage(text);
    if (message.event == expected) return;
    if (message.event == speech::FailedEvent) std::rethrow_exception(FailureEventError(message));
  }
}

void CloseQuietly(WebSocket* socket) {
  // A close begun by the peer is still answered; a null socket is left alone.
  if (socket && (socket->IsOpen() || socket->CloseReceived())) {
    socket->Close(speech::NormalClosure, speech::CloseDescription);
  }
}

}  // namespace quelo::voice
