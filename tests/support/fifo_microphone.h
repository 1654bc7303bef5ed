#pragma once
// FifoMicrophone: a microphone for the real program, heard through ALSA in
// real time. It lays down, in a home folder of the test's, an `.asoundrc`
// whose default PCM is ALSA's `file` plugin over the `null` device, taking
// its input from a FIFO beside it, and feeds that FIFO from a thread of its
// own: 16-bit mono samples in 100 ms pieces at real time, silence unless
// the test made it Speak. A program started with HOME set to that folder
// records through its ALSA recorder as from a microphone, paced by the
// feeding (a reader of the FIFO blocks until the next piece).
//
// Every reader (an open of the device: a probe, a recording) gets the
// pieces from its open to its close; when one closes, the writer sees the
// FIFO's end (EPIPE) and counts it, then waits for the next reader. So the
// test observes a recorder's stop as an event. Speech goes to whichever
// reader holds the FIFO when its piece is due (a device probe that opens
// and closes without reading would swallow what it was given), so a test
// speaks once its recording runs.
//
// Thread-safety: every member may be called from any thread; the feeding
// thread is stopped and joined by the destructor.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/files.h"

namespace quelo::testing {

class FifoMicrophone {
 public:
  static constexpr int32_t kSampleRate = 16000;
  static constexpr std::size_t kPieceSamples = kSampleRate / 10;

  // Lays down `<home>/.asoundrc` and the FIFO `<home>/microphone.raw`; the
  // feeding starts at once (silence until Speak).
  explicit FifoMicrophone(const std::string& home) : fifo_(files::Join(home, "microphone.raw")) {
    // A reader that goes away must show as EPIPE on the next write, not
    // end this process.
    ::signal(SIGPIPE, SIG_IGN);
    files::EnsureDirectory(home, 0700);
    if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + fifo_);
    files::WriteAtomic(files::Join(home, ".asoundrc"),
                       "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \"" + fifo_ +
                           "\"\n  format \"raw\"\n}\n",
                       0600);
    thread_ = std::thread([this] { Feed(); });
  }

  ~FifoMicrophone() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  FifoMicrophone(const FifoMicrophone&) = delete;
  FifoMicrophone& operator=(const FifoMicrophone&) = delete;

  // Queues samples to say after what is queued; they go out at real time to
  // the reader that holds the FIFO (or the next one).
  void Speak(const std::vector<int16_t>& samples) {
    std::lock_guard lock(mu_);
    speech_.insert(speech_.end(), samples.begin(), samples.end());
  }

  // Readers that have closed the FIFO so far.
  int ClosedReaders() const {
    std::lock_guard lock(mu_);
    return closed_readers_;
  }
  // Whether a reader holds the FIFO now.
  bool ReaderOpen() const {
    std::lock_guard lock(mu_);
    return reader_open_;
  }
  // Samples of speech written so far, and still queued.
  std::size_t SpokenSamples() const {
    std::lock_guard lock(mu_);
    return spoken_;
  }
  std::size_t QueuedSamples() const {
    std::lock_guard lock(mu_);
    return speech_.size();
  }

  // Waits until the predicate on this microphone holds (the limit only
  // guards against a hang); false when it did not.
  template <typename P>
  bool WaitUntil(P predicate, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return predicate(State{reader_open_, closed_readers_, spoken_, speech_.size()}); });
  }
  struct State {
    bool reader_open;
    int closed_readers;
    std::size_t spoken;
    std::size_t queued;
  };

 private:
  // Waits on the condition for up to the duration; true when stopping.
  bool Pause(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, duration, [this] { return stopping_; });
  }
  bool Stopping() {
    std::lock_guard lock(mu_);
    return stopping_;
  }

  void Feed() {
    using namespace std::chrono_literals;
    while (!Stopping()) {
      // No reader yet: the open fails with ENXIO until one opens (or is
      // blocked opening) the FIFO.
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        if (Pause(10ms)) return;
        continue;
      }
      {
        std::lock_guard lock(mu_);
        reader_open_ = true;
      }
      cv_.notify_all();
      FeedReader(fd);
      ::close(fd);
      {
        std::lock_guard lock(mu_);
        reader_open_ = false;
        ++closed_readers_;
      }
      cv_.notify_all();
    }
  }

  // Writes pieces at real time until the reader closes or the object goes.
  void FeedReader(int fd) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int16_t> piece(kPieceSamples);
    for (uint64_t n = 0;; ++n) {
      const auto due = start + std::chrono::microseconds(100'000 * n);
      if (Pause(std::max<std::chrono::steady_clock::duration>(due - std::chrono::steady_clock::now(), 0ns))) return;
      std::size_t speech = 0;
      {
        std::lock_guard lock(mu_);
        speech = std::min(kPieceSamples, speech_.size());
        std::copy_n(speech_.begin(), speech, piece.begin());
      }
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(speech), piece.end(), int16_t{0});
      // The piece goes whole (under PIPE_BUF, so one write) once there is
      // room; a reader that closes shows as EPIPE or POLLERR.
      for (;;) {
        const ssize_t written = ::write(fd, piece.data(), piece.size() * sizeof(int16_t));
        if (written == static_cast<ssize_t>(piece.size() * sizeof(int16_t))) break;
        if (written < 0 && errno == EAGAIN) {
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 20);
          if ((p.revents & POLLERR) != 0 || Stopping()) return;
          continue;
        }
        if (written < 0 && errno == EINTR) continue;
        return;  // EPIPE: the reader closed
      }
      {
        std::lock_guard lock(mu_);
        speech_.erase(speech_.begin(), speech_.begin() + static_cast<std::ptrdiff_t>(speech));
        spoken_ += speech;
      }
      cv_.notify_all();
    }
  }

  const std::string fifo_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<int16_t> speech_;
  std::size_t spoken_ = 0;
  bool reader_open_ = false;
  int closed_readers_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quelo::testing
