// The manifest race and the download against the lab's mirrors and its hosts that fail in one way each.
#include "doctor/updcore/fetch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "base/crypto/hash.hpp"
#include "base/json/value.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/signer_test.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/scratch.hpp"
#include "net/dns/client.hpp"

namespace doctor::updcore {
namespace {

using namespace std::chrono_literals;
using testkeys::ManifestText;
using testkeys::Signer;

// The closing slash matters, because get joins base and file name without adding one.
constexpr char kBase1[] = "https://mirror1.orvanta.test/client/update/";
constexpr char kBase2[] = "https://mirror2.orvanta.test/client/update/";

// The same lower-level hash as hex text, ready to be put in a manifest entry.
std::string sha256Hex(std::string_view data) { return text::Hex(crypto::Sha256(crypto::AsBytes(data))); }

// Answers a file of a mirror base, with bytes.
void serve(const std::string& base, std::string_view file, std::string_view body, const json::Object& extra = {}) {
  auto u = HostOf(base);
  std::string path = base.substr(base.find('/', 8)) + std::string(file);
  json::Object script{{"host", u}, {"path", path}, {"bodyBase64", text::Base64(body)}};
  // The extra fields shape the failure: status, cutAfter, headers, or times for an answer that is
  // used up.
  for (auto& [k, v] : extra) script.Set(k, v);
  // ASSERT_TRUE returns only from this function. The calling test goes on, with the failure
  // recorded.
  ASSERT_TRUE(labctl::Script(script));
}

// Holds a fetcher and a store that share keys, clock and parser, so that a downloaded file goes
// through the real Install into a scratch folder.
class FetchTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing below is needed outside
    // the lab.
    if (!labctl::InLab()) GTEST_SKIP() << "outside the lab";
    ASSERT_TRUE(labctl::Reset());
    f_.Keys = {signer_.key};
    f_.RootCAs = labctl::CaPem();
    f_.Now = [] { return base::WallTime::clock::now(); };
    f_.UserAgent = "kvelo-svc";
    f_.Parse = ParseClientManifest;
    // No stagger: all tasks of a race start at once, and tests do not wait 400 ms for each further
    // mirror.
    f_.MirrorStagger = 0s;
    store_.Dir = files::Join(files::Join(scratch_.path(), "data"), "update");
    store_.Keys = f_.Keys;
    store_.Now = f_.Now;
    store_.Parse = ParseClientManifest;
    ASSERT_TRUE(store_.Ensure());
    // Captures this, so the store is looked up at the time of the call. The fetcher must not be
    // used after the fixture is gone.
    f_.Install = [this](const FileRef& ref, const Reader& read) { return store_.Install(ref, read); };
  }

  // A signed manifest at a base.
  void publish(const std::string& base, const std::string& raw) {
    serve(base, "manifest.json", raw);
    // The signature covers exactly the bytes served, so a test that changes the manifest must sign
    // it again.
    serve(base, "manifest.json.sig", signer_.sign(raw));
  }
  // Runs one fetch without the race and gives its stage. On the way it checks for every case that
  // Have is set exactly when the stage is "ok".
  std::string stageOf(const std::string& base, int64_t seen = 0, const std::string& saved = "",
                      base::Duration timeout = 20s) {
    auto got = f_.Manifest(base::Context::Background().WithTimeout(timeout), direct_, base, seen, saved);
    EXPECT_EQ(got.Have, got.Result.Stage == "ok");
    EXPECT_EQ(got.Result.Path, "direct");
    return got.Result.Stage;
  }

  // The order of these members matters: the dialer takes its lookup from the resolver, and both
  // paths take their dial function from the dialer.
  dns::Client resolver_{{.servers = {"1.1.1.1"}}};
  net::Dialer dialer_{{.lookup = resolver_.AsLookup()}};
  Path direct_{"direct", dialer_.AsDialFunc()};
  // Uses the same dialer as direct_, so the tests see two paths that differ only in name. They
  // check order and labels, not routing.
  Path tunnel_{"tunnel", dialer_.AsDialFunc()};
  Signer signer_;
  Fetcher<ClientManifest> f_;
  labtest::Scratch scratch_{"orv-fetch-"};
  Store<ClientManifest> store_;
};

// Each case breaks one step of fetchManifest, and the expected word shows which check stopped it.
TEST_F(FetchTest, StagesOfOneMirror) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string stage;
  };
  std::string good = ManifestText(8);
  // Trailing spaces bring the text to one byte over the limit. It is correctly signed, so only the
  // size can be the reason for refusal.
  std::string big = good + std::string(kManifestLimit + 1 - good.size(), ' ');
  std::vector<Case> cases = {
      {"good", [&] { publish(kBase1, good); }, "ok"},
      {"no manifest", [] {}, "notfound"},
      {"no signature", [&] { serve(kBase1, "manifest.json", good); }, "notfound"},
      {"redirect",
       [&] {
         ASSERT_TRUE(
             labctl::Script(json::Object{{"host", "mirror1.orvanta.test"},
                                         {"path", "/client/update/manifest.json"},
                                         {"redirect", "https://mirror2.orvanta.test/client/update/manifest.json"}}));
       },
       "http"},
      {"server error",
       [&] {
         serve(kBase1, "manifest.json", good, {{"status", 500}});
       },
       "http"},
      {"signature with a line feed",
       [&] {
         // The line feed makes the signature one byte longer. It is not trimmed, so the check on
         // the exact bytes fails.
         serve(kBase1, "manifest.json", good);
         serve(kBase1, "manifest.json.sig", signer_.sign(good) + "\n");
       },
       "sig"},
      {"signature too long",
       [&] {
         serve(kBase1, "manifest.json", good);
         // 1025 bytes, one over the limit: reading stops with "http" and the signature check is
         // never reached, hence not "sig".
         serve(kBase1, "manifest.json.sig", std::string(kSigLimit + 1, 's'));
       },
       "http"},
      {"another key",
       [&] {
         // A signer with a key of its own makes a well-formed signature, but that key is not among
         // f_.Keys.
         Signer other;
         serve(kBase1, "manifest.json", good);
         serve(kBase1, "manifest.json.sig", other.sign(good));
       },
       "sig"},
      {"manifest too large", [&] { publish(kBase1, big); }, "http"},
      {"cut body",
       [&] {
         // The connection breaks after 10 bytes. The short text must not reach the signature
         // check, which would call it "sig".
         serve(kBase1, "manifest.json", good, {{"cutAfter", 10}});
       },
       "http"},
      {"not a manifest", [&] { publish(kBase1, "<html>"); }, "bad"},
      {"expired", [&] { publish(kBase1, ManifestText(8, "2020-01-01T00:00:00Z")); }, "expired"},
  };
  for (const Case& c : cases) {
    // Clears the scripts of the case before. "no manifest" depends on it, since it scripts nothing
    // and expects a 404.
    ASSERT_TRUE(labctl::Reset());
    c.script();
    EXPECT_EQ(stageOf(kBase1), c.stage) << c.name;
  }
  // The request is a plain GET with our User-Agent.
  ASSERT_TRUE(labctl::Reset());
  publish(kBase1, good);
  ASSERT_EQ(stageOf(kBase1), "ok");
  auto reqs = labctl::Requests("mirror1.orvanta.test", "/client/update/manifest.json");
  ASSERT_TRUE(reqs && !reqs->empty());
  EXPECT_EQ(labctl::Header(reqs->back(), "user-agent"), "kvelo-svc");
}

TEST_F(FetchTest, SequenceNumbersNeverGoBack) {
  std::string seven = ManifestText(7);
  // Same number but another expiry date, hence other bytes. This is the pair that the comparison
  // with the saved manifest must tell apart.
  std::string otherSeven = ManifestText(7, "2091-01-01T00:00:00Z");
  struct Case {
    std::string offered;
    std::string saved;
    std::string stage;
  };
  // With 7 already seen: the same bytes pass, other bytes under 7 and the older 6 are stale, and 8
  // passes. In the last case nothing is saved, so another 7 passes as well.
  for (const Case& c :
       {Case{seven, seven, "ok"}, Case{otherSeven, seven, "stale"}, Case{ManifestText(6), seven, "stale"},
        Case{ManifestText(8), seven, "ok"}, Case{otherSeven, "", "ok"}}) {
    ASSERT_TRUE(labctl::Reset());
    publish(kBase1, c.offered);
    EXPECT_EQ(stageOf(kBase1, 7, c.saved), c.stage) << c.offered << " saved " << c.saved;
  }
}

TEST_F(FetchTest, FailuresOfTheConnectionAreNamed) {
  struct Case {
    std::string base;
    std::string stage;
  };
  // Each address fails at one point, so the pairs pin down the order of tests in classify. Expired
  // and not yet valid certificates both give "clock", while an unknown issuer and a wrong name
  // give "cert".
  for (const Case& c :
       {Case{"https://expired.orvanta.test/u/", "clock"}, Case{"https://notyet.orvanta.test/u/", "clock"},
        Case{"https://unknown-ca.orvanta.test/u/", "cert"}, Case{"https://wrong-name.orvanta.test/u/", "cert"},
        Case{"https://nowhere.orvanta.test/u/", "dns"}, Case{"https://mirror1.orvanta.test:444/u/", "tcp"},
        Case{"https://reset.orvanta.test/u/", "tls"}, Case{"https://alert.orvanta.test/u/", "tls"}}) {
    EXPECT_EQ(stageOf(c.base), c.stage) << c.base;
  }
  // A context that ends while the connect still waits.
  EXPECT_EQ(stageOf("https://blackhole.orvanta.test/u/", 0, "", 300ms), "tcp");
  // Here the connection was made and the handshake had at least begun, so classify gives "http"
  // and the ended context turns that into "timeout". The line above stays "tcp" because no
  // handshake had begun.
  EXPECT_EQ(stageOf("https://hang.orvanta.test/u/", 0, "", 1s), "timeout");
}

TEST_F(FetchTest, RaceKeepsTheNewestManifest) {
  publish(kBase1, ManifestText(9));
  publish(kBase2, ManifestText(8));
  auto ctx = base::Context::Background().WithTimeout(30s);
  // With waitAll the race returns only after all four tasks, two mirrors over two paths, so the
  // count below is exact.
  auto r = f_.Manifests(ctx, {kBase1, kBase2}, 0, true, {direct_, tunnel_}, "");
  ASSERT_TRUE(r.best);
  EXPECT_EQ(r.best->m.seq, 9);
  EXPECT_EQ(r.best->Base, kBase1);
  EXPECT_EQ(r.best->Raw, ManifestText(9));
  ASSERT_EQ(r.results.size(), 4u);
  std::vector<std::string> seen;
  for (const auto& m : r.results) seen.push_back(m.Host + "/" + m.Path + "/" + m.Stage);
  // Results come in the order of arrival, which differs from run to run, so they are sorted before
  // the comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"mirror1.orvanta.test/direct/ok", "mirror1.orvanta.test/tunnel/ok",
                                            "mirror2.orvanta.test/direct/ok", "mirror2.orvanta.test/tunnel/ok"}));

  // Without waiting for every task, a long grace still takes the newer one that comes later.
  ASSERT_TRUE(labctl::Reset());
  publish(kBase1, ManifestText(8));
  publish(kBase2, ManifestText(9));
  // Replaces the manifest answer of mirror2 by the same bytes sent 300 ms later, while its
  // signature stays as published. Version 8 from mirror1 should therefore arrive first and start
  // the grace.
  ASSERT_TRUE(labctl::Script(json::Object{{"host", "mirror2.orvanta.test"},
                                          {"path", "/client/update/manifest.json"},
                                          {"delayMs", 300},
                                          {"bodyBase64", text::Base64(ManifestText(9))}}));
  // Far longer than the delay, so a slow machine does not spoil the test. The race still ends
  // early, as soon as the second and last result is in.
  f_.ManifestGrace = 20s;
  r = f_.Manifests(ctx, {kBase1, kBase2}, 0, false, {direct_}, "");
  ASSERT_TRUE(r.best);
  EXPECT_EQ(r.best->m.seq, 9);
}

TEST_F(FetchTest, RaceEndsWithItsContext) {
  // No mirrors or no paths means no tasks, and the race returns at once. Without that early return
  // it would wait forever, as this context has no deadline.
  EXPECT_TRUE(f_.Manifests(base::Context::Background(), {}, 0, true, {direct_}, "").results.empty());
  EXPECT_TRUE(f_.Manifests(base::Context::Background(), {kBase1}, 0, true, {}, "").results.empty());

  // Tasks that have not started when the context ends report "timeout"; the race returns after the drain.
  f_.MirrorStagger = 1h;
  auto ended = base::Context::Background().WithTimeout(200ms);
  auto r = f_.Manifests(ended, {"https://blackhole.orvanta.test/u/", kBase2}, 0, true, {direct_}, "");
  EXPECT_FALSE(r.best);
  // Both tasks deliver within the drain, although the context is over by then.
  ASSERT_EQ(r.results.size(), 2u);
  std::map<std::string, std::string> stages;
  // Keyed by host, since the order in which the two results arrive is not fixed.
  for (const auto& m : r.results) stages[m.Host] = m.Stage;
  // The first task was connecting when the context ended; the second never started.
  EXPECT_EQ(stages, (std::map<std::string, std::string>{{"blackhole.orvanta.test", "tcp"},
                                                        {"mirror2.orvanta.test", "timeout"}}));
}

// Two downloads from the same won manifest: the first runs into the limit of content failures, the
// second has failures of both kinds and still succeeds.
TEST_F(FetchTest, DownloadTriesTheWinnerFirstAndStopsAfterTwoBadFiles) {
  std::string body(300000, 'd');
  std::string entry =
      fmt::format(R"({{"version":"1.5.0","sha256":"{}","size":{},"path":"OrvantaVPN-1.5.0-setup.exe","rollout":100}})",
                  sha256Hex(body), body.size());
  publish(kBase2, ManifestText(9, "2090-01-01T00:00:00Z", entry));
  auto ctx = base::Context::Background().WithTimeout(60s);
  auto won = f_.Manifest(ctx, direct_, kBase2, 0, "");
  ASSERT_TRUE(won.Have);
  // A reference into won, which must therefore live as long as e is used.
  const ClientEntry& e = won.m.entries.at(0);
  FileRef ref{.Key = e.version, .Sha256 = e.sha256, .Size = e.size, .Path = e.path};
  auto results = [](const Downloaded& d) {
    std::vector<std::string> out;
    // The first seven characters of the host, "mirror1" or "mirror2", are enough to tell them
    // apart.
    for (const auto& m : d.results) out.push_back(m.Host.substr(0, 7) + "/" + m.Path + "/" + m.Stage);
    return out;
  };

  // Wrong bytes on the winner and on the next mirror: the third attempt is never made.
  serve(kBase2, e.path, std::string(body.size(), 'x'));
  // Both wrong files have the right length, so they pass the size checks and fail only by their
  // hash.
  serve(kBase1, e.path, std::string(body.size(), 'y'));
  auto d = f_.File(ctx, won, {kBase1, kBase2}, ref, {direct_, tunnel_});
  EXPECT_FALSE(d.ok);
  // Four attempts were possible. The winner comes first although it is second in the list of
  // bases, and after two hashes the loop stops.
  EXPECT_EQ(results(d), (std::vector<std::string>{"mirror2/direct/hash", "mirror1/direct/hash"}));

  // A length announced one byte too long is refused without reading; a missing file is only a failure of that
  // mirror; then the file arrives through the tunnel.
  ASSERT_TRUE(labctl::Reset());
  // The whole file stays as the lasting answer. The script after it applies to one request only
  // and goes first, so mirror2 fails over direct and succeeds over tunnel.
  serve(kBase2, e.path, body);
  serve(kBase2, e.path, body + "!",
        {{"headers", json::Object{{"content-length", std::to_string(body.size() + 1)}}}, {"times", 1}});
  d = f_.File(ctx, won, {kBase1, kBase2}, ref, {direct_, tunnel_});
  EXPECT_TRUE(d.ok);
  // One "size" counts towards the limit of two and the two "notfound" do not, so the fourth
  // attempt is still allowed.
  EXPECT_EQ(results(d), (std::vector<std::string>{"mirror2/direct/size", "mirror1/direct/notfound",
                                                  "mirror1/tunnel/notfound", "mirror2/tunnel/ok"}));
  EXPECT_TRUE(store_.OnDisk(ref));
}

// A body that the connection cut short, over HTTP/2 or HTTP/1.1, is a mirror without the right answer: a manifest or
// signature cut so is no forgery, and a download cut so is no bad file, so that every other mirror is still tried.
TEST_F(FetchTest, ABodyCutShortIsABrokenConnectionOverEitherProtocol) {
  std::string body(300000, 'd');
  std::string entry =
      fmt::format(R"({{"version":"1.5.0","sha256":"{}","size":{},"path":"OrvantaVPN-1.5.0-setup.exe","rollout":100}})",
                  sha256Hex(body), body.size());
  std::string good = ManifestText(9, "2090-01-01T00:00:00Z", entry);
  struct Case {
    const char* name;
    std::string base, other;
  };
  // The same mirrors on two ports. The name of each case is also the protocol that the lab is
  // expected to record for it.
  for (const Case& c : {Case{"h2", kBase1, kBase2}, Case{"http/1.1", "https://mirror1.orvanta.test:8443/client/update/",
                                                         "https://mirror2.orvanta.test:8443/client/update/"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(labctl::Reset());
    serve(c.base, "manifest.json", good, {{"cutAfter", 10}});
    serve(c.base, "manifest.json.sig", signer_.sign(good));
    EXPECT_EQ(stageOf(c.base), "http");
    // The manifest is whole again, so this time the cut signature alone must cause the "http".
    serve(c.base, "manifest.json", good);
    serve(c.base, "manifest.json.sig", signer_.sign(good), {{"cutAfter", 10}});
    EXPECT_EQ(stageOf(c.base), "http");
    auto sent = labctl::Requests("mirror1.orvanta.test", "/client/update/manifest.json.sig");
    ASSERT_TRUE(sent && !sent->empty());
    // Makes sure the case really ran over the protocol it is named after. Otherwise both rounds
    // could test the same one.
    EXPECT_EQ(*sent->back().Find("protocol")->AsString(), c.name);

    serve(c.base, "manifest.json.sig", signer_.sign(good));
    auto ctx = base::Context::Background().WithTimeout(60s);
    auto won = f_.Manifest(ctx, direct_, c.base, 0, "");
    ASSERT_TRUE(won.Have);
    const ClientEntry& e = won.m.entries.at(0);
    FileRef ref{.Key = e.version, .Sha256 = e.sha256, .Size = e.size, .Path = e.path};
    // The winner breaks off after 1000 of 300000 bytes on every request. The other mirror does so
    // once and then sends the whole file.
    serve(c.base, e.path, body, {{"cutAfter", 1000}});
    serve(c.other, e.path, body);
    serve(c.other, e.path, body, {{"cutAfter", 1000}, {"times", 1}});
    auto d = f_.File(ctx, won, {c.base, c.other}, ref, {direct_, tunnel_});
    EXPECT_TRUE(d.ok);
    std::vector<std::string> stages;
    for (const auto& m : d.results) stages.push_back(m.Host.substr(0, 7) + "/" + m.Path + "/" + m.Stage);
    // Three broken transfers come before the success. If they counted as content failures, the
    // loop would have stopped after the second.
    EXPECT_EQ(stages, (std::vector<std::string>{"mirror1/direct/http", "mirror2/direct/http", "mirror1/tunnel/http",
                                                "mirror2/tunnel/ok"}));
    EXPECT_TRUE(store_.OnDisk(ref));
  }
}

// Follows one number through a save, the loss of the state file and a new store: what was seen
// must not be forgotten.
TEST_F(FetchTest, AReplayedManifestIsRefusedAlsoAfterARestart) {
  // A check saves what the race brought, as the updaters do.
  publish(kBase1, ManifestText(8));
  auto ctx = base::Context::Background().WithTimeout(30s);
  auto seen = store_.SeenManifest(store_.State().seq);
  // The number and the raw bytes go in together, because the race needs the bytes to accept the
  // same manifest again.
  auto r = f_.Manifests(ctx, {kBase1}, seen.seq, true, {direct_}, seen.raw);
  ASSERT_TRUE(r.best);
  ASSERT_TRUE(store_.SaveManifest(r.best->Raw, r.best->Sig, r.best->m));

  // A new program over the same folder, its state file lost: the saved manifest still holds the number.
  ASSERT_TRUE(files::RemoveFile(files::Join(store_.Dir, kStateFile)));
  Store<ClientManifest> restarted;
  restarted.Dir = store_.Dir;
  restarted.Keys = store_.Keys;
  restarted.Now = store_.Now;
  restarted.Parse = ParseClientManifest;
  struct Case {
    std::string offered, stage;
  };
  // Against the saved 8: 7 is older, 8 with another expiry has other bytes, 8 as saved is the same
  // manifest, and 9 is newer.
  for (const Case& c : {Case{ManifestText(7), "stale"}, Case{ManifestText(8, "2091-01-01T00:00:00Z"), "stale"},
                        Case{ManifestText(8), "ok"}, Case{ManifestText(9), "ok"}}) {
    ASSERT_TRUE(labctl::Reset());
    publish(kBase1, c.offered);
    auto again = restarted.SeenManifest(restarted.State().seq);
    // The loop saves nothing, so the number stays 8 in each round, also after an accepted 9.
    EXPECT_EQ(again.seq, 8);
    auto replay = f_.Manifests(ctx, {kBase1}, again.seq, true, {direct_}, again.raw);
    ASSERT_EQ(replay.results.size(), 1u);
    EXPECT_EQ(replay.results[0].Stage, c.stage) << c.offered;
  }
}

// Needs no lab, since both functions work on text alone.
TEST(Stages, PhrasesAndHosts) {
  EXPECT_EQ(StageText("ok"), "отвечает");
  // Users read one phrase for both words, though the results keep them apart.
  EXPECT_EQ(StageText("hash"), StageText("size"));
  EXPECT_EQ(StageText("weird"), "причина weird");
  EXPECT_EQ(HostOf("https://m.example:8443/u/"), "m.example");
  EXPECT_EQ(HostOf("https://[2001:db8::1]:443/u/"), "2001:db8::1");
  EXPECT_EQ(HostOf("not a url"), "?");
}

}  // namespace
}  // namespace doctor::updcore
