// Tests of the reasons that users read for network failures.
#include "core/internal/netx/netx.hpp"

#include <gtest/gtest.h>

#include "base/syserr.hpp"
#include "net/dns/client.hpp"
#include "net/tls/tls.hpp"

namespace netx {
namespace {

using base::Error;
namespace errc = base::errc;
namespace win = base::win;

// Checks which text Reason picks for an error, along with the yes-or-no questions about errors and
// hosts. The helper here builds an error that carries a system code, and wrapping it shows that
// causes further down the chain are found. Some table rows match several rules at once and so fix
// the order of the tests inside Reason: cancellation, DNS, time-out, certificate, TLS, system
// codes, end of stream.
Error sys(uint32_t code) { return base::SystemError("connect", code); }

TEST(Reason, EachFailureGetsItsReason) {
  // The DNS time-out row carries both dns::kDns and kTimeout and gets the DNS text because that
  // kind is tested first. The "tls text" row has no kind at all: it is recognised by the "tls:" at
  // the start of its innermost text, beneath the "https" wrapper.
  const struct {
    const char* name;
    Error error;
    const char* reason;
  } cases[] = {
      {"refused inside an HTTP request", sys(win::kWsaConnRefused).Wrap("GET https://a.test/x"),
       "соединение отклонено"},
      {"name not found", Error("no such host", errc::kNotFound).Wrap("lookup a.test", dns::kDns),
       "имя не найдено (DNS)"},
      {"dns timeout is no general timeout", Error("no answer", errc::kTimeout).Wrap("lookup", dns::kDns),
       "DNS не ответил"},
      {"no dns servers", Error("нет серверов DNS", dns::kDns), "сбой DNS"},
      {"deadline", Error("dial", errc::kDeadline), "таймаут"},
      {"cancel wins over timeout", Error("x", errc::kTimeout).Wrap("y", errc::kCanceled), "прервано"},
      {"wrong name", Error("x", tls::kWrongName).Wrap("tls", tls::kCertificate), "сертификат выдан на другое имя"},
      {"expired", Error("x", tls::kBadTime).Wrap("tls", tls::kCertificate),
       "сертификат истёк или ещё не действует (проверьте часы компьютера)"},
      {"unknown issuer", Error("x", tls::kUnknownIssuer),
       "сертификат неизвестный издатель (подмена или самоподписанный)"},
      {"other certificate fault", Error("x", tls::kCertificate), "сертификат не прошёл проверку"},
      {"alert", Error("alert 40", tls::kAlert), "ошибка TLS"},
      {"no network", sys(win::kWsaNetUnreachable), "нет сети у компьютера"},
      {"address not available", sys(win::kWsaAddrNotAvail), "нет сети у компьютера"},
      {"reset", sys(win::kWsaConnReset), "соединение сброшено"},
      {"netname deleted", sys(64), "соединение сброшено"},
      {"blocked", sys(win::kAccessDenied).Wrap("connect"),
       "соединение запрещено на компьютере (фаервол или антивирус)"},
      {"early end", Error("read", errc::kEof), "соединение оборвано"},
      {"tls text", Error("tls: handshake cut").Wrap("https"), "ошибка TLS"},
      {"own error", Error("что-то своё"), "сбой соединения"},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(c.error), c.reason) << c.name;
  // A default Status is a success, for which the reason is empty.
  EXPECT_EQ(Reason(base::Status{}), "");
}

// A time-out counts whether it comes as a kind or as a system code. An alert is a TLS failure but
// not a certificate one.
TEST(Reason, TimeoutAndCertificateQuestions) {
  EXPECT_TRUE(IsTimeout(sys(win::kWsaTimedOut).Wrap("dial")));
  EXPECT_TRUE(IsTimeout(Error("x", errc::kDeadline)));
  EXPECT_FALSE(IsTimeout(sys(win::kWsaConnRefused)));
  EXPECT_TRUE(IsCertError(Error("x", tls::kBadCertificate)));
  EXPECT_FALSE(IsCertError(Error("x", tls::kAlert)));
  EXPECT_EQ(CertReason(Error("x", tls::kBadCertificate)), "недействителен");
  EXPECT_TRUE(IsErrno(sys(win::kWsaNetDown).Wrap("a").Wrap("b"), {win::kWsaNetDown}));
  EXPECT_FALSE(IsErrno(Error("x"), {win::kWsaNetDown}));
}

TEST(IsLoopbackHost, OnlyPlainLoopbackForms) {
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  // The host is compared as given: brackets and a trailing dot are not stripped, and an empty host
  // is no loopback.
  for (const char* host : {"0.0.0.0", "[::1]", "localhost.", "sub.localhost", "10.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace netx
