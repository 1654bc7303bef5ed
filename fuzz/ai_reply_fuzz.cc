// Arbitrary AI reply texts for the reply object reader and the server
// message reader: no crash, no stall, and what they give back is sound.

#include <cstdlib>
#include <string>

#include "ai/ai_chat_client.h"
#include "capture/item_text.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  const auto object = quelo::item_text::ReadReplyObject(reply, {"title", "summary"});
  if (object) {
    (void)quelo::item_text::GetJsonString(*object, "title");
    (void)quelo::item_text::GetJsonStringList(*object, "tags");
  }
  (void)quelo::item_text::ReadReplyObject(reply);
  const std::string message = quelo::AiChatClient::ServerMessage(reply);
  if (!quelo::text::IsValidUtf8(message)) std::abort();
  return 0;
}
