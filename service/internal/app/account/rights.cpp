// The rules of the account-bound actions and of repair undo, over the caller's identity.
#include "service/internal/app/account/rights.hpp"

#include <algorithm>
#include <array>

namespace app {
namespace {

// Each rule answers with an empty optional to let the caller through, or with a Refusal that pairs
// the user's message with a log line. The owner rules compare the caller's SID with the stored
// owner, while FixBook compares it with the SID recorded by Remember and then asks UndoLevel and
// PeerHas about the action. FixBook takes no lock of its own, so concurrent use of one book has to
// be serialised outside it.
constexpr std::string_view kOtherUser =
    "В Orvanta VPN вошли под другим пользователем Windows — это доступно только ему или администратору.";
constexpr std::string_view kNoOwner =
    "Чтобы это работало, войдите в приложение заново: «Войти заново» — через личный кабинет на сайте или бота. VPN не "
    "отключится.";
constexpr std::string_view kNeedsAdmin =
    "Для этого нужны права администратора: запустите диагностику Orvanta VPN от имени администратора.";

// The repairs that only an elevated caller may apply or undo.
constexpr std::array<std::string_view, 5> kElevatedActions = {"wfp.foreign.remove", "winsock.reset", "tcpip.reset",
                                                              "adapters.ghost.remove", "vpn.service.stop"};

// Once this is false the caller is known to be non-null, so the rules call it first and
// dereference the caller only afterwards.
bool privileged(const peer::Info* caller) { return !caller || caller->IsElevated(); }

Refusal refuse(std::string code, std::string_view message, std::string logLine) {
  return Refusal{{std::move(code), std::string(message), {}, {}}, std::move(logLine)};
}

}  // namespace

// Levels outside 0 to 2 fall to the nearest end: -1 asks for the manage right, 7 for elevation.
bool PeerHas(const peer::Info* caller, int level) {
  if (!caller) return true;
  if (level <= 0) return caller->CanManage();
  if (level == 1) return caller->IsAdmin();
  return caller->IsElevated();
}

std::string OwnerOf(const peer::Info* caller) {
  if (!caller || !caller->Known) return {};
  const std::string& sid = caller->User;
  // The search starts at index 4 because the S of the prefix is not in the allowed set; the
  // minimum of 5 demands at least one character after the prefix.
  bool shape = sid.size() >= 5 && sid.size() <= 184 && sid.starts_with("S-1-") &&
               sid.find_first_not_of("0123456789-", 4) == std::string::npos;
  return shape ? sid : std::string();
}

std::optional<Refusal> OwnerOnly(const peer::Info* caller, std::string_view owner) {
  if (privileged(caller) || owner.empty()) return std::nullopt;
  if (!caller->User.empty() && caller->User == owner) return std::nullopt;
  return refuse("not_admin", kOtherUser,
                "кабинет или поддержка — не тому пользователю Windows, который вошёл, отклонено");
}

std::optional<Refusal> OwnerStrict(const peer::Info* caller, std::string_view owner) {
  if (privileged(caller)) return std::nullopt;
  // Unlike OwnerOnly, an empty owner refuses here, with a code and message of its own that tell
  // the user to log in again.
  if (owner.empty()) return refuse("no_token", kNoOwner, "привязка почты: неизвестно, кто вошёл в аккаунт, отклонено");
  if (!caller->User.empty() && caller->User == owner) return std::nullopt;
  return refuse("not_admin", kOtherUser, "привязка почты — не тому пользователю Windows, который вошёл, отклонено");
}

int UndoLevel(std::string_view action) {
  if (std::find(kElevatedActions.begin(), kElevatedActions.end(), action) != kElevatedActions.end()) return 2;
  if (action == "proxy.clear" || action == "time.sync") return 0;
  // An action listed nowhere above, such as dns.flush, needs an administrator.
  return 1;
}

void FixBook::Remember(const std::vector<ipc::FixResult>& results, const peer::Info* caller) {
  // A repair run inside the service is stored with an empty user, which MayUndo matches to nobody,
  // so only privileged callers can undo it.
  std::string user = caller ? caller->User : std::string();
  for (const auto& r : results) {
    if (r.fixId.empty() || !r.ok) continue;
    // Keeps each id in the queue once, in step with the map. A repeated id takes the new user and
    // action but keeps its old place, so it is dropped no later than before.
    if (!owners_.contains(r.fixId)) order_.push_back(r.fixId);
    owners_[r.fixId] = Owner{user, r.action};
  }
  while (order_.size() > kKept) {
    owners_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<Refusal> FixBook::MayUndo(const peer::Info* caller, std::string_view fixId) const {
  if (privileged(caller)) return std::nullopt;
  auto it = owners_.find(fixId);
  // The empty check matters: a caller without a SID would otherwise equal a record without one.
  // Unknown, dropped and foreign ids all get the same refusal.
  if (it != owners_.end() && !it->second.user.empty() && it->second.user == caller->User &&
      PeerHas(caller, UndoLevel(it->second.action))) {
    return std::nullopt;
  }
  return refuse("not_admin", kNeedsAdmin, "отмена чужой или старой починки отклонена");
}

}  // namespace app
