// Arbitrary sync answers for the wire reader: a response or the reader's
// own error, never a crash.

#include <string_view>

#include "sync/sync_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  try {
    (void)quelo::SyncWire::ReadResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const quelo::SyncWireError&) {
  }
  return 0;
}
