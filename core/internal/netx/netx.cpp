// Reasons are chosen by kind and system code, never by the platform's (localised) text.
#include "core/internal/netx/netx.hpp"

#include <algorithm>

#include "base/syserr.hpp"
#include "base/text/strings.hpp"
#include "net/address.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"

namespace netx {
namespace {

namespace win = base::win;

// The codes of the three families of socket failures that the user can act on.
struct CodeReason {
  std::initializer_list<uint32_t> codes;
  const char* reason;
};
const CodeReason kCodeReasons[] = {
    {{win::kWsaNetUnreachable, win::kWsaNetDown, win::kWsaAddrNotAvail}, "нет сети у компьютера"},
    {{win::kWsaConnRefused}, "соединение отклонено"},
    {{win::kWsaConnReset, win::kWsaConnAborted, win::kWsaNetReset, 64 /* ERROR_NETNAME_DELETED */},
     "соединение сброшено"},
    {{win::kWsaAccess, win::kAccessDenied}, "соединение запрещено на компьютере (фаервол или антивирус)"},
};

std::string innermostText(const base::Error& error) {
  base::Error at = error;
  while (auto cause = at.Cause()) at = *cause;
  return at.Text();
}

}  // namespace

bool IsErrno(const base::Error& error, std::initializer_list<uint32_t> codes) {
  for (std::optional<base::Error> link = error; link; link = link->Cause()) {
    auto code = link->SystemCode();
    if (code && std::find(codes.begin(), codes.end(), *code) != codes.end()) return true;
  }
  return false;
}

bool IsTimeout(const base::Error& error) {
  return error.Is(base::errc::kDeadline) || error.Is(base::errc::kTimeout) ||
         IsErrno(error, {win::kWsaTimedOut, win::kTimeout, win::kWaitTimeout});
}

bool IsCertError(const base::Error& error) {
  return error.Is(tls::kCertificate) || error.Is(tls::kWrongName) || error.Is(tls::kUnknownIssuer) ||
         error.Is(tls::kBadTime) || error.Is(tls::kBadCertificate);
}

std::string CertReason(const base::Error& error) {
  if (error.Is(tls::kWrongName)) return "выдан на другое имя";
  if (error.Is(tls::kUnknownIssuer)) return "неизвестный издатель (подмена или самоподписанный)";
  if (error.Is(tls::kBadTime)) return "истёк или ещё не действует (проверьте часы компьютера)";
  if (error.Is(tls::kBadCertificate)) return "недействителен";
  return "не прошёл проверку";
}

bool IsLoopbackHost(std::string_view host) {
  if (text::EqualAsciiFold(host, "localhost")) return true;
  auto ip = net::IpAddress::Parse(host);
  return ip && ip->IsLoopback();
}

std::string Reason(const base::Error& error) {
  // The HTTP client's request errors only add prefixes to their cause, and the reason never shows prefixes, so the
  // request's method and address cannot leak into it.
  if (error.Is(base::errc::kCanceled)) return "прервано";
  if (error.Is(dns::kDns)) {
    if (error.Is(base::errc::kNotFound)) return "имя не найдено (DNS)";
    if (IsTimeout(error)) return "DNS не ответил";
    return "сбой DNS";
  }
  if (IsTimeout(error)) return "таймаут";
  if (IsCertError(error)) return "сертификат " + CertReason(error);
  if (error.Is(tls::kAlert) || error.Is(tls::kHandshake) || error.Is(tls::kPlainHttp)) return "ошибка TLS";
  for (const auto& entry : kCodeReasons) {
    if (IsErrno(error, entry.codes)) return entry.reason;
  }
  if (error.Is(base::errc::kEof)) return "соединение оборвано";
  if (innermostText(error).starts_with("tls:")) return "ошибка TLS";
  return "сбой соединения";
}

}  // namespace netx
