/*
 * Passes activity values from the app to functions exported by the program itself and reports each
 * attempt as a boolean. Start, Update and End share one path: the support test, then inside
 * TryInvoke the payload, the function pointer from Resolve and the call, where a nonzero byte
 * means success. The payload comes first, so a bad progress is reported even if the function is
 * missing. The resolved pointers are the only members that change after construction, and mu_
 * guards them.
 */
#include "notify/live_activity_service.h"

#include <dlfcn.h>

#include <cmath>
#include <stdexcept>

#include "services/app_services.h"
#include "util/json.h"

namespace quelo {
namespace {

// A function name the program does not export.
class MissingFunction : public std::runtime_error {
 public:
  explicit MissingFunction(const std::string& name) : std::runtime_error("function not found: " + name) {}
};

json::OrderedJson TextOrNull(const LiveActivityService::Text& text) {
  return text ? json::OrderedJson(*text) : json::OrderedJson(nullptr);
}

void* LookUpInProgram(const char* name) {
  // The program's own dynamic symbols (it exports the module's names).
  void* self = ::dlopen(nullptr, RTLD_NOW);
  if (self == nullptr) return nullptr;
  // The null path gives a handle to the main program, which stays loaded after dlclose, so the
  // address found here remains usable.
  void* symbol = ::dlsym(self, name);
  ::dlclose(self);
  return symbol;
}

}  // namespace

LiveActivityService::LiveActivityService(Options options) : options_(std::move(options)) {
  // An empty std::function throws when called, so Resolve relies on this default.
  if (!options_.lookup) options_.lookup = LookUpInProgram;
}

// An empty is_supported counts as supported.
bool LiveActivityService::IsSupported() const { return !options_.is_supported || options_.is_supported(); }

std::string LiveActivityService::BuildPayloadJson(const Text& id, const Text& title, const Text& subtitle,
                                                  const Text& kind, std::optional<double> progress) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["id"] = TextOrNull(id);
  payload["title"] = TextOrNull(title);
  payload["subtitle"] = TextOrNull(subtitle);
  payload["kind"] = TextOrNull(kind);
  // JSON has no form for NaN or infinity, so the payload is refused before it is written.
  if (progress && !std::isfinite(*progress)) throw std::invalid_argument("progress is not a finite number");
  payload["progress"] = progress ? json::OrderedJson(*progress) : json::OrderedJson(nullptr);
  return json::Compact(payload);
}

bool LiveActivityService::TryInvoke(const std::function<bool()>& operation) {
  // The handlers go from specific to general: the first two types derive from std::exception,
  // whose handler would otherwise take them.
  try {
    return operation();
  } catch (const std::invalid_argument& failure) {
    AppServices::Log("Live Activity payload not built: {}", failure.what());
  } catch (const MissingFunction& failure) {
    AppServices::Log("Live Activity module not found: {}", failure.what());
  } catch (const std::exception& failure) {
    AppServices::Log("Live Activity call failed: {}", failure.what());
  } catch (...) {
    AppServices::Log("Live Activity call failed: {}", "unknown failure");
  }
  return false;
}

void* LiveActivityService::Resolve(void** slot, const char* name) {
  std::lock_guard lock(mu_);
  // A failed lookup leaves the slot null, so the next call tries again; a found address is not
  // looked up twice.
  if (*slot == nullptr) *slot = options_.lookup(name);
  if (*slot == nullptr) throw MissingFunction(name);
  return *slot;
}

bool LiveActivityService::Start(const Text& id, const Text& title, const Text& subtitle, const Text& kind,
                                std::optional<double> progress) {
  if (!IsSupported()) return false;
  return TryInvoke([&] {
    const std::string payload = BuildPayloadJson(id, title, subtitle, kind, progress);
    return reinterpret_cast<OneText>(Resolve(&start_, StartName))(payload.c_str()) != 0;
  });
}

bool LiveActivityService::Update(const Text& id, const Text& title, const Text& subtitle, const Text& kind,
                                 std::optional<double> progress) {
  if (!IsSupported()) return false;
  return TryInvoke([&] {
    const std::string payload = BuildPayloadJson(id, title, subtitle, kind, progress);
    return reinterpret_cast<OneText>(Resolve(&update_, UpdateName))(payload.c_str()) != 0;
  });
}

bool LiveActivityService::End(const Text& id, const Text& title, const Text& subtitle, const Text& kind) {
  if (!IsSupported()) return false;
  return TryInvoke([&] {
    const std::string payload = BuildPayloadJson(id, title, subtitle, kind, std::nullopt);
    // An absent id goes out as a null pointer here and as null in the payload.
    return reinterpret_cast<TwoTexts>(Resolve(&end_, EndName))(id ? id->c_str() : nullptr, payload.c_str()) != 0;
  });
}

}  // namespace quelo
