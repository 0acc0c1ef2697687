// The certificate interception check: the platform's roots, one TLS handshake per site side by side, the verdict of
// each site, the product named by an intercepting certificate, and the check row with its finding.
#include "service/internal/app/diag/certcheck.hpp"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include "base/text/unicode.hpp"
#include "net/dns/client.hpp"
#include "net/tls/openssl.hpp"
#include "net/tls/tls.hpp"
#include "os/files/files.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// Tells whether something on the device re-signs TLS connections. Root certificates are gathered
// into one PEM pool, each site is dialled and handshaken on a thread of its own, and the chain it
// presents is verified against that pool alone. An unknown issuer counts as interception, and the
// last certificate of the chain is then searched for a product name; other failures only skip the
// site. CheckCerts fills in the defaults and runs the threads, checkCertSite produces one entry,
// and Report turns the entries into a row and perhaps a finding. The threads share the dialer and
// the pool but write to separate slots.
constexpr size_t kRootFileMax = 64 * 1024;
// The budget of one site, dialling and handshake together: a connection attempt that takes its
// full 5 s leaves at most 2 s for TLS.
constexpr base::Duration kSiteLimit = 7s;
constexpr base::Duration kConnectLimit = 5s;

constexpr std::array<std::string_view, 3> kDefaultHosts = {"ya.ru", "www.google.com", "ru.wikipedia.org"};
// Both folders are read and merged, not just the first that exists; a root found in both adds one
// to the count, so copies cannot lift it to kMinRoots.
constexpr std::array<std::string_view, 2> kRootFolders = {"/apex/com.android.conscrypt/cacerts",
                                                          "/system/etc/security/cacerts"};

constexpr std::string_view kNoRoots = "список системных сертификатов не прочитан";

// The text must be in lower case, because certProduct lowers the certificate's names before it
// searches them.
struct productMark {
  std::string_view text;
  std::string_view product;
};
// The first match in table order wins. The trailing space of "avg " keeps it from matching inside
// a longer word. The array size must equal the number of rows: a surplus empty entry would match
// any name at position 0.
constexpr std::array<productMark, 31> kProducts = {{
    {"kaspersky", "Kaspersky"},
    {"adguard", "AdGuard"},
    {"avast", "Avast"},
    {"avg ", "AVG"},
    {"eset", "ESET"},
    {"bitdefender", "Bitdefender"},
    {"norton", "Norton"},
    {"symantec", "Norton"},
    {"mcafee", "McAfee"},
    {"dr.web", "Dr.Web"},
    {"drweb", "Dr.Web"},
    {"malwarebytes", "Malwarebytes"},
    {"sophos", "Sophos"},
    {"trend micro", "Trend Micro"},
    {"fortinet", "Fortinet"},
    {"fortigate", "Fortinet"},
    {"zscaler", "Zscaler"},
    {"netskope", "Netskope"},
    {"fiddler", "Fiddler"},
    {"charles proxy", "Charles"},
    {"mitmproxy", "mitmproxy"},
    {"burp", "Burp"},
    {"portswigger", "Burp"},
    {"httptoolkit", "HTTP Toolkit"},
    {"http toolkit", "HTTP Toolkit"},
    {"packet capture", "Packet Capture"},
    {"net protector", "Net Protector"},
    {"nextdns", "NextDNS"},
    {"blokada", "Blokada"},
    {"trustkernel", "TrustKernel"},
    {"mobile device management", "MDM"},
}};

// The PEM blocks of a text, each with its type.
struct pemBlock {
  std::string type;
  std::string text;
};
// Text outside the blocks is passed over. A block without its end marker stops the scan, and the
// blocks found before it are kept.
std::vector<pemBlock> pemBlocks(std::string_view data) {
  std::vector<pemBlock> out;
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  size_t pos = 0;
  while ((pos = data.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeEnd = data.find(kDashes, pos + kBegin.size());
    if (typeEnd == std::string_view::npos) break;
    std::string type(data.substr(pos + kBegin.size(), typeEnd - pos - kBegin.size()));
    // The end marker has to carry the same type as the beginning, so a stray END line of another
    // type does not close the block.
    std::string end = std::string(kEnd) + type + std::string(kDashes);
    size_t endPos = data.find(end, typeEnd);
    if (endPos == std::string_view::npos) break;
    out.push_back({type, std::string(data.substr(pos, endPos + end.size() - pos)) + "\n"});
    pos = endPos + end.size();
  }
  return out;
}

// The organisation names and the common name of an X.509 name, joined by spaces.
std::string nameWords(X509_NAME* name) {
  std::string out;
  auto add = [&](int nid) {
    int i = -1;
    // The search resumes after the index it is given, so -1 starts at the first entry and a name
    // with several organisations yields them all; a negative answer ends the loop.
    while ((i = X509_NAME_get_index_by_NID(name, nid, i)) >= 0) {
      unsigned char* utf8 = nullptr;
      int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
      if (n < 0) continue;
      if (!out.empty()) out += ' ';
      out.append(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      // OpenSSL allocated this buffer for the converted text, so it is released with OpenSSL's own
      // function once copied.
      OPENSSL_free(utf8);
    }
  };
  if (!name) return out;
  add(NID_organizationName);
  add(NID_commonName);
  return out;
}

// The dialer is held by a shared pointer because the returned function outlives this call, and
// copies of it use the same dialer.
net::DialFunc plainDial() {
  auto dialer = std::make_shared<net::Dialer>(net::Dialer::Options{
      .lookup = [](const base::Context& ctx, std::string_view host) { return dns::SystemLookup(ctx, host); },
      .attemptTimeout = kConnectLimit});
  return [dialer](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> base::Result<base::StreamPtr> {
    auto conn = dialer->DialTcp(ctx, network, address);
    if (!conn) return base::Fail(conn.error());
    return base::StreamPtr(std::move(*conn));
  };
}

}  // namespace

// Folders, files and blocks that cannot be read are passed over without an error, so a caller
// learns of trouble only from a low count.
RootPool LoadRoots(const std::vector<std::string>& folders) {
  tls::InitOpenSSL();
  RootPool pool;
  std::set<std::string> seen;
  for (const auto& folder : folders) {
    auto entries = files::List(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.info.isDir) continue;
      auto path = files::Join(folder, e.name);
      auto info = files::Stat(path);  // follows a link to what it names
      if (!info || info->isDir || info->isLink || info->size > kRootFileMax) continue;
      auto data = files::ReadFile(path, kRootFileMax);
      if (!data) continue;
      for (const auto& block : pemBlocks(*data)) {
        if (block.type != "CERTIFICATE") continue;
        auto certs = tls::ossl::CertsFromPem(block.text);
        if (!certs || certs->empty()) continue;
        // Repeats are recognised by the DER bytes, so the same certificate wrapped differently or
        // surrounded by other text still counts once.
        auto der = tls::ossl::ToDer(certs->front().get());
        if (!seen.insert(der).second) continue;
        pool.pem += tls::ossl::ToPem(certs->front().get());
        ++pool.count;
      }
    }
  }
  return pool;
}

std::string certProduct(const std::vector<std::string>& chainDer) {
  if (chainDer.empty()) return {};
  // The last certificate sent is normally the authority. If a site sends its leaf alone, the
  // leaf's issuer name still gives the authority's words.
  auto cert = tls::ossl::FromDer(chainDer.back());
  if (!cert) return {};
  auto words =
      text::ToLower(nameWords(X509_get_issuer_name(cert.get())) + " " + nameWords(X509_get_subject_name(cert.get())));
  for (const auto& mark : kProducts)
    if (words.find(mark.text) != std::string::npos) return std::string(mark.product);
  return {};
}

CertSiteResult checkCertSite(const base::Context& ctx, const net::DialFunc& dial, const RootPool& roots,
                             base::WallTime at, const std::string& host, const std::string& port) {
  // The entry starts as a skip, so each early return has only to give its reason.
  CertSiteResult out{.Host = host, .Verdict = "skip"};
  auto site = ctx.WithTimeout(kSiteLimit);
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "2001:db8::1" with
  // "443" becomes "[2001:db8::1]:443".
  auto address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  auto conn = dial(site, "tcp", address);
  if (!conn) {
    out.Why = "сайт не открылся";
    site.Cancel();
    return out;
  }
  // Any certificate is taken during the handshake: the verdict below is ours, against the platform's roots only.
  auto secure =
      tls::Client(site, std::move(*conn), tls::ClientConfig{.serverName = host, .verify = tls::Verify::kNone});
  if (!secure) {
    out.Why = "рукопожатие не состоялось";
    site.Cancel();
    return out;
  }
  const auto& chain = (*secure)->PeerChain();
  if (chain.empty()) {
    out.Why = "сайт не прислал сертификат";
  } else {
    auto verdict = tls::VerifyChain(chain, tls::VerifyOptions{.name = host, .at = at, .rootsPem = roots.pem});
    if (verdict) {
      out.Verdict = "ok";
    } else if (verdict.error().Is(tls::kUnknownIssuer)) {
      out.Verdict = "intercepted";
      out.Product = certProduct(chain);
    } else {
      out.Why = "сертификат не проверить (время или имя)";
    }
  }
  (void)(*secure)->Close();
  site.Cancel();
  return out;
}

CertResult CheckCerts(const base::Context& ctx, CertOptions o) {
  if (o.Hosts.empty()) o.Hosts.assign(kDefaultHosts.begin(), kDefaultHosts.end());
  if (!o.Roots) o.Roots = LoadRoots({kRootFolders.begin(), kRootFolders.end()});
  CertResult out;
  out.RootsN = o.Roots->count;
  // The entries are sized before any thread starts, since growing the vector later would move
  // slots that threads are writing to.
  out.Sites.resize(o.Hosts.size());
  // With a short list, genuine sites would look as if signed by an unknown issuer. At 39 roots
  // nothing is dialled and each host is skipped; at 40 the check runs.
  if (o.Roots->count < kMinRoots) {
    for (size_t i = 0; i < o.Hosts.size(); ++i)
      out.Sites[i] = CertSiteResult{.Host = o.Hosts[i], .Verdict = "skip", .Why = std::string(kNoRoots)};
    return out;
  }
  if (!o.Now) o.Now = [] { return std::chrono::system_clock::now(); };
  if (o.Port.empty()) o.Port = "443";
  if (!o.Dial) o.Dial = plainDial();
  // One moment is taken for the whole run, so the sites' validity periods are judged against the
  // same time.
  auto at = o.Now();

  // One task per site; each writes only its own entry.
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < o.Hosts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is captured by
    // reference and stays alive until the joins below.
    tasks.emplace_back([&, i] {
      // An exception that left a thread's function would end the whole process, so it becomes a
      // skip of this site instead.
      try {
        out.Sites[i] = checkCertSite(ctx, o.Dial, *o.Roots, at, o.Hosts[i], o.Port);
      } catch (...) {
        out.Sites[i] = CertSiteResult{.Host = o.Hosts[i], .Verdict = "skip", .Why = "внутренняя ошибка"};
      }
    });
  }
  for (auto& t : tasks) t.join();
  return out;
}

std::optional<ipc::Finding> CertResult::Report(ipc::Check& check) const {
  int ok = 0, intercepted = 0;
  std::string product;
  for (const auto& s : Sites) {
    if (s.Verdict == "ok") ++ok;
    if (s.Verdict == "intercepted") {
      ++intercepted;
      // The first product named by an intercepted site is kept; later ones do not replace it.
      if (product.empty()) product = s.Product;
    }
  }
  check = ipc::Check{.id = "system.tlscert", .group = "system", .title = "Сертификаты сайтов не подменяются"};
  // A single intercepted site decides the outcome, however many others were genuine.
  if (intercepted > 0) {
    check.ok = false;
    check.detail = "сертификат подписан не из системного списка";
    if (!product.empty()) check.detail += ", похоже на " + product;
    // The total covers judged sites only: two intercepted, one genuine and one skipped read as 2
    // of 3.
    check.detail += fmt::format("; сайтов с подменой: {} из {}", intercepted, intercepted + ok);
    std::string detail = "На телефоне есть сертификат, которым подменяются сертификаты сайтов: это может делать ";
    detail += product.empty() ? "антивирус, «безопасный» браузер, рабочий профиль или программа для просмотра трафика"
                              : product + " или другая программа такого рода";
    detail += ". Из-за этого VPN и ";
    detail +=
        "некоторые приложения могут не работать. Что сделать: откройте «Настройки» → «Безопасность» (или "
        "«Конфиденциальность») → ";
    detail +=
        "«Шифрование и учётные данные» → «Доверенные сертификаты» → вкладка «Пользователь» и удалите сертификат, "
        "который не ставили сами; ";
    detail +=
        "в антивирусе отключите проверку защищённых соединений (HTTPS). Если не уверены, что это такое, — "
        "отправьте отчёт нам.";
    return ipc::Finding{.id = "net.tlsintercept",
                        .severity = "warn",
                        .title = "Защищённые соединения перехватывает антивирус или установленный профиль",
                        .detail = std::move(detail)};
  }
  // Nothing could be judged, so the row is left without a result rather than marked failed. The
  // root count tells an unread list from sites that gave no verdict.
  if (ok == 0) {
    check.ok = std::nullopt;
    check.detail = "не удалось проверить: " + std::string(RootsN < kMinRoots ? kNoRoots : "сайты не открылись");
    return std::nullopt;
  }
  check.ok = true;
  check.detail = fmt::format("сертификаты настоящие, сайтов проверено: {}", ok);
  return std::nullopt;
}

}  // namespace app
