// quelo-devserver: a small account and sync server for trying Quelo
// locally. It speaks the account server's wire form
// (accounts/account_wire.h) and the sync endpoint's (sync_endpoint.h),
// keeps its accounts and synchronised records in files under its own
// directory, and prints verification codes on its console instead of
// mailing them. Not for production: one process, 127.0.0.1 only.

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "accounts/account_wire.h"
#include "devserver/login_limits.h"
#include "devserver/sync_endpoint.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/stop_signals.h"
#include "util/text.h"
#include "util/utc_time.h"

namespace quelo::devserver {
namespace {

namespace wire = account_wire;
using json::Json;

constexpr std::string_view kUsage =
    "Usage: quelo-devserver [--dir DIR] [--port PORT]\n"
    "\n"
    "A development account and sync server on 127.0.0.1 (default port 8787).\n"
    "Accounts live in DIR/accounts.json, synchronised records in DIR/sync.db\n"
    "(default DIR: ./devserver-data); verification codes are printed here\n"
    "instead of being mailed.\n";

constexpr std::string_view kAccountsFile = "accounts.json";
constexpr std::string_view kSessionsFile = "sessions.json";
constexpr int kCodeLifetimeSeconds = 600;
constexpr int kSessionDays = 30;
constexpr int kHashIterations = 100000;

struct User {
  std::string id;
  std::string user_name;
  std::string email;
  std::string salt;
  std::string hash;
};

std::string HashPassword(const std::string& password, const std::string& salt) {
  return crypto::HexLower(
      crypto::Pbkdf2HmacSha256(password, std::vector<uint8_t>(salt.begin(), salt.end()), kHashIterations, 32));
}

class Accounts {
 public:
  explicit Accounts(std::string directory, const Clock* clock = &Clock::System())
      : limits(clock),
        path_(files::Join(directory, kAccountsFile)),
        sessions_path_(files::Join(directory, kSessionsFile)),
        clock_(clock) {
    files::EnsureDirectory(directory);
    if (auto text = files::Read(path_)) {
      const Json doc = json::ParseOrDiscarded(*text);
      if (doc.is_object() && doc.contains("users") && doc["users"].is_array()) {
        for (const Json& u : doc["users"]) {
          users_[u.value("id", "")] = User{u.value("id", ""), u.value("userName", ""), u.value("email", ""),
                                           u.value("salt", ""), u.value("hash", "")};
        }
      }
    }
    LoadSessions();
  }

  // Tries of codes and passwords (thread-safe on its own).
  LoginLimits limits;

  std::mutex& mu() { return mu_; }
  // The current time, for code and session expiry.
  UtcTime Now() const { return clock_->Now(); }

  // Caller holds mu().
  const User* Find(const std::string& login) const {
    const std::string folded = text::ToLower(text::Trim(login));
    for (const auto& [id, user] : users_) {
      if (user.email == folded || user.user_name == text::Trim(login)) return &user;
    }
    return nullptr;
  }
  const User* ById(const std::string& id) const {
    const auto it = users_.find(id);
    return it == users_.end() ? nullptr : &it->second;
  }
  const User& Add(const std::string& email, const std::string& user_name, const std::string& password) {
    User user{crypto::NewGuid(), user_name, email, crypto::HexLower(crypto::RandomBytes(16)), {}};
    user.hash = HashPassword(password, user.salt);
    const std::string id = user.id;
    users_[id] = std::move(user);
    Save();
    return users_[id];
  }
  void Remove(const std::string& id) {
    users_.erase(id);
    Save();
  }

  // Codes live in memory. Sessions are kept by the hash of their token,
  // with their expiry, in the sessions file: a restart signs nobody out.
  using Session = std::pair<std::string, UtcTime>;  // (user id, expiry)
  std::map<std::string, std::pair<std::string, UtcTime>> codes;  // email -> (code, expiry)
  std::map<std::string, Session> sessions;                      // token hash -> session

  // Writes the unexpired sessions (0600, atomically). Caller holds mu().
  void SaveSessions() {
    const UtcTime now = Now();
    std::erase_if(sessions, [now](const auto& entry) { return entry.second.second < now; });
    Json list = Json::array();
    for (const auto& [hash, session] : sessions) {
      list.push_back({{"tokenHash", hash}, {"userId", session.first}, {"expiresAt", session.second.ToText()}});
    }
    files::WriteAtomic(sessions_path_, json::Indented(Json{{"sessions", list}}), 0600);
  }

  // The unexpired session of a token, or none. Caller holds mu().
  const Session* LiveSession(const std::string& token) const {
    const auto it = sessions.find(crypto::Sha256Hex(token));
    if (it == sessions.end() || it->second.second < Now()) return nullptr;
    return &it->second;
  }

 private:
  void Save() const {
    Json list = Json::array();
    for (const auto& [id, u] : users_) {
      list.push_back({{"id", u.id}, {"userName", u.user_name}, {"email", u.email}, {"salt", u.salt}, {"hash", u.hash}});
    }
    files::WriteAtomic(path_, json::Indented(Json{{"users", list}}), 0600);
  }

  void LoadSessions() {
    const auto text = files::Read(sessions_path_);
    if (!text) return;
    const Json doc = json::ParseOrDiscarded(*text);
    if (!doc.is_object() || !doc.contains("sessions") || !doc["sessions"].is_array()) return;
    const UtcTime now = Now();
    for (const Json& s : doc["sessions"]) {
      if (!s.is_object()) continue;
      const auto hash = json::StringMember(s, "tokenHash");
      const auto user = json::StringMember(s, "userId");
      const auto expires = UtcTime::Parse(json::StringMember(s, "expiresAt").value_or(""));
      if (!hash || !user || !expires || *expires < now) continue;
      sessions[*hash] = {*user, *expires};
    }
  }

  std::mutex mu_;
  std::string path_;
  std::string sessions_path_;
  const Clock* clock_;
  std::map<std::string, User> users_;
};

Json Failure(std::string_view message) { return Json{{wire::kSuccess, false}, {wire::kMessage, message}}; }

void Reply(httplib::Response& res, const Json& body, int status = 200) {
  res.status = status;
  res.set_content(json::Compact(body), "application/json");
}

std::optional<Json> Body(const httplib::Request& req, httplib::Response& res) {
  // Too deep a nesting is refused before any recursive step.
  Json body = json::ParseOrDiscarded(req.body);
  if (!body.is_object()) {
    Reply(res, Failure("The request body is not a JSON object."), 400);
    return std::nullopt;
  }
  return body;
}

std::string Member(const Json& body, std::string_view name) { return json::StringMember(body, name).value_or(""); }

Json SessionReply(Accounts& accounts, const User& user) {
  const std::string token = crypto::HexLower(crypto::RandomBytes(32));
  const UtcTime expires = accounts.Now() + std::chrono::hours(24 * kSessionDays);
  accounts.sessions[crypto::Sha256Hex(token)] = {user.id, expires};
  accounts.SaveSessions();
  Json reply = {{wire::kSuccess, true}, {wire::kUserId, user.id}, {wire::kUserName, user.user_name},
                {wire::kToken, token},   {wire::kExpiresAt, expires.ToText()}};
  if (!user.email.empty()) reply[wire::kEmail] = user.email;
  return reply;
}

// The token of a Bearer request, or none.
std::optional<std::string> BearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  if (!text::StartsWith(header, wire::kAuthScheme)) return std::nullopt;
  return header.substr(wire::kAuthScheme.size());
}

// The live session of a Bearer request whose user still exists, or none.
// Caller holds accounts.mu().
const Accounts::Session* AuthorizedSession(Accounts& accounts, const httplib::Request& req) {
  const auto token = BearerToken(req);
  const Accounts::Session* session = token ? accounts.LiveSession(*token) : nullptr;
  return session != nullptr && accounts.ById(session->first) != nullptr ? session : nullptr;
}

// The refusal of a code, or none when it is the address's live code. A
// wrong code uses up one of its tries; with none left the code is void.
// Caller holds accounts.mu().
std::optional<std::string_view> CodeRefusal(Accounts& accounts, const std::string& email, const std::string& code) {
  const auto it = accounts.codes.find(email);
  if (it == accounts.codes.end() || accounts.limits.CodeUsedUp(email)) {
    if (it != accounts.codes.end()) accounts.codes.erase(it);
    return accounts.limits.CodeUsedUp(email) ? texts::kTooManyAttempts : std::string_view("Wrong or expired code.");
  }
  if (it->second.second >= accounts.Now() && crypto::ConstantTimeEquals(it->second.first, text::Trim(code))) {
    return std::nullopt;
  }
  if (accounts.limits.CodeFailed(email)) {
    accounts.codes.erase(email);
    return texts::kTooManyAttempts;
  }
  return std::string_view("Wrong or expired code.");
}

void Install(httplib::Server& server, Accounts& accounts) {
  server.Get("/api/info", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, Json{{"app", "quelo-devserver"}, {"version", 1}});
  });
  server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) { Reply(res, Json{{"ok", true}}); });

  server.Post(std::string(wire::kRequestCodePath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    const std::string email = text::ToLower(text::Trim(Member(*body, wire::kEmail)));
    if (email.empty()) return Reply(res, Failure("An e-mail address is required."), 400);
    const std::vector<uint8_t> bytes = crypto::RandomBytes(4);
    uint32_t random = 0;
    std::memcpy(&random, bytes.data(), sizeof random);
    char code[8];
    std::snprintf(code, sizeof code, "%06u", random % 1000000u);
    {
      std::lock_guard lock(accounts.mu());
      accounts.codes[email] = {code, accounts.Now() + std::chrono::seconds(kCodeLifetimeSeconds)};
      accounts.limits.CodeIssued(email);
    }
    std::cout << "Verification code for " << text::SanitizeForDisplay(email) << ": " << code << std::endl;
    Reply(res, Json{{wire::kSuccess, true}, {wire::kMessage, "A code was sent."}});
  });

  server.Post(std::string(wire::kVerifyCodePath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    const std::string email = text::ToLower(text::Trim(Member(*body, wire::kEmail)));
    std::lock_guard lock(accounts.mu());
    if (const auto refusal = CodeRefusal(accounts, email, Member(*body, wire::kCode))) {
      return Reply(res, Failure(*refusal));
    }
    Reply(res, Json{{wire::kSuccess, true}, {wire::kMessage, "The code is valid."}});
  });

  server.Post(std::string(wire::kRegisterPath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    const std::string email = text::ToLower(text::Trim(Member(*body, wire::kEmail)));
    const std::string user_name = text::Trim(Member(*body, wire::kUserName));
    const std::string password = Member(*body, wire::kPassword);
    if (email.empty() || user_name.empty() || password.empty()) {
      return Reply(res, Failure("E-mail, user name and password are required."), 400);
    }
    // The same rules as a local registration.
    if (!AccountService::IsValidEmail(email)) return Reply(res, Failure(texts::kInvalidEmail), 400);
    if (!AccountService::IsValidUserName(user_name)) {
      return Reply(res, Failure(texts::kInvalidUserName), 400);
    }
    if (const auto refusal = AccountService::CheckPassword(password)) return Reply(res, Failure(*refusal), 400);
    std::lock_guard lock(accounts.mu());
    if (const auto refusal = CodeRefusal(accounts, email, Member(*body, wire::kCode))) {
      return Reply(res, Failure(*refusal));
    }
    if (accounts.Find(email) != nullptr || accounts.Find(user_name) != nullptr) {
      return Reply(res, Failure("This e-mail address or user name is taken."), 409);
    }
    accounts.codes.erase(email);
    const User& user = accounts.Add(email, user_name, password);
    std::cout << "Registered " << text::SanitizeForDisplay(user_name) << std::endl;
    Reply(res, SessionReply(accounts, user));
  });

  server.Post(std::string(wire::kSignInPath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    std::lock_guard lock(accounts.mu());
    const User* user = accounts.Find(Member(*body, wire::kLogin));
    // Counted per account (per login text when there is none) and address.
    const std::string account = user != nullptr ? user->id : text::ToLower(text::Trim(Member(*body, wire::kLogin)));
    if (const auto wait = accounts.limits.SignInWait(account, req.remote_addr)) {
      return Reply(res, Failure(fmt::format("Too many wrong passwords. Try again in {} s.", wait->count())), 429);
    }
    if (user == nullptr ||
        !crypto::ConstantTimeEquals(HashPassword(Member(*body, wire::kPassword), user->salt), user->hash)) {
      accounts.limits.SignInFailed(account, req.remote_addr);
      return Reply(res, Failure("Wrong login or password."), 401);
    }
    accounts.limits.SignInSucceeded(account);
    Reply(res, SessionReply(accounts, *user));
  });

  server.Get(std::string(wire::kSessionPath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(accounts.mu());
    const Accounts::Session* session = AuthorizedSession(accounts, req);
    if (session == nullptr) return Reply(res, Failure("Session expired."), 401);
    Reply(res, Json{{wire::kSuccess, true}, {wire::kExpiresAt, session->second.ToText()}});
  });

  server.Post(std::string(wire::kSignOutPath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto token = BearerToken(req);
    std::lock_guard lock(accounts.mu());
    if (token && accounts.sessions.erase(crypto::Sha256Hex(*token)) > 0) accounts.SaveSessions();
    Reply(res, Json{{wire::kSuccess, true}});
  });

  server.Post(std::string(wire::kConfirmedRequestPath), [&accounts](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    std::lock_guard lock(accounts.mu());
    const Accounts::Session* session = AuthorizedSession(accounts, req);
    if (session == nullptr) return Reply(res, Failure("Session expired."), 401);
    const User* user = accounts.ById(session->first);
    if (Member(*body, wire::kConfirmation) != "DELETE") return Reply(res, Failure("Type DELETE to confirm."));
    const std::string id = user->id;
    std::erase_if(accounts.sessions, [&id](const auto& entry) { return entry.second.first == id; });
    accounts.SaveSessions();
    accounts.Remove(id);
    Reply(res, Json{{wire::kSuccess, true}});
  });

  server.Post("/api/auth/forgot-password", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) return;
    const std::string email = text::ToLower(text::Trim(Member(*body, wire::kEmail)));
    Reply(res, Json{{wire::kSuccess, true}, {wire::kEmail, email}});
  });
}

}  // namespace
}  // namespace quelo::devserver

int main(int argc, char** argv) {
  std::string directory = "devserver-data";
  int port = 8787;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << quelo::devserver::kUsage;
      return 0;
    }
    if (arg == "--dir" && i + 1 < argc) {
      directory = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "quelo-devserver: unknown option " << arg << "\n\n" << quelo::devserver::kUsage;
      return 2;
    }
  }
  const quelo::StopSignals stop_signals;

  quelo::devserver::Accounts accounts(directory);
  httplib::Server server;
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // lets a second dev server share the port (and split the requests).
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  quelo::devserver::Install(server, accounts);
  quelo::devserver::SyncServerStore sync_store(
      quelo::files::Join(directory, quelo::devserver::SyncServerStore::DatabaseFileName));
  quelo::devserver::InstallSyncEndpoint(server, sync_store, [&accounts](const std::string& token) {
    std::lock_guard lock(accounts.mu());
    const auto* session = accounts.LiveSession(token);
    return session != nullptr ? std::optional<std::string>(session->first) : std::nullopt;
  });
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "quelo-devserver: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  std::cout << "quelo-devserver listening on http://127.0.0.1:" << port << std::endl;
  stop_signals.Wait();
  server.stop();
  serving.join();
  return 0;
}
