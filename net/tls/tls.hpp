// TLS over any Stream: a client with SNI, ALPN and a certificate check at a chosen time, and a server for local
// peers. Failures are told apart by kind, so callers can say what went wrong without reading texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace tls {

// Every certificate failure is kCertificate, and one of the four below as well.
inline constexpr base::ErrorKind kCertificate{"certificate rejected"};
inline constexpr base::ErrorKind kWrongName{"certificate for another name"};
inline constexpr base::ErrorKind kUnknownIssuer{"certificate of an unknown issuer"};
inline constexpr base::ErrorKind kBadTime{"certificate expired or not yet valid"};
inline constexpr base::ErrorKind kBadCertificate{"certificate invalid"};
// The peer sent a fatal alert; AlertCode() tells which.
inline constexpr base::ErrorKind kAlert{"TLS alert received"};
// The peer answered the ClientHello with plain HTTP: a TLS port that is not one, or an interception.
inline constexpr base::ErrorKind kPlainHttp{"plain HTTP instead of TLS"};
// Anything else the handshake or a record broke on.
inline constexpr base::ErrorKind kHandshake{"TLS protocol error"};

// The alert number (RFC 8446 6) carried by an error of kind kAlert.
std::optional<int> AlertCode(const base::Error& error);

// Loads OpenSSL without any configuration, module or engine from disk. Idempotent; every entry here calls it.
void InitOpenSSL();

// What a certificate chain is checked against.
struct VerifyOptions {
  // A DNS name or an IP literal that the leaf must name; empty checks the chain alone.
  std::string name;
  // The moment at which the certificates must be valid; now when unset.
  std::optional<base::WallTime> at;
  // Trusted roots as PEM; empty means the system's: on Windows the chain is judged by the system, natively by
  // the certificates in /etc/ssl/certs.
  std::string rootsPem;
};

// Checks a chain (DER, leaf first, then intermediates in any order). Errors are of kind kCertificate and one of
// kWrongName, kUnknownIssuer, kBadTime, kBadCertificate.
base::Status VerifyChain(const std::vector<std::string>& chainDer, const VerifyOptions& options);

// The span in which a certificate (DER) is valid.
struct Validity {
  base::WallTime notBefore;
  base::WallTime notAfter;
};
base::Result<Validity> CertValidity(std::string_view der);

enum class Verify {
  kDuringHandshake,  // a bad certificate fails the handshake (the server gets an alert)
  kAfterHandshake,   // the handshake accepts any certificate; Conn::Verification() holds the verdict
  kNone,             // no check at all (the caller checks PeerChain() itself)
};

struct ClientConfig {
  // Sent as SNI unless it is an IP literal; the name verified unless verify.name is set.
  std::string serverName;
  std::vector<std::string> alpn;  // in order of preference, e.g. {"h2", "http/1.1"}
  Verify verify = Verify::kDuringHandshake;
  VerifyOptions verifyOptions;  // an empty name means serverName
};

// A TLS connection (TLS 1.2 or later). Reads and writes may run on two threads at once.
class Conn : public base::Stream {
 public:
  virtual std::string Alpn() const = 0;     // the negotiated protocol, empty when none
  virtual std::string Version() const = 0;  // "TLSv1.3"
  // The certificates the peer sent, DER, leaf first.
  virtual const std::vector<std::string>& PeerChain() const = 0;
  // The verdict of the check (Ok when it passed or was not asked for).
  virtual const base::Status& Verification() const = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Runs the client handshake over `transport` under ctx. The transport is closed when the handshake fails.
base::Result<ConnPtr> Client(const base::Context& ctx, base::StreamPtr transport, const ClientConfig& config);

struct ServerConfig {
  std::string certificatePem;  // the leaf, then its intermediates
  std::string keyPem;
  std::vector<std::string> alpn;  // protocols offered, in order of preference
  bool requireAlpn = false;       // refuse a client with no protocol in common (alert 120)
};

base::Result<ConnPtr> Server(const base::Context& ctx, base::StreamPtr transport, const ServerConfig& config);

}  // namespace tls
