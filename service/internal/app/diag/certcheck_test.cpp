// The certificate interception check against our own loopback sites: a genuine, an intercepted and an expired
// certificate, the roots read from folders, and the row and finding that the outcome becomes.
#include "service/internal/app/diag/certcheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lab/testing/scratch.hpp"
#include "net/socket.hpp"
#include "net/tls/testpki.hpp"
#include "net/tls/tls.hpp"
#include "os/files/files.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Runs the certificate check against loopback TLS servers, without outside sites or the device's
// own roots. A shared set of keys provides two authorities and three leaves, a small server
// presents one leaf with its issuer, and a pool holding only the first authority stands for the
// platform's list. The tests go from the verdict of one site to parallel runs and the root
// minimum, then to reading folders, and last to the row and finding built from hand-made entries.
struct pki {
  tls::KeyPair ca, intruder, good, intercepted, expired;
};

// The keys are made once and shared by the tests, so the authority in the pool is the very one
// that signed the leaves.
const pki& keys() {
  static const pki p = [] {
    auto now = std::chrono::system_clock::now();
    pki p;
    p.ca = tls::MakeTestCa("Platform Root").value();
    // The name contains "kaspersky" once lowered, which is what certProduct has to find.
    p.intruder = tls::MakeTestCa("Kaspersky Anti-Virus Personal Root Certificate").value();
    p.good = tls::IssueTestLeaf(p.ca, {{"site.test"}, now - 1h, now + 24h}).value();
    // This leaf carries both host names and valid dates, so its unknown issuer is the only reason
    // for verification to fail.
    p.intercepted = tls::IssueTestLeaf(p.intruder, {{"site.test", "other.test"}, now - 1h, now + 24h}).value();
    // Signed by the known authority but over for a day, so only the dates are wrong.
    p.expired = tls::IssueTestLeaf(p.ca, {{"site.test"}, now - 48h, now - 24h}).value();
    return p;
  }();
  return p;
}

// A loopback TLS site that shows one certificate (its issuer behind it) to every connection until it is dropped.
class site {
 public:
  explicit site(const tls::KeyPair& leaf, const tls::KeyPair& issuer) {
    // Port 0 lets the system choose a free port, which port() reads back; several sites can
    // therefore run at once.
    listener_ = net::ListenTcp({net::IpAddress::Loopback(net::Family::kV4), 0}).value();
    // The leaf comes first and its issuer last, the order in which certProduct expects to find the
    // authority at the end.
    tls::ServerConfig config{.certificatePem = leaf.certificatePem + issuer.certificatePem, .keyPem = leaf.keyPem};
    thread_ = std::thread([this, config] {
      while (true) {
        auto conn = listener_->Accept(base::Context::Background());
        // Closing the listener makes Accept fail, and that is how the thread ends.
        if (!conn) return;
        // Connections are served one after another; the 10 s limit keeps a stalled handshake from
        // holding the thread, and so the destructor, forever.
        auto secure = tls::Server(base::Context::Background().WithTimeout(10s), std::move(*conn), config);
        if (secure) (void)(*secure)->Close();
      }
    });
  }
  ~site() {
    // The listener must be closed before the join, or the thread would go on waiting in Accept.
    listener_->Close();
    thread_.join();
  }
  std::string port() const { return std::to_string(listener_->LocalEndpoint().port); }
  // Dials this site whatever address is asked for, and remembers the address.
  net::DialFunc dial(const std::shared_ptr<std::string>& asked = nullptr) {
    // The function keeps a pointer to this site, so the site has to outlive every use of it.
    return [this, asked](const base::Context& ctx, std::string_view,
                         std::string_view address) -> base::Result<base::StreamPtr> {
      if (asked) *asked = std::string(address);
      auto conn = net::ConnectTcp(ctx, listener_->LocalEndpoint());
      if (!conn) return base::Fail(conn.error());
      return base::StreamPtr(std::move(*conn));
    };
  }

 private:
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

// The pool holds one certificate but claims the minimum of 40, because CheckCerts looks at the
// count before it opens any site.
RootPool platformRoots() { return RootPool{.pem = keys().ca.certificatePem, .count = kMinRoots}; }

TEST(CertCheck, EachSiteIsJudgedAgainstThePlatformRootsOnly) {
  site genuine(keys().good, keys().ca), intercepting(keys().intercepted, keys().intruder),
      expired(keys().expired, keys().ca);
  auto now = std::chrono::system_clock::now();
  auto ctx = base::Context::Background();

  auto ok = checkCertSite(ctx, genuine.dial(), platformRoots(), now, "site.test", genuine.port());
  EXPECT_EQ(ok.Verdict, "ok") << ok.Why;

  auto caught = checkCertSite(ctx, intercepting.dial(), platformRoots(), now, "site.test", intercepting.port());
  EXPECT_EQ(caught.Verdict, "intercepted");
  EXPECT_EQ(caught.Product, "Kaspersky");

  // An expired certificate of a known authority is not an interception.
  auto old = checkCertSite(ctx, expired.dial(), platformRoots(), now, "site.test", expired.port());
  EXPECT_EQ(old.Verdict, "skip");
  EXPECT_EQ(old.Why, "сертификат не проверить (время или имя)");

  // A host of another name: the certificate does not name it.
  auto other = checkCertSite(ctx, genuine.dial(), platformRoots(), now, "other.test", genuine.port());
  EXPECT_EQ(other.Why, "сертификат не проверить (время или имя)");

  // Only the address handed to the dialer matters here; the verdict for this host is not looked
  // at.
  auto asked = std::make_shared<std::string>();
  checkCertSite(ctx, genuine.dial(asked), platformRoots(), now, "2001:db8::1", "443");
  EXPECT_EQ(*asked, "[2001:db8::1]:443");

  auto refused = [](const base::Context&, std::string_view, std::string_view) -> base::Result<base::StreamPtr> {
    return base::Fail("нет");
  };
  EXPECT_EQ(checkCertSite(ctx, refused, platformRoots(), now, "site.test", "443").Why, "сайт не открылся");
}

TEST(CertCheck, SitesRunSideBySideAndTooFewRootsOpenNothing) {
  site genuine(keys().good, keys().ca), intercepting(keys().intercepted, keys().intruder);
  // Atomic, because the two sites are dialled from different threads.
  std::atomic<int> dialled{0};
  auto both = [&](const base::Context& ctx, std::string_view network,
                  std::string_view address) -> base::Result<base::StreamPtr> {
    ++dialled;
    // The host at the start of the address picks the server. No port is set, so the addresses end
    // in the default ":443", which the sites' dialers ignore.
    return address.starts_with("site.test") ? genuine.dial()(ctx, network, address)
                                            : intercepting.dial()(ctx, network, address);
  };
  auto result = CheckCerts(base::Context::Background(),
                           CertOptions{.Hosts = {"site.test", "other.test"}, .Dial = both, .Roots = platformRoots()});
  ASSERT_EQ(result.Sites.size(), 2u);
  EXPECT_EQ(result.Sites[0].Verdict, "ok");
  EXPECT_EQ(result.Sites[1].Host, "other.test");
  EXPECT_EQ(result.Sites[1].Verdict, "intercepted");  // a stranger's authority, whatever name it shows

  // One root below the minimum: the counter must stay at zero, which proves that the check stops
  // before dialling.
  dialled = 0;
  auto few = CheckCerts(base::Context::Background(),
                        CertOptions{.Hosts = {"site.test"},
                                    .Dial = both,
                                    .Roots = RootPool{.pem = keys().ca.certificatePem, .count = kMinRoots - 1}});
  EXPECT_EQ(dialled.load(), 0);
  EXPECT_EQ(few.Sites[0].Why, "список системных сертификатов не прочитан");
  ipc::Check row;
  EXPECT_FALSE(few.Report(row));
  EXPECT_FALSE(row.ok.has_value());
  EXPECT_EQ(row.detail, "не удалось проверить: список системных сертификатов не прочитан");
}

TEST(CertCheck, RootsAreReadFromFilesOnceEach) {
  labtest::Scratch dir;
  auto a = dir / "a", b = dir / "b";
  ASSERT_TRUE(files::CreateDir(a));
  ASSERT_TRUE(files::CreateDir(b));
  auto other = tls::MakeTestCa("Second Root").value();
  // Two certificates in one file with stray text between them: both have to be found.
  ASSERT_TRUE(files::WriteFile(files::Join(a, "one.0"), keys().ca.certificatePem + "junk\n" + other.certificatePem));
  ASSERT_TRUE(files::WriteFile(files::Join(b, "same.0"), keys().ca.certificatePem));  // counted once
  // The 70000 line breaks push the file over the 65536-byte limit. Were it read, the intruder
  // would become a third root.
  ASSERT_TRUE(files::WriteFile(files::Join(b, "big.0"), keys().intruder.certificatePem + std::string(70000, '\n')));
  ASSERT_TRUE(files::CreateDir(files::Join(b, "sub")));
  // Subfolders are not entered, so this certificate must not count either.
  ASSERT_TRUE(files::WriteFile(files::Join(files::Join(b, "sub"), "deep.0"), keys().intruder.certificatePem));
  // The missing folder stands in the middle to show that the ones after it are still read. The two
  // roots left are "Platform Root" and "Second Root".
  auto pool = LoadRoots({a, dir / "missing", b});
  EXPECT_EQ(pool.count, 2);
}

TEST(CertCheck, TheOutcomeBecomesARowAndAFinding) {
  // 120 roots are well above the minimum, so a run without verdicts is put down to the sites and
  // not to the list.
  auto sites = [](std::vector<CertSiteResult> s) { return CertResult{.Sites = std::move(s), .RootsN = 120}; };
  ipc::Check row;
  // The first intercepted site names no product, so the name must come from the second; two
  // intercepted and one genuine make 2 of 3.
  auto found =
      sites({{"a", "intercepted", "", ""}, {"b", "intercepted", "", "Kaspersky"}, {"c", "ok", "", ""}}).Report(row);
  ASSERT_TRUE(found);
  EXPECT_EQ(row.id, "system.tlscert");
  EXPECT_EQ(row.ok, false);
  EXPECT_EQ(row.detail, "сертификат подписан не из системного списка, похоже на Kaspersky; сайтов с подменой: 2 из 3");
  EXPECT_EQ(found->id, "net.tlsintercept");
  EXPECT_NE(found->detail.find("это может делать Kaspersky или другая программа такого рода. Из-за этого VPN и "),
            std::string::npos);
  EXPECT_FALSE(found->fix);

  // The skipped site stays out of the total, giving 2 of 2, and without a product the finding
  // falls back to its general list of causes.
  found = sites({{"a", "intercepted", "", ""}, {"b", "intercepted", "", ""}, {"c", "skip", "сайт не открылся", ""}})
              .Report(row);
  EXPECT_EQ(row.detail, "сертификат подписан не из системного списка; сайтов с подменой: 2 из 2");
  EXPECT_NE(found->detail.find("антивирус, «безопасный» браузер"), std::string::npos);

  // One genuine site is enough for a good row, and the skipped one is not counted as checked.
  EXPECT_FALSE(sites({{"a", "ok", "", ""}, {"b", "skip", "x", ""}}).Report(row));
  EXPECT_EQ(row.ok, true);
  EXPECT_EQ(row.detail, "сертификаты настоящие, сайтов проверено: 1");

  EXPECT_FALSE(sites({{"a", "skip", "x", ""}}).Report(row));
  EXPECT_EQ(row.detail, "не удалось проверить: сайты не открылись");
}

}  // namespace
}  // namespace app
