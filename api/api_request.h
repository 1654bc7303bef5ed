#pragma once
// ApiRequest: the request a route handler reads; the loopback server's
// request type (http/http_request.h) under the API's name.

#include "http/http_request.h"

namespace quelo {

using ApiRequest = http::Request;

}  // namespace quelo
