// The games bridge's side of the SOCKS5 dialogue: the method, the login, the request, and the reply code and class
// of a failed dial.
#include <fmt/format.h>

#include "base/crypto/bytes.hpp"
#include "base/text/strings.hpp"
#include "service/internal/awg/bridge.hpp"
#include "service/internal/awg/bridge_conn.hpp"
#include "service/internal/awg/fallback.hpp"

namespace awg {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kVersion = 5, kLoginVersion = 1, kPassword = 2;
constexpr uint8_t kConnect = 1, kAssociate = 3;
// After a refusal the client gets this long to read the reply before the connection closes.
constexpr auto kRefuseDrain = 250ms;
// Bounds the single read that waits for the client; what it reads is thrown away.
constexpr size_t kRefuseDrainMax = 4096;

std::string_view chars(crypto::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool saysRefused(const base::Error& e) { return text::AsciiLower(e.Message()).find("refused") != std::string::npos; }
bool timedOut(const base::Error& e) { return e.Is(base::errc::kDeadline) || e.Is(base::errc::kTimeout); }
// The far end refused the dial: in words, or, through a tunnel, by a reset answering the stack's SYN.
bool refused(const base::Error& e) { return saysRefused(e) || e.Is(base::errc::kRefused) || e.Is(base::errc::kReset); }

}  // namespace

// The half-close tells the client that nothing follows the reply, and the read then waits for its
// end, its data or the timeout. The caller closes the connection afterwards.
void refuseReply(base::Stream& c, uint8_t code) {
  auto ctx = base::Context::Background().WithTimeout(kRefuseDrain);
  if (!reply(ctx, c, code)) return;
  (void)c.CloseWrite();
  char sink[kRefuseDrainMax];
  (void)c.Read(ctx, sink);
}

// A reply code carried by the error is passed on unchanged and comes before the checks by text and
// kind. An unresolved name and a timeout share one code here, though classify() counts them apart.
uint8_t repFor(const base::Error& e) {
  if (auto* rep = e.Detail<socksReplyError>()) return rep->rep;
  if (isText(e, errIPv6Target())) return kRepAddr;
  if (isText(e, errBadTarget())) return kRepNotAllowed;
  if (isText(e, errNoName()) || timedOut(e)) return kRepHostUnreachable;
  if (refused(e)) return kRepRefused;
  return kRepFailure;
}

dialClass classify(const base::Error& e) {
  if (auto* rep = e.Detail<socksReplyError>()) {
    // Unreachable codes are counted as timeouts: a carried 4 is answered with 4 by repFor() and
    // counted under kDialTimeout.
    if (rep->rep == 3 || rep->rep == 4) return kDialTimeout;
    return rep->rep == 5 ? kDialRefused : kDialOther;
  }
  if (isText(e, errNoName())) return kDialResolve;
  if (timedOut(e)) return kDialTimeout;
  if (refused(e)) return kDialRefused;
  return kDialOther;
}
// An empty result means the connection is finished, with any reply already sent. Reads take exact
// lengths, so bytes the client sends ahead of its turn stay in the stream for the next step.
std::optional<server::Request> server::dialogue(const base::Context& ctx, base::Stream& c) {
  char head[3];
  if (!base::ReadFull(ctx, c, {head, 2}) || head[0] != kVersion || head[1] == 0) return std::nullopt;
  // The cast matters where char is signed: a count of 200 would otherwise be negative and become a
  // huge size.
  std::string methods(static_cast<uint8_t>(head[1]), '\0');
  if (!base::ReadFull(ctx, c, methods)) return std::nullopt;
  // The password method must be among those offered; a client offering only access without a login
  // is turned away.
  if (methods.find(static_cast<char>(kPassword)) == std::string::npos) {
    ++st_.authFailed;
    const uint8_t none[] = {kVersion, 0xFF};
    (void)c.Write(ctx, chars(none));
    return std::nullopt;
  }
  const uint8_t chosen[] = {kVersion, kPassword};
  if (!c.Write(ctx, chars(chosen))) return std::nullopt;

  if (!base::ReadFull(ctx, c, {head, 2}) || head[0] != kLoginVersion) return std::nullopt;
  std::string user(static_cast<uint8_t>(head[1]), '\0');
  // The single byte read after the name is the length of the password.
  if (!base::ReadFull(ctx, c, user) || !base::ReadFull(ctx, c, {head, 1})) return std::nullopt;
  std::string pass(static_cast<uint8_t>(head[0]), '\0');
  if (!base::ReadFull(ctx, c, pass)) return std::nullopt;
  auto bytes = [](const std::string& s) {
    return crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Both compared, whatever the first gives, so that the time tells nothing.
  const bool userOk = crypto::ConstantTimeEqual(bytes(user), bytes(o_.user));
  const bool passOk = crypto::ConstantTimeEqual(bytes(pass), bytes(o_.pass));
  bool ok = userOk && passOk;
  // Wiped before the verdict is written, so both outcomes leave no copy in this string.
  crypto::Wipe(pass.data(), pass.size());
  const uint8_t verdict[] = {kLoginVersion, static_cast<uint8_t>(ok ? 0 : 1)};
  if (!ok) {
    ++st_.authFailed;
    (void)c.Write(ctx, chars(verdict));
    return std::nullopt;
  }
  if (!c.Write(ctx, chars(verdict))) return std::nullopt;

  // Version, command and a reserved byte, which is not checked; readAddr() goes on from the
  // address type.
  if (!base::ReadFull(ctx, c, {head, 3}) || head[0] != kVersion) return std::nullopt;
  uint8_t cmd = static_cast<uint8_t>(head[1]);
  // The address is read before the command is judged, so an unsupported command with an IPv6
  // target is counted as an IPv6 refusal.
  auto to = readAddr(ctx, c);
  if (!to) {
    // Other failures, such as the client leaving midway, end the dialogue without a reply or a
    // refusal count.
    if (isText(to.error(), errIPv6Target()) || isText(to.error(), errAddrType())) {
      bool v6 = isText(to.error(), errIPv6Target());
      refuse(v6 ? kRefusedIPv6 : kRefusedAddr);
      refuseReply(c, kRepAddr);
    }
    return std::nullopt;
  }
  if (cmd != kConnect && cmd != kAssociate) {
    refuse(kRefusedCmd);
    refuseReply(c, kRepCmd);
    return std::nullopt;
  }
  return Request{cmd, *to};
}
}  // namespace awg
