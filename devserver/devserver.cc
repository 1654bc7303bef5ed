// quelo-devserver: a small account and sync server for trying Quelo
// locally. It speaks the account server's wire form
// (accounts/account_wire.h) and the sync endpoint's (sync_endpoint.h),
// keeps its accounts and synchronised records in files under its own
// directory, and prints verification codes on its console instead of
// mailing them. Not for production: one process, 127.0.0.1 only.
//
// Requests are read by the program's own loopback server (http/), so a
// slow or stuck client holds no thread and contradicting headers are
// refused; account requests carry at most 64 KiB, sync requests the sync
// limit. Damaged account or session files stop it at start with a message
// naming the file, instead of being replaced.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/account_service.h"
#include "accounts/account_texts.h"
#include "accounts/account_wire.h"
#include "devserver/login_limits.h"
#include "devserver/sync_endpoint.h"
#include "http/loopback_server.h"
#include "http/request_parser.h"
#include "sync/sync_wire_names.h"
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
// The most an accounts or sessions file may hold (a real one holds a few
// hundred bytes an account).
constexpr std::size_t kMaxDataFileBytes = std::size_t{256} << 20;
// The largest body of an account request.
constexpr std::size_t kMaxAccountBodyBytes = 64 * 1024;
// The longest login (a user name or an e-mail address) looked up.
constexpr std::size_t kMaxLoginLength = 254;
// The server listens on 127.0.0.1 only, so every client has this address:
// the per-address counts of the login limits are one count for all.
constexpr std::string_view kClientAddress = "127.0.0.1";

constexpr std::string_view kWrongCode = "Wrong or expired code.";
constexpr std::string_view kSessionExpired = "Session expired.";

struct User {
  std::string id;
  std::string user_name;
  std::string email;
  std::string salt;
  std::string hash;
};

// A data file that cannot be read as what it should hold.
class DamagedFile : public std::runtime_error {
 public:
  DamagedFile(const std::string& path, std::string_view what)
      : std::runtime_error(fmt::format("{} is damaged ({}); repair it or move it aside.", path, what)) {}
};

std::string HashPassword(const std::string& password, const std::string& salt) {
  return crypto::HexLower(
      crypto::Pbkdf2HmacSha256(password, std::vector<uint8_t>(salt.begin(), salt.end()), kHashIterations, 32));
}

// The object's string member; throws DamagedFile when it is missing or of
// another type.
std::string RequiredText(const Json& object, const char* name, const std::string& path) {
  auto value = json::StringMember(object, name);
  if (!value) throw DamagedFile(path, fmt::format("\"{}\" is missing or not a text", name));
  return std::move(*value);
}

// The list member of a data file's top object; none when the file is
// absent. What is not a regular file is refused unopened (a FIFO would
// hold the start for good), and nothing larger than kMaxDataFileBytes is
// read.
std::optional<Json> ReadList(const std::string& path, const char* member) {
  files::ReadOutcome text = files::ReadRegular(path, kMaxDataFileBytes);
  if (text.failure == files::ReadFailure::kMissing) return std::nullopt;
  if (!text.bytes) throw std::runtime_error(fmt::format("{} {}; repair it or move it aside.", path, text.Why()));
  Json doc = json::ParseOrDiscarded(*text.bytes);
  if (doc.is_discarded()) throw DamagedFile(path, "not JSON");
  if (!doc.is_object() || !doc.contains(member) || !doc[member].is_array()) {
    throw DamagedFile(path, fmt::format("no \"{}\" list", member));
  }
  for (const Json& entry : doc[member]) {
    if (!entry.is_object()) throw DamagedFile(path, fmt::format("an entry of \"{}\" is not an object", member));
  }
  return std::move(doc[member]);
}

class Accounts {
 public:
  // Throws DamagedFile when a data file cannot be read.
  explicit Accounts(std::string directory, const Clock* clock = &Clock::System())
      : limits(clock),
        path_(files::Join(directory, kAccountsFile)),
        sessions_path_(files::Join(directory, kSessionsFile)),
        clock_(clock) {
    files::EnsureDirectory(directory);
    if (const auto users = ReadList(path_, "users")) {
      for (const Json& u : *users) {
        User user{RequiredText(u, "id", path_), RequiredText(u, "userName", path_), RequiredText(u, "email", path_),
                  RequiredText(u, "salt", path_), RequiredText(u, "hash", path_)};
        users_[user.id] = std::move(user);
      }
    }
    LoadSessions();
  }

  // Tries of codes and passwords, code requests (thread-safe on its own).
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
    const auto list = ReadList(sessions_path_, "sessions");
    if (!list) return;
    const UtcTime now = Now();
    for (const Json& s : *list) {
      const std::string hash = RequiredText(s, "tokenHash", sessions_path_);
      const std::string user = RequiredText(s, "userId", sessions_path_);
      const auto expires = UtcTime::Parse(RequiredText(s, "expiresAt", sessions_path_));
      if (!expires) throw DamagedFile(sessions_path_, "\"expiresAt\" is not a time");
      if (*expires < now) continue;
      sessions[hash] = {user, *expires};
    }
  }

  std::mutex mu_;
  std::string path_;
  std::string sessions_path_;
  const Clock* clock_;
  std::map<std::string, User> users_;
};

Json Failure(std::string_view message) { return Json{{wire::kSuccess, false}, {wire::kMessage, message}}; }

http::Response Reply(const Json& body, int status = 200) {
  http::Response response;
  response.StatusCode = status;
  response.Body = json::Compact(body);
  return response;
}

http::Response Refuse(std::string_view message, int status) { return Reply(Failure(message), status); }

// 429 with the wait in Retry-After (whole seconds).
http::Response TooManyTries(std::string_view message, std::chrono::seconds wait) {
  http::Response response = Refuse(message, 429);
  response.Headers.emplace_back("Retry-After", std::to_string(wait.count()));
  return response;
}

std::string Member(const Json& body, std::string_view name) { return json::StringMember(body, name).value_or(""); }

// The lower-cased, trimmed e-mail member; none when no mail address can
// look like it (the registration rule: 6 to 254 characters, one '@', a
// domain with a dot).
std::optional<std::string> EmailOf(const Json& body) {
  std::string email = text::ToLower(text::Trim(Member(body, wire::kEmail)));
  if (!AccountService::IsValidEmail(email)) return std::nullopt;
  return email;
}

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
std::optional<std::string> BearerToken(const http::Request& req) {
  const std::string header = req.GetHeader("Authorization").value_or("");
  if (!text::StartsWith(header, wire::kAuthScheme)) return std::nullopt;
  return header.substr(wire::kAuthScheme.size());
}

// The live session of a Bearer request whose user still exists, or none.
// Caller holds accounts.mu().
const Accounts::Session* AuthorizedSession(Accounts& accounts, const http::Request& req) {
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
    return accounts.limits.CodeUsedUp(email) ? texts::kTooManyAttempts : kWrongCode;
  }
  if (it->second.second >= accounts.Now() && crypto::ConstantTimeEquals(it->second.first, text::Trim(code))) {
    return std::nullopt;
  }
  if (accounts.limits.CodeFailed(email)) {
    accounts.codes.erase(email);
    return texts::kTooManyAttempts;
  }
  return kWrongCode;
}

// The routes of the account wire form and the sync endpoint.
// Thread-safe: the account state is guarded by accounts.mu(), the sync
// store by its own lock.
class Routes {
 public:
  Routes(Accounts& accounts, SyncServerStore& sync) : accounts_(accounts), sync_(sync) {}

  // The loopback server's head check: account requests are small and
  // carry their length; a larger or unannounced body is refused before
  // it is read. A sync body is read only for a live session: one without
  // is refused from its headers.
  http::BodyPlan Plan(const http::Request& req) {
    http::BodyPlan plan;
    if (req.Path == sync_wire::kSyncPath) {
      if (!SyncAccount(req)) plan.answer = Refuse(kSessionExpired, 401);
      return plan;
    }
    if (req.GetHeader("Transfer-Encoding")) {
      plan.answer = Refuse("An account request must state its length.", 411);
    } else if (const auto length = req.GetHeader("Content-Length")) {
      const auto bytes = http::ParseContentLength(text::Trim(*length));
      if (bytes && *bytes > kMaxAccountBodyBytes) plan.answer = Refuse("The request body is too large.", 413);
    }
    return plan;
  }

  http::Response Handle(const http::Request& req) {
    const bool get = req.Method == "GET";
    const bool post = req.Method == "POST";
    if (get && req.Path == "/api/info") return Reply(Json{{"app", "quelo-devserver"}, {"version", 1}});
    if (get && req.Path == "/api/health") return Reply(Json{{"ok", true}});
    if (get && req.Path == wire::kSessionPath) return SessionCheck(req);
    if (post && req.Path == sync_wire::kSyncPath) return Sync(req);
    if (post && req.Path == wire::kSignOutPath) return SignOut(req);
    if (!post) return Refuse("Not found.", 404);
    // Too deep a nesting is refused before any recursive step.
    const Json body = json::ParseOrDiscarded(req.Body);
    if (!body.is_object()) return Refuse("The request body is not a JSON object.", 400);
    if (req.Path == wire::kRequestCodePath) return RequestCode(body);
    if (req.Path == wire::kVerifyCodePath) return VerifyCode(body);
    if (req.Path == wire::kRegisterPath) return Register(body);
    if (req.Path == wire::kSignInPath) return SignIn(body);
    if (req.Path == wire::kConfirmedRequestPath) return DeleteAccount(req, body);
    if (req.Path == "/api/auth/forgot-password") {
      const auto email = EmailOf(body);
      if (!email) return Refuse(texts::kInvalidEmail, 400);
      return Reply(Json{{wire::kSuccess, true}, {wire::kEmail, *email}});
    }
    return Refuse("Not found.", 404);
  }

 private:
  http::Response RequestCode(const Json& body) {
    const auto email = EmailOf(body);
    if (!email) return Refuse(texts::kInvalidEmail, 400);
    const std::vector<uint8_t> bytes = crypto::RandomBytes(4);
    uint32_t random = 0;
    std::memcpy(&random, bytes.data(), sizeof random);
    char code[8];
    std::snprintf(code, sizeof code, "%06u", random % 1000000u);
    {
      std::lock_guard lock(accounts_.mu());
      // Each code brings fresh guesses: asking is limited like guessing.
      if (const auto wait = accounts_.limits.CodeRequestWait(*email, std::string(kClientAddress))) {
        return TooManyTries(fmt::format("Too many codes were asked for. Try again in {} s.", wait->count()), *wait);
      }
      accounts_.codes[*email] = {code, accounts_.Now() + std::chrono::seconds(kCodeLifetimeSeconds)};
      accounts_.limits.CodeIssued(*email);
      accounts_.limits.CodeRequested(*email, std::string(kClientAddress));
    }
    std::cout << "Verification code for " << text::SanitizeForDisplay(*email) << ": " << code << std::endl;
    return Reply(Json{{wire::kSuccess, true}, {wire::kMessage, "A code was sent."}});
  }

  http::Response VerifyCode(const Json& body) {
    const auto email = EmailOf(body);
    if (!email) return Refuse(texts::kInvalidEmail, 400);
    std::lock_guard lock(accounts_.mu());
    if (const auto refusal = CodeRefusal(accounts_, *email, Member(body, wire::kCode))) {
      return Reply(Failure(*refusal));
    }
    return Reply(Json{{wire::kSuccess, true}, {wire::kMessage, "The code is valid."}});
  }

  http::Response Register(const Json& body) {
    const std::string email = text::ToLower(text::Trim(Member(body, wire::kEmail)));
    const std::string user_name = text::Trim(Member(body, wire::kUserName));
    const std::string password = Member(body, wire::kPassword);
    if (email.empty() || user_name.empty() || password.empty()) {
      return Refuse("E-mail, user name and password are required.", 400);
    }
    // The same rules as a local registration.
    if (!AccountService::IsValidEmail(email)) return Refuse(texts::kInvalidEmail, 400);
    if (!AccountService::IsValidUserName(user_name)) return Refuse(texts::kInvalidUserName, 400);
    if (const auto refusal = AccountService::CheckPassword(password)) return Refuse(*refusal, 400);
    std::lock_guard lock(accounts_.mu());
    if (const auto refusal = CodeRefusal(accounts_, email, Member(body, wire::kCode))) {
      return Reply(Failure(*refusal));
    }
    if (accounts_.Find(email) != nullptr || accounts_.Find(user_name) != nullptr) {
      return Refuse("This e-mail address or user name is taken.", 409);
    }
    accounts_.codes.erase(email);
    const User& user = accounts_.Add(email, user_name, password);
    std::cout << "Registered " << text::SanitizeForDisplay(user_name) << std::endl;
    return Reply(SessionReply(accounts_, user));
  }

  http::Response SignIn(const Json& body) {
    const std::string login = Member(body, wire::kLogin);
    if (text::IsBlank(login)) return Refuse(texts::kLoginMissing, 400);
    if (text::Utf16Length(text::Trim(login)) > kMaxLoginLength) return Refuse("The login is too long.", 400);
    std::lock_guard lock(accounts_.mu());
    const User* user = accounts_.Find(login);
    // Counted per account (per login text when there is none) and address.
    const std::string account = user != nullptr ? user->id : text::ToLower(text::Trim(login));
    if (const auto wait = accounts_.limits.SignInWait(account, std::string(kClientAddress))) {
      return TooManyTries(fmt::format("Too many wrong passwords. Try again in {} s.", wait->count()), *wait);
    }
    if (user == nullptr ||
        !crypto::ConstantTimeEquals(HashPassword(Member(body, wire::kPassword), user->salt), user->hash)) {
      accounts_.limits.SignInFailed(account, std::string(kClientAddress));
      return Refuse("Wrong login or password.", 401);
    }
    accounts_.limits.SignInSucceeded(account);
    return Reply(SessionReply(accounts_, *user));
  }

  http::Response SessionCheck(const http::Request& req) {
    std::lock_guard lock(accounts_.mu());
    const Accounts::Session* session = AuthorizedSession(accounts_, req);
    if (session == nullptr) return Refuse(kSessionExpired, 401);
    return Reply(Json{{wire::kSuccess, true}, {wire::kExpiresAt, session->second.ToText()}});
  }

  http::Response SignOut(const http::Request& req) {
    const auto token = BearerToken(req);
    std::lock_guard lock(accounts_.mu());
    if (token && accounts_.sessions.erase(crypto::Sha256Hex(*token)) > 0) accounts_.SaveSessions();
    return Reply(Json{{wire::kSuccess, true}});
  }

  http::Response DeleteAccount(const http::Request& req, const Json& body) {
    std::lock_guard lock(accounts_.mu());
    const Accounts::Session* session = AuthorizedSession(accounts_, req);
    if (session == nullptr) return Refuse(kSessionExpired, 401);
    if (Member(body, wire::kConfirmation) != "DELETE") return Reply(Failure("Type DELETE to confirm."));
    const std::string id = session->first;
    std::erase_if(accounts_.sessions, [&id](const auto& entry) { return entry.second.first == id; });
    accounts_.SaveSessions();
    accounts_.Remove(id);
    return Reply(Json{{wire::kSuccess, true}});
  }

  // Sync answers go out uncompressed: they are mostly Base64 of compressed
  // images.
  // The account of a sync request's live session, or none.
  std::optional<std::string> SyncAccount(const http::Request& req) {
    const auto token = BearerToken(req);
    if (!token) return std::nullopt;
    std::lock_guard lock(accounts_.mu());
    const auto* session = accounts_.LiveSession(*token);
    if (session == nullptr) return std::nullopt;
    return session->first;
  }

  http::Response Sync(const http::Request& req) {
    const std::optional<std::string> account = SyncAccount(req);
    if (!account) return Refuse(kSessionExpired, 401);
    auto [status, answer] = sync_.Handle(*account, req.Body);
    http::Response response;
    response.StatusCode = status;
    response.ContentType = std::string(sync_wire::kJsonMediaType);
    response.Body = std::move(answer);
    return response;
  }

  Accounts& accounts_;
  SyncServerStore& sync_;
};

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
  if (port < 0 || port > 65535) {
    std::cerr << "quelo-devserver: the port must be 0 to 65535.\n";
    return 2;
  }
  const quelo::StopSignals stop_signals;

  std::optional<quelo::devserver::Accounts> accounts;
  std::optional<quelo::devserver::SyncServerStore> sync_store;
  try {
    accounts.emplace(directory);
    // SQLite would wait for good on a FIFO in the database's place.
    const std::string database = quelo::files::Join(directory, quelo::devserver::SyncServerStore::DatabaseFileName);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      struct stat st;
      if (::stat((database + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::runtime_error(database + suffix + " is not a regular file; move it aside.");
      }
    }
    sync_store.emplace(quelo::files::Join(directory, quelo::devserver::SyncServerStore::DatabaseFileName));
  } catch (const std::exception& failure) {
    std::cerr << "quelo-devserver: " << failure.what() << "\n";
    return 1;
  }
  quelo::devserver::Routes routes(*accounts, *sync_store);
  quelo::http::LoopbackServerOptions options;
  options.io_threads = 2;
  options.max_handlers = 16;
  options.limits.max_body_bytes = quelo::devserver::SyncServerStore::MaxRequestBytes;
  options.head_check = [&routes](const quelo::http::Request& request) { return routes.Plan(request); };
  quelo::http::LoopbackServer server(
      [&routes](const quelo::http::Request& request, const quelo::CancellationToken&) {
        return routes.Handle(request);
      },
      port, options);
  try {
    server.Start();
  } catch (const std::exception& failure) {
    std::cerr << "quelo-devserver: cannot listen on 127.0.0.1:" << port << ": " << failure.what() << "\n";
    return 1;
  }
  // The loopback server moves to another port when the one asked for is
  // taken; the dev server must be where it was asked to be.
  if (port != 0 && server.Port() != port) {
    server.Stop();
    std::cerr << "quelo-devserver: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << "quelo-devserver listening on http://127.0.0.1:" << server.Port() << std::endl;
  stop_signals.Wait();
  server.Stop();
  return 0;
}
