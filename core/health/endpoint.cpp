// The direct check of a server's endpoint: TCP over IPv4, then a TLS handshake whose certificate verdict only adds
// a warning, so that a server with a bad certificate still counts as reachable.
#include <fmt/format.h>

#include "base/syserr.hpp"
#include "base/text/unicode.hpp"
#include "core/health/health.hpp"
#include "core/internal/netx/netx.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"

namespace health {
namespace {

using namespace std::chrono_literals;
namespace win = base::win;

constexpr base::Duration kTcpTimeout = 5s;
constexpr base::Duration kTlsTimeout = 6s;

Result verdictOf(std::string_view v, std::string detail) {
  return {.Verdict = std::string(v), .Detail = std::move(detail)};
}

std::string_view trimBrackets(std::string_view host) {
  host = text::TrimSpace(host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

}  // namespace

net::DialFunc PlainDialer() {
  static const net::Dialer dialer(
      {.lookup = [](const base::Context& ctx,
                    std::string_view host) { return dns::SystemLookup(ctx, host, true, false); },
       .attemptTimeout = std::chrono::hours(1)});
  return dialer.AsDialFunc();
}

Result DialFailed(const base::Context& ctx, const base::Error& error) {
  if (ctx.Ended()) return verdictOf(verdict::kError, "проверка прервана");
  if (error.Is(dns::kDns)) return verdictOf(verdict::kError, "TCP не проверить: " + netx::Reason(error));
  if (error.Is(netx::kLocalFault)) {
    return verdictOf(verdict::kError, "TCP не проверить: нет физического сетевого адаптера");
  }
  if (netx::IsErrno(error, {win::kWsaNetUnreachable, win::kWsaNetDown, win::kWsaAddrNotAvail})) {
    return verdictOf(verdict::kError, "TCP не проверить: нет сети у компьютера");
  }
  if (netx::IsErrno(error, {win::kWsaAccess, win::kAccessDenied})) {
    return verdictOf(verdict::kError, "TCP не проверить: " + netx::Reason(error));
  }
  if (!netx::IsTimeout(error)) return verdictOf(verdict::kTCP, "TCP: " + netx::Reason(error));
  return verdictOf(verdict::kTCP, fmt::format("TCP: таймаут {} с", kTcpTimeout / 1s));
}

namespace {

Result endpoint(const base::Context& ctx, const net::DialFunc& dial, std::string_view rawHost, int port,
                std::string_view sni, bool speaksTLS) {
  const std::string host(trimBrackets(rawHost));
  if (host.empty() || port < 1 || port > 65535) return verdictOf(verdict::kError, "неверный адрес сервера");
  const std::string address = net::JoinHostPort(host, static_cast<uint16_t>(port));

  const auto tcpStart = std::chrono::steady_clock::now();
  auto conn = (dial ? dial : PlainDialer())(ctx.WithTimeout(kTcpTimeout), "tcp4", address);
  if (!conn) return DialFailed(ctx, conn.error());
  Result r{.TCPms = Millis(std::chrono::steady_clock::now() - tcpStart)};
  if (!speaksTLS) {
    (*conn)->Close();
    r.Verdict = verdict::kOk;
    return r;
  }

  std::string name(text::TrimSpace(sni));
  if (name.empty() && !net::IpAddress::Parse(host)) name = host;
  tls::ClientConfig config{.serverName = name, .alpn = {"h2", "http/1.1"}, .verify = tls::Verify::kAfterHandshake};
  const auto tlsStart = std::chrono::steady_clock::now();
  auto session = tls::Client(ctx.WithTimeout(kTlsTimeout), std::move(*conn), config);
  if (!session) {
    if (ctx.Ended()) return verdictOf(verdict::kError, "проверка прервана");
    r.Verdict = verdict::kTLS;
    r.Detail = netx::IsTimeout(session.error()) ? fmt::format("TLS: таймаут {} с", kTlsTimeout / 1s)
                                                : "TLS: " + netx::Reason(session.error());
    return r;
  }
  r.TLSms = Millis(std::chrono::steady_clock::now() - tlsStart);
  r.Verdict = verdict::kOk;
  base::Status check =
      (*session)->PeerChain().empty() ? base::Status(base::Fail("нет сертификата")) : (*session)->Verification();
  if (!check) r.Detail = "сертификат " + netx::CertReason(check.error());
  (*session)->Close();
  return r;
}

}  // namespace

Result EndpointVia(const base::Context& ctx, const net::DialFunc& dial, std::string_view host, int port,
                   std::string_view sni, bool speaksTLS) {
  const auto start = std::chrono::steady_clock::now();
  Result r = endpoint(ctx, dial, host, port, sni, speaksTLS);
  r.Detail = LimitDetail(std::move(r.Detail));
  r.Duration = std::chrono::steady_clock::now() - start;
  return r;
}

}  // namespace health
