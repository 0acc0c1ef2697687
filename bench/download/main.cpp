// The memory a download costs (download.rss_gain_mb): the peak resident size while the update core fetches 64 MiB
// from a lab mirror into a store, hashing as it streams, and verifies the stored file, over the size before.
#include <cstdio>
#include <fstream>
#include <string>

#include "base/crypto/hash.hpp"
#include "base/log.hpp"
#include "base/text/encoding.hpp"
#include "doctor/updcore/fetch.hpp"
#include "lab/control/control.hpp"
#include "lab/testing/scratch.hpp"
#include "net/dns/client.hpp"
#include "os/files/files.hpp"

namespace {

using namespace std::chrono_literals;
using namespace doctor::updcore;

constexpr int64_t kSize = 64LL * 1024 * 1024;
// Every lab web host serves /bytes/<n>: n bytes, byte i being i mod 256.
constexpr char kBase[] = "https://mirror1.orvanta.test/bytes/";

// A status line of this process in kB ("VmRSS", "VmHWM").
long statusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Lets the peak start again from the present size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string expectedSha() {
  crypto::Sha256Stream h;
  std::string block(1 << 16, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i % 256);
  for (int64_t done = 0; done < kSize; done += int64_t(block.size())) h.Update(crypto::AsBytes(block));
  return text::Hex(h.Finish());
}

}  // namespace

int main() {
  if (!labctl::InLab()) {
    std::fprintf(stderr, "bench-download: runs only inside the lab\n");
    return 1;
  }
  labtest::Scratch scratch("orv-bench-download-");
  Store<ClientManifest> store;
  store.Dir = files::Join(files::Join(scratch.path(), "data"), "update");
  store.Now = [] { return base::WallTime::clock::now(); };
  store.Parse = ParseClientManifest;
  if (auto made = store.Ensure(); !made) {
    std::fprintf(stderr, "bench-download: %s\n", made.error().Message().c_str());
    return 1;
  }
  FileRef ref{.Key = "1", .Sha256 = expectedSha(), .Size = kSize, .Path = std::to_string(kSize)};

  dns::Client resolver({.servers = {"1.1.1.1"}});
  net::Dialer dialer({.lookup = resolver.AsLookup()});
  Fetcher<ClientManifest> f;
  f.RootCAs = labctl::CaPem();
  f.Now = store.Now;
  f.UserAgent = "kvelo-svc";
  f.Parse = ParseClientManifest;
  f.Install = [&](const FileRef& r, const Reader& read) { return store.Install(r, read); };
  Path direct{"direct", dialer.AsDialFunc()};
  Fetcher<ClientManifest>::Got winner{.Have = true, .Base = kBase, .Path = direct};

  resetPeak();
  long before = statusKb("VmRSS");
  auto got = f.File(base::Context::Background().WithTimeout(5min), winner, {kBase}, ref, {direct});
  bool verified = got.ok && store.OnDisk(ref);
  long peak = statusKb("VmHWM");
  if (!verified) {
    std::fprintf(stderr, "bench-download: the download failed (%s)\n",
                 got.results.empty() ? "no attempt" : got.results.back().Stage.c_str());
    return 1;
  }
  std::printf("download.rss_gain_mb %.2f\n", double(peak - before) / 1024.0);
  return 0;
}
