// Arbitrary boundaries and bodies for the multipart reader, plus the body
// readers on the same bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "api/body_readers.h"
#include "http/multipart_reader.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  quelo::ApiRequest request;
  request.Method = "POST";
  // Consumed before the body, which takes all remaining bytes; this text also supplies any
  // boundary.
  request.Headers["Content-Type"] = provider.ConsumeRandomLengthString(200);
  request.Body = provider.ConsumeRemainingBytesAsString();

  quelo::TextMap fields;
  quelo::http::UploadedFile file;
  quelo::http::ParseMultipart(request, &fields, &file);
  for (const auto& [name, value] : fields) {
    if (!quelo::text::IsValidUtf8(name) || !quelo::text::IsValidUtf8(value)) std::abort();
  }
  if (file.Found) {
    if (!file.FileName || !file.Content) std::abort();
    // The content must be an unaltered slice of the body; an empty file passes, as find then
    // returns 0.
    if (request.Body.find(*file.Content) == std::string::npos) std::abort();
  } else if (file.FileName || file.Content) {
    std::abort();
  }

  const auto body = quelo::api::TryReadJsonBody(request);
  // Only BodyReadError from the member readers is an accepted failure. TryReadJsonBody stands
  // outside the try, so an exception from it ends the run as a crash.
  try {
    (void)quelo::api::JsonGetString(body, "a");
    (void)quelo::api::JsonGetInt(body, "a", 0);
    (void)quelo::api::JsonGetBool(body, "a", false);
  } catch (const quelo::api::BodyReadError&) {
  }
  return 0;
}
