#pragma once
// Requests to an in-process LocalApiServer that pass its access checks (the
// loopback Host of the port its base address names, and its access token),
// and the JSON of an answer.

#include <string>

#include "api/api_texts.h"
#include "api/local_api_server.h"
#include "util/json.h"

namespace quelo::testing {

// POST and PUT requests carry the body as JSON; other methods none.
inline ApiRequest PassingRequest(const LocalApiServer& api, int port, std::string method, std::string path,
                                 std::string body = "{}") {
  ApiRequest request;
  request.Method = std::move(method);
  request.Path = std::move(path);
  request.Headers["Host"] = "127.0.0.1:" + std::to_string(port);
  request.Headers[std::string(api::kTokenHeader)] = api.AccessToken();
  if (request.Method == "POST" || request.Method == "PUT") {
    request.Headers["Content-Type"] = "application/json";
    request.Body = std::move(body);
  }
  return request;
}

inline json::Json BodyJson(const ApiResponse& response) { return json::Json::parse(response.Body); }

}  // namespace quelo::testing
