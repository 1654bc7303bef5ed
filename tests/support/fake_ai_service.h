#pragma once
// Wire forms that the fake AI services of the tests (on 127.0.0.1) answer.

#include <string>

#include "util/json.h"

namespace quelo::testing {

// A chat completion whose first choice carries the text as the assistant's
// message content.
inline std::string ChatReply(const std::string& content) {
  const json::Json reply = {
      {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  return json::Compact(reply);
}

}  // namespace quelo::testing
