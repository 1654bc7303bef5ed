// Voice benchmarks: transcript assembly over a one-hour dictation (the
// cost per piece at the end beside the cost at the start, in one run), and
// the WebSocket client's frame throughput against the fake speech service,
// and how soon a caller's cancel ends a wait on a silent service.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/websocket_client.h"
#include "tests/support/fake_speech_server.h"
#include "util/json.h"
#include "voice/transcript_text.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quelo;

// One hour at a piece every 3 s: 1,200 pieces of about 12 words, each
// starting with a few words the previous one ended with (a session seam).
std::vector<std::string> DictationPieces() {
  std::vector<std::string> pieces;
  pieces.reserve(1200);
  for (int i = 0; i < 1200; ++i) {
    pieces.push_back("word" + std::to_string(i) + " and then we talked about item " + std::to_string(i * 7) +
                     " with some more words, like usual " + std::to_string(i) + ".");
  }
  return pieces;
}

// The work per piece that the live path does: the seam merge against the
// 80-character tail, the controller's append to the transcript, and (in
// the second variant) the page state that carries the whole transcript.
void TranscriptAssembly(benchmark::State& state) {
  const bool with_page_state = state.range(0) != 0;
  const auto pieces = DictationPieces();
  double first_ns = 0, last_ns = 0;
  for (auto _ : state) {
    std::string transcript;
    std::string tail;
    std::vector<double> cost(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto began = Clock::now();
      std::string delta = voice::MergeText(tail, pieces[i]);
      tail = voice::LastCodePoints(tail + delta, 80);
      voice::AppendPiece(transcript, delta);
      if (with_page_state) {
        json::OrderedJson message = {{"type", "recordingState"}, {"state", {{"text", transcript}}}};
        benchmark::DoNotOptimize(json::Compact(message));
      }
      cost[i] = std::chrono::duration<double, std::nano>(Clock::now() - began).count();
    }
    double first = 0, last = 0;
    for (std::size_t i = 0; i < 100; ++i) {
      first += cost[i];
      last += cost[cost.size() - 100 + i];
    }
    first_ns += first / 100;
    last_ns += last / 100;
    benchmark::DoNotOptimize(transcript);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["ns_per_piece_first100"] = first_ns / runs;
  state.counters["ns_per_piece_last100"] = last_ns / runs;
  state.counters["end_to_start_ratio"] = last_ns / first_ns;
}
BENCHMARK(TranscriptAssembly)->Arg(0)->Arg(1)->ArgNames({"with_page_state"})->Unit(benchmark::kMillisecond);

// Binary frames of 3200 bytes (100 ms of audio) from the client to the fake
// service, which reads them; one connection per run of 2,000 frames.
void WebSocketFrameThroughput(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  testing::FakeSpeechServer server(tls);
  const std::vector<uint8_t> frame(3200, 7);
  constexpr int kFrames = 2000;
  int64_t frames = 0;
  for (auto _ : state) {
    server.Push({0, [](testing::FakeSpeechServer::Session& s) { s.ReadUntilClosed(); }});
    WebSocketOptions options;
    options.extra_ca_file = server.ca_file();
    auto socket = MakeBeastWebSocket(options);
    socket->Connect((tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/",
                    CancellationToken::None());
    for (int i = 0; i < kFrames; ++i) socket->SendBinary(frame.data(), frame.size(), CancellationToken::None());
    socket->Close(1000, "done");
    frames += kFrames;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(frames * static_cast<int64_t>(frame.size()));
}
BENCHMARK(WebSocketFrameThroughput)->Arg(0)->Arg(1)->ArgNames({"tls"})->Unit(benchmark::kMillisecond)->UseRealTime();

// How soon a caller's cancel ends a receive that waits on a silent
// service: from Cancel to the receive's OperationCanceled, beside the time
// a message takes to come back from the service (an echo), in one run.
void CancelEndsAReceive(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  testing::FakeSpeechServer server(tls);
  double cancel_ms = 0, echo_ms = 0;
  for (auto _ : state) {
    server.Push({0, [](testing::FakeSpeechServer::Session& s) {
                   if (auto m = s.Read()) s.SendText(m->data);  // one echo, then silence
                   s.ReadUntilClosed();
                 }});
    WebSocketOptions options;
    options.extra_ca_file = server.ca_file();
    auto socket = MakeBeastWebSocket(options);
    socket->Connect((tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/",
                    CancellationToken::None());
    const auto sent = Clock::now();
    socket->SendText("echo", CancellationToken::None());
    socket->Receive(CancellationToken::None());
    echo_ms += std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    CancellationSource cancel;
    Clock::time_point cancelled;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancelled = Clock::now();
      cancel.Cancel();
    });
    try {
      socket->Receive(cancel.Token());
    } catch (const OperationCanceled&) {
    }
    const auto returned = Clock::now();
    canceller.join();
    cancel_ms += std::chrono::duration<double, std::milli>(returned - cancelled).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["cancel_to_return_ms"] = cancel_ms / runs;
  state.counters["echo_ms"] = echo_ms / runs;
  state.counters["cancel_to_echo_ratio"] = cancel_ms / echo_ms;
}
BENCHMARK(CancelEndsAReceive)->Arg(0)->Arg(1)->ArgNames({"tls"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
