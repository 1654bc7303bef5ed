/*
 * Runs two small HTTP servers inside the test process and keeps what they receive for the test to
 * inspect. Most account routes first pass through Misbehave, which records the request and either
 * answers according to the current mode or lets the handler work on the users, code and expiry set
 * by the test. Handlers run on server threads while the test thread changes settings, so shared
 * state sits behind a mutex or in atomics. Waits on a gate happen outside that mutex, and both
 * destructors open their gate before stopping the server.
 */
#pragma once
// Fakes of the account server and of the mail-sending service on
// 127.0.0.1, speaking the wire forms of accounts/account_wire.h and of the
// mail service (JSON POST with from, to, subject, text). Each can be told
// to misbehave: 401, 409, 500, a body that is not JSON, success:false with
// 200, a reply without user id, a reply of the test's own (kReply), or no
// answer at all until released.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_wire.h"
#include "tests/support/fake_http_server.h"

namespace quelo::testing {

// Holds handlers that must not answer until released (or the fake stops).
class Gate {
 public:
  // Announces the caller before blocking, so WaitForWaiter can tell that a handler has arrived.
  // Nothing closes the gate again: after Open, later calls pass straight through.
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // The count is never lowered, so this returns at once if any handler has ever reached the gate,
  // even one already released.
  void WaitForWaiter() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // Both kinds of waiter share one condition variable with different predicates, so all are
    // woken and each rechecks its own.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class FakeAccountServer {
 public:
  // A mode stays in force until the next SetMode or SetReply and covers the routes that call
  // Misbehave; the sync and passthrough routes ignore it.
  enum class Mode { kNormal, k401, k409, k500, kNotJson, kRefused, kNoUserId, kReply, kHang };

  struct Seen {
    std::string path;
    std::string authorization;
    std::string body;
  };

  // Tokens are token_prefix followed by a count.
  explicit FakeAccountServer(std::string token_prefix = "token-") : token_prefix_(std::move(token_prefix)) {
    namespace wire = account_wire;
    auto& s = server_.server();
    s.Post(std::string(wire::kSignInPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      // Waits before taking mu_; holding the lock here would block Requests and every other
      // handler until the gate opens.
      if (hold_sessions_.load()) gate_.Wait();
      const auto body = nlohmann::json::parse(req.body);
      const std::string login = body.value(wire::kLogin, "");
      std::lock_guard lock(mu_);
      auto it = passwords_.find(login);
      if (it == passwords_.end() || it->second != body.value(wire::kPassword, "")) {
        res.status = 401;
        res.set_content(R"({"success":false,"message":"Wrong login or password."})", "application/json");
        return;
      }
      res.set_content(SessionReply(login).dump(), "application/json");
    });
    s.Post(std::string(wire::kRegisterPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      if (hold_sessions_.load()) gate_.Wait();
      const auto body = nlohmann::json::parse(req.body);
      std::lock_guard lock(mu_);
      // A wrong code is refused with status 200 and success false, unlike the 401 of a failed
      // sign-in.
      if (body.value(wire::kCode, "") != code_) {
        res.set_content(R"({"success":false,"message":"Wrong code."})", "application/json");
        return;
      }
      const std::string name = body.value(wire::kUserName, "");
      // Replaces the entry of an existing name, and lets the new user sign in through the sign-in
      // route afterwards.
      passwords_[name] = body.value(wire::kPassword, "");
      emails_[name] = body.value(wire::kEmail, "");
      res.set_content(SessionReply(name).dump(), "application/json");
    });
    s.Post(std::string(wire::kRequestCodePath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      res.set_content(R"({"success":true})", "application/json");
    });
    s.Post(std::string(wire::kVerifyCodePath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      const auto body = nlohmann::json::parse(req.body);
      std::lock_guard lock(mu_);
      const bool ok = body.value(wire::kCode, "") == code_;
      res.set_content(ok ? R"({"success":true})" : R"({"success":false,"message":"Wrong code."})",
                      "application/json");
    });
    s.Post(std::string(wire::kConfirmedRequestPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      const auto body = nlohmann::json::parse(req.body);
      // The match is exact, so "delete" is refused. A confirmed request changes no stored user.
      const bool ok = body.value(wire::kConfirmation, "") == "DELETE";
      res.set_content(ok ? R"({"success":true})" : R"({"success":false,"message":"Type DELETE to confirm."})",
                      "application/json");
    });
    s.Post(std::string(wire::kSignOutPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;  // records the request
      res.set_content("{}", "application/json");
    });
    s.Get(std::string(wire::kSessionPath), [this](const httplib::Request& req, httplib::Response& res) {
      if (Misbehave(req, res)) return;
      // Only the presence of the header is checked; its value is not compared with the tokens
      // handed out.
      if (!req.has_header("Authorization")) {  // as the account server refuses it
        res.status = 401;
        res.set_content(R"({"success":false,"message":"Sign in first."})", "application/json");
        return;
      }
      std::lock_guard lock(mu_);
      nlohmann::json reply = {{wire::kSuccess, true}, {wire::kExpiresAt, expires_at_}};
      res.set_content(reply.dump(), "application/json");
    });
    // The sync path: recorded and refused (503); held first while a hold
    // is set (HoldSync), until the gate opens.
    s.Post("/api/sync", [this](const httplib::Request& req, httplib::Response& res) {
      // Recorded before the wait, so a test can look at a sync request while it is still held.
      Record(req);
      if (hold_sync_.load()) gate_.Wait();
      res.status = 503;
      res.set_content(R"({"success":false,"message":"Sync is down."})", "application/json");
    });
    // The passthrough's paths: recorded, answered with an empty object.
    s.Get("/api/server/.*", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_content("{}", "application/json");
    });
    server_.Start();
  }
  ~FakeAccountServer() {
    // Handlers parked at the gate must be let go first, since they could never finish while it
    // stays closed.
    gate_.Open();
    server_.Stop();
  }

  std::string BaseUrl() const { return server_.BaseUrl(); }
  void SetMode(Mode mode) { mode_.store(mode); }
  // Every call answers 200 with this body (Mode::kReply).
  void SetReply(std::string body) {
    {
      // The body is stored before the mode changes, so a handler that sees kReply finds the new
      // text.
      std::lock_guard lock(mu_);
      reply_ = std::move(body);
    }
    SetMode(Mode::kReply);
  }
  // Overwrites an existing login. With an empty email, session replies leave the email member out.
  void AddUser(const std::string& login, const std::string& password, const std::string& email = "") {
    std::lock_guard lock(mu_);
    passwords_[login] = password;
    emails_[login] = email;
  }
  void SetCode(const std::string& code) {
    std::lock_guard lock(mu_);
    code_ = code;
  }
  void SetExpiresAt(const std::string& text) {
    std::lock_guard lock(mu_);
    expires_at_ = text;
  }
  // Hands out a copy taken under the lock, so the test can walk it while handlers keep appending.
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> RequestsTo(std::string_view path) const {
    std::vector<Seen> out;
    for (auto& seen : Requests()) if (seen.path == path) out.push_back(seen);
    return out;
  }
  // One gate serves kHang, HoldSync and HoldSessions: opening it releases them all, for good.
  Gate& gate() { return gate_; }
  // Sync requests wait for the gate from now on.
  void HoldSync() { hold_sync_.store(true); }
  // Sign-in and registration answer only once the gate opens, from now on.
  void HoldSessions() { hold_sessions_.store(true); }

 private:
  // The caller must hold mu_, which is not taken here because it is not recursive. The user id
  // depends only on the login, while the token is new each time: with the default prefix, a first
  // sign-in as "ann" gives "srv-ann" and "token-1", a second "srv-ann" and "token-2".
  nlohmann::json SessionReply(const std::string& login) {
    namespace wire = account_wire;
    const std::string token = token_prefix_ + std::to_string(++issued_);
    nlohmann::json reply = {{wire::kSuccess, true},        {wire::kUserId, "srv-" + login},
                            {wire::kUserName, login},      {wire::kToken, token},
                            {wire::kExpiresAt, expires_at_}};
    if (!emails_[login].empty()) reply[wire::kEmail] = emails_[login];
    return reply;
  }

  void Record(const httplib::Request& req) {
    // Takes mu_ itself, so handlers call this before locking.
    std::lock_guard lock(mu_);
    seen_.push_back({req.path, req.get_header_value("Authorization"), req.body});
  }

  // Answers in the misbehaving modes; false in the normal mode.
  bool Misbehave(const httplib::Request& req, httplib::Response& res) {
    // Recording comes first so that requests show up in every mode, including a hang. A true
    // result means the response is already filled in and the handler must return.
    Record(req);
    switch (mode_.load()) {
      case Mode::kNormal:
        return false;
      case Mode::k401:
        res.status = 401;
        res.set_content(R"({"success":false,"message":"Session expired."})", "application/json");
        return true;
      case Mode::k409:
        res.status = 409;
        res.set_content(R"({"success":false,"message":"This e-mail address is taken.\u0007"})", "application/json");
        return true;
      case Mode::k500:
        res.status = 500;
        // The body claims success against the status, which shows whether a client heeds the
        // status.
        res.set_content(R"({"success":true,"message":"Server trouble."})", "application/json");
        return true;
      case Mode::kNotJson:
        res.set_content("<html>Bad gateway</html>", "text/html");
        return true;
      case Mode::kRefused:
        res.set_content(R"({"success":false,"message":"Account locked."})", "application/json");
        return true;
      case Mode::kNoUserId:
        res.set_content(R"({"success":true,"userName":"ghost","token":"token-x"})", "application/json");
        return true;
      case Mode::kReply: {
        std::lock_guard lock(mu_);
        res.set_content(reply_, "application/json");
        return true;
      }
      case Mode::kHang:
        // Once released, the request gets a 503 without a body, not the route's normal answer.
        gate_.Wait();
        res.status = 503;
        return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> passwords_;
  std::map<std::string, std::string> emails_;
  std::string code_ = "123456";
  std::string expires_at_ = "2999-01-01T00:00:00Z";
  const std::string token_prefix_;
  int issued_ = 0;
  std::string reply_;
  std::vector<Seen> seen_;
  std::atomic<Mode> mode_{Mode::kNormal};
  std::atomic<bool> hold_sync_{false};
  std::atomic<bool> hold_sessions_{false};
  Gate gate_;
  FakeHttpServer server_;  // last: stopped before the members above go
};

// The mail-sending service: records every message; answers with the set
// status and body.
class FakeMailService {
 public:
  struct Mail {
    std::string authorization;
    nlohmann::json body;
  };

  FakeMailService() {
    server_.server().Post("/emails", [this](const httplib::Request& req, httplib::Response& res) {
      bool hang = false;
      {
        // The flag is copied so that the lock is free during the wait, keeping Answer and Mails
        // usable.
        std::lock_guard lock(mu_);
        hang = hang_;
      }
      if (hang) gate_.Wait();
      std::lock_guard lock(mu_);
      // Reached only after any wait, so a held message is not yet in Mails. Parsing without
      // exceptions stores an unreadable body as a discarded value.
      mails_.push_back({req.get_header_value("Authorization"), nlohmann::json::parse(req.body, nullptr, false)});
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    server_.Start();
  }
  ~FakeMailService() {
    gate_.Open();
    server_.Stop();
  }

  std::string Endpoint() const { return server_.BaseUrl() + "/emails"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  // Only the destructor opens this gate, so messages sent from now on stay unanswered until the
  // fake goes away.
  void Hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
  }
  std::vector<Mail> Mails() const {
    std::lock_guard lock(mu_);
    return mails_;
  }
  // The six-digit code of the last mail.
  std::string LastCode() const {
    // Takes six characters from the first digit on, so the code must be the first number in the
    // text: "Your code is 482913." gives "482913". Without mail or digits the result is empty.
    const auto mails = Mails();
    if (mails.empty()) return {};
    const std::string text = mails.back().body.value("text", "");
    const auto at = text.find_first_of("0123456789");
    return at == std::string::npos ? std::string() : text.substr(at, 6);
  }

 private:
  mutable std::mutex mu_;
  int status_ = 200;
  std::string reply_ = R"({"id":"mail-1"})";
  bool hang_ = false;
  std::vector<Mail> mails_;
  Gate gate_;
  // Declared after the members its handlers use, so it is destroyed before them.
  FakeHttpServer server_;
};

}  // namespace quelo::testing
