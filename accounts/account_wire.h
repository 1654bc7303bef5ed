#pragma once
// The account server's wire form as this client speaks it: paths (after
// the server address) and JSON member names. The test fake of the server
// uses the same literals.

#include <string_view>

namespace quelo::account_wire {

inline constexpr std::string_view kSignInPath = "/api/auth/login";
inline constexpr std::string_view kRegisterPath = "/api/auth/signup";
inline constexpr std::string_view kRequestCodePath = "/api/auth/request-code";
inline constexpr std::string_view kVerifyCodePath = "/api/auth/verify-code";
inline constexpr std::string_view kConfirmedRequestPath = "/api/auth/delete-account";
inline constexpr std::string_view kSignOutPath = "/api/auth/logout";
inline constexpr std::string_view kSessionPath = "/api/auth/session";

// Authorization header value: scheme + token.
inline constexpr std::string_view kAuthScheme = "Bearer ";

// Request members.
inline constexpr const char* kLogin = "login";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kUserName = "userName";
inline constexpr const char* kCode = "code";
inline constexpr const char* kConfirmation = "confirmation";

// Reply members (kEmail and kUserName too).
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kMessage = "message";
inline constexpr const char* kUserId = "userId";
inline constexpr const char* kToken = "token";
inline constexpr const char* kExpiresAt = "expiresAt";

}  // namespace quelo::account_wire
