#pragma once
// LiveActivityService: the app's side of Live Activities. It turns one
// activity's values into the JSON payload the Live Activity module reads
// and calls the module's functions, which the program carries in its own
// executable and which are found there by name at the first call. Every
// call is guarded: a failure (payload, missing function, the call itself)
// becomes one log line and false; the caller only sees a boolean.
//
// Thread-safety: every member is safe from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace quelo {

struct LiveActivityServiceOptions {
  // Whether this desktop shows Live Activities at all.
  std::function<bool()> is_supported = [] { return true; };
  // Finds a function by name; default: the program's own exported names.
  std::function<void*(const char*)> lookup;
};

class LiveActivityService {
 public:
  using Options = LiveActivityServiceOptions;
  using Text = std::optional<std::string>;

  static constexpr const char* StartName = "quelo_live_activity_start";
  static constexpr const char* UpdateName = "quelo_live_activity_update";
  static constexpr const char* EndName = "quelo_live_activity_end";

  explicit LiveActivityService(Options options = Options());

  bool IsSupported() const;
  bool Start(const Text& id, const Text& title, const Text& subtitle, const Text& kind,
             std::optional<double> progress = std::nullopt);
  bool Update(const Text& id, const Text& title, const Text& subtitle, const Text& kind,
              std::optional<double> progress = std::nullopt);
  bool End(const Text& id, const Text& title, const Text& subtitle, const Text& kind);

  // {"id":…,"title":…,"subtitle":…,"kind":…,"progress":…}, compact; an
  // absent text or progress is written as null. Throws
  // std::invalid_argument for a progress that is not a finite number.
  static std::string BuildPayloadJson(const Text& id, const Text& title, const Text& subtitle, const Text& kind,
                                      std::optional<double> progress);
  // The operation's result, or false (logged) when it failed.
  static bool TryInvoke(const std::function<bool()>& operation);

 private:
  using OneText = uint8_t (*)(const char*);
  using TwoTexts = uint8_t (*)(const char*, const char*);
  // The function behind the slot, looked up at its first use.
  void* Resolve(void** slot, const char* name);

  Options options_;
  std::mutex mu_;  // guards the resolved names
  void* start_ = nullptr;
  void* update_ = nullptr;
  void* end_ = nullptr;
};

}  // namespace quelo
