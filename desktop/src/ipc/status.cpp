// Status handling, step by step.
#include "desktop/src/ipc/status.hpp"

#include <atomic>
#include <charconv>

#include "base/text/unicode.hpp"
#include "desktop/src/shell/complain.hpp"

namespace svclink {

namespace {

constexpr std::string_view kDefaultProxy = "127.0.0.1:10809";

// One decimal number in [0, max]; the text in its plain form.
std::optional<uint32_t> decimal(std::string_view s, uint32_t max) {
  // Ten digits at most keep the number far from overflowing 64 bits. Leading zeros are accepted
  // and vanish in the result.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A loopback IPv4 socket address 127.b.c.d:port with a port above 0, in its plain form.
std::optional<std::string> loopbackProxy(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = decimal(s.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // The last part takes all that remains, so a fifth part leaves a dot in it and decimal refuses
    // it.
    size_t dot = i < 3 ? host.find('.') : host.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto octet = decimal(host.substr(0, dot), 255);
    if (!octet || (i == 0 && *octet != 127)) return std::nullopt;
    out += std::to_string(*octet) + (i < 3 ? "." : "");
    host = i < 3 ? host.substr(dot + 1) : std::string_view();
  }
  return out + ":" + std::to_string(*port);
}

}  // namespace

std::optional<sysproxy::Wish> ProxyWishFor(const tray::StatusLite& s, bool* oddAddress) {
  if (s.mode != "proxy") return sysproxy::Wish::Restore();
  if (s.portal && s.portal->state == "open") return sysproxy::Wish::Restore();
  // While the connection is in transition the system proxy stays as it is. An open portal is
  // tested first and restores the proxy even then.
  if (s.state == "connecting" || s.state == "reconnecting") return std::nullopt;
  if (s.state != "connected") return sysproxy::Wish::Restore();
  std::string_view address = text::TrimSpace(s.httpProxy);
  if (address.empty()) return sysproxy::Wish::Set(std::string(kDefaultProxy));
  if (auto plain = loopbackProxy(address)) return sysproxy::Wish::Set(*plain);
  // The default stands in for an empty address only; an unusable one gives the proxy back and is
  // flagged to the caller.
  if (oddAddress != nullptr) *oddAddress = true;
  return sysproxy::Wish::Restore();
}

void ApplyStatus(AppCore& core, const json::Value& value) {
  tray::StatusLite next = tray::ReadStatus(value);
  std::optional<tray::StatusLite> previous;
  {
    std::lock_guard lock(core.mu);
    // The old status is kept for the comparisons below. The effects run after the lock is
    // released.
    previous = core.link.status;
    core.link.status = next;
  }
  const Effects& fx = core.effects;
  if (fx.updateTray) fx.updateTray(next);

  bool odd = false;
  auto wish = ProxyWishFor(next, &odd);
  // One complaint per run of the program, however many statuses carry a bad address.
  static std::atomic<bool> oddLogged{false};
  if (odd && !oddLogged.exchange(true)) {
    shell::Complain("служба прислала непонятный адрес прокси — системный прокси не ставим");
  }
  if (wish && fx.wishProxy) fx.wishProxy(*wish);

  // This needs a change from logged in to logged out, so the first status, with no previous one,
  // does not open the window.
  if (previous && previous->loggedIn && !next.loggedIn && next.signedOut && fx.showWindow) fx.showWindow();

  bool expiryChanged = !previous || !previous->expiry || previous->expiry != next.expiry;
  if (next.expiry && fx.subscriptionNotice) {
    // Taken before core.mu, here and in OfferOwedNotice; the opposite order in one place could
    // deadlock.
    std::lock_guard notices(core.noticeMu);
    bool owed = false;
    {
      std::lock_guard lock(core.mu);
      owed = core.link.noticeOwed;
    }
    // A refused notice is tried again with each status that has an expiry, even an unchanged one,
    // until it is shown.
    if (expiryChanged || owed) {
      bool shown = fx.subscriptionNotice(next);
      std::lock_guard lock(core.mu);
      core.link.noticeOwed = !shown;
    }
  }
  // The first status after an offer ends also goes to the effect, so it learns of the end too.
  if ((next.autoOffer || (previous && previous->autoOffer)) && fx.serverNotice) fx.serverNotice(next);
}

void OfferOwedNotice(AppCore& core) {
  if (!core.effects.subscriptionNotice) return;
  // Under the notices' lock, so that a status that comes meanwhile cannot show the same notice beside this one.
  std::lock_guard notices(core.noticeMu);
  std::optional<tray::StatusLite> last;
  {
    std::lock_guard lock(core.mu);
    if (!core.link.noticeOwed) return;
    last = core.link.status;
  }
  if (!last || !last->expiry) return;
  bool shown = core.effects.subscriptionNotice(*last);
  std::lock_guard lock(core.mu);
  // A second refusal leaves the notice owed, for the next status or the next call.
  core.link.noticeOwed = !shown;
}

}  // namespace svclink
