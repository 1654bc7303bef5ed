// One trust for every TLS client: the AI service's HTTP client and the
// speech WebSocket accept the same certificates (the system store plus
// SSL_CERT_FILE), and a refused certificate is a configuration error that
// names the certificate and is not tried again.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/voice/voice_fixture.h"
#include "util/http_client.h"
#include "util/tls_trust.h"
#include "voice/remote_audio_api_client.h"

namespace quelo::testing {
namespace {

// The HTTP client against the speech server's TLS port: a trusted
// certificate gets past TLS (the server then drops the plain request), an
// untrusted one fails as a certificate failure.
std::optional<HttpErrorKind> HttpsFailure(const FakeSpeechServer& server) {
  HttpClient client;
  HttpRequest request;
  request.url = server.BaseUrl() + "/";
  request.timeout = std::chrono::milliseconds(Scaled(5s));
  try {
    client.Send(request);
  } catch (const HttpError& e) {
    if (e.kind() == HttpErrorKind::kCertificate) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with(tls::CertificateNotTrusted)) << e.what();
    }
    return e.kind();
  }
  return std::nullopt;
}

TEST(TlsTrustTest, BothClientsTrustTheSameAuthoritiesAndARefusalIsNotRetried) {
  FakeSpeechServer server(true);
  TempDir dir;
  voice::VoiceContext context = SpeechContext(server, dir);
  context.extra_ca_file.clear();  // trusted only through the environment, if at all
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    if (trusted) {
      ::setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    const std::optional<HttpErrorKind> http = HttpsFailure(server);
    const std::size_t before = server.ConnectionCount();
    if (trusted) {
      EXPECT_NE(http, HttpErrorKind::kCertificate);
      server.Push({0, [](FakeSpeechServer::Session& s) {
                     s.ReadStart();
                     s.SendStarted();
                     s.ReadAudioUntilFinish();
                     s.SendResult(0, "trusted", true);
                     s.SendFinished();
                   }});
      voice::RemoteAudioApiClient client(context, "");
      EXPECT_EQ(client.TranscribeChunkAsync(LoudChunk(), "", CancellationToken::None()), "trusted");
    } else {
      EXPECT_EQ(http, HttpErrorKind::kCertificate);
      voice::RemoteAudioApiClient client(context, "");
      try {
        client.TranscribeChunkAsync(LoudChunk(), "", CancellationToken::None());
        ADD_FAILURE() << "an untrusted certificate was accepted";
      } catch (const voice::ConfigurationError& e) {
        EXPECT_TRUE(std::string_view(e.what()).starts_with(tls::CertificateNotTrusted)) << e.what();
      }
      // One handshake, no retries.
      EXPECT_LE(server.ConnectionCount(), before + 1);
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace quelo::testing
