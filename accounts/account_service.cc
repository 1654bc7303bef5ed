#include "accounts/account_service.h"

#include <mutex>

namespace quelo {
namespace {

struct SessionHolder {
  std::mutex mu;
  AccountService::Session session;
};

SessionHolder& Holder() {
  static SessionHolder holder;
  return holder;
}

}  // namespace

const std::string AccountService::DefaultAccountId = "local-default";

std::optional<std::string> AccountService::CurrentUserId() { return CurrentSession().user_id; }

std::optional<std::string> AccountService::Token() { return CurrentSession().token; }

AccountService::Session AccountService::CurrentSession() {
  std::lock_guard lock(Holder().mu);
  return Holder().session;
}

void AccountService::SetSession(Session session) {
  std::lock_guard lock(Holder().mu);
  Holder().session = std::move(session);
}

}  // namespace quelo
