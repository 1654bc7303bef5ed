#pragma once
// The steps of one speech connection that both speech clients share:
// opening the socket (a refused authorisation is a ConfigurationError, any
// other connection failure a RequestFailedError), sending a JSON message,
// receiving one text (a close where a message was expected is a
// RequestFailedError) and waiting for one event.
//
// Thread-safety: as the socket's (one reader, one writer).

#include <memory>
#include <string>
#include <string_view>

#include "platform/websocket_client.h"
#include "util/cancellation.h"
#include "util/json.h"
#include "voice/speech_protocol.h"
#include "voice/voice_context.h"

namespace quelo::voice {

// Creates and connects the socket within the connect limit. The caller's
// own cancel propagates as OperationCanceled.
std::unique_ptr<WebSocket> OpenSpeechSocket(const VoiceContext& context, const SpeechEndpoint& endpoint,
                                            const CancellationToken& token);

void SendJson(WebSocket& socket, const json::OrderedJson& message, const CancellationToken& token);

// The next message's text (binary messages decoded alike). A time-out of
// the limit or a lost connection is a RequestFailedError.
std::string ReceiveText(WebSocket& socket, const CancellationToken& token, std::chrono::milliseconds idle_limit);

// Reads until the expected event; the failure event is an error (a
// configuration code a ConfigurationError, else RequestFailedError).
void WaitForEvent(WebSocket& socket, std::string_view expected, const CancellationToken& token,
                  std::chrono::milliseconds limit);

// The error of a failure event: ConfigurationError for the configuration
// codes, RequestFailedError otherwise.
std::exception_ptr FailureEventError(const speech::ServiceMessage& message);

// Closes with normal closure when open or closed by the peer; never throws.
void CloseQuietly(WebSocket* socket);

}  // namespace quelo::voice
