// The network half of both updaters: a staggered race that asks every mirror over every network path for the signed
// manifest and keeps the newest that verifies, and a download that tries the winning mirror and path first.
//
// Nothing here raises an error to the caller: each failure of a mirror over a path becomes a short stage word in
// that pair's MirrorResult, from which the users build their explanation (StageText, HostOf).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "doctor/updcore/manifest.hpp"
#include "doctor/updcore/store.hpp"
#include "net/socket.hpp"

namespace http {
class Body;
}

namespace doctor::updcore {

using namespace std::chrono_literals;

inline constexpr size_t kSigLimit = 1024;

// A network path: "direct" past the tunnel, "tunnel" through it. The fetcher opens connections only this way.
struct Path {
  std::string Name;
  net::DialFunc Dial;
};

struct MirrorResult {
  std::string Host;  // the mirror's host without port; "?" when the base is not a URL
  std::string Path;  // the path's name
  std::string Stage;

  friend bool operator==(const MirrorResult&, const MirrorResult&) = default;
};

// The settings both users share; the manifest type adds its parse and install functions.
struct FetchConfig {
  std::vector<PublicKey> Keys;
  std::optional<std::string> RootCAs;  // PEM; none: the system's roots
  std::function<base::WallTime()> Now;
  std::string UserAgent;
  base::Duration TLSTimeout = 10s;
  base::Duration HeaderTimeout = 15s;
  base::Duration MirrorStagger = 400ms;
  base::Duration ManifestGrace = 800ms;
  base::Duration Drain = 200ms;
};

// The Russian phrase for a stage word.
std::string StageText(std::string_view stage);
// The host of an address without port or IPv6 brackets; "?" when it is not a URL.
std::string HostOf(std::string_view address);
// All bytes of a body, or "слишком большой ответ" past the limit.
base::Result<std::string> readAllLimited(const base::Context& ctx, http::Body& body, size_t limit);
// The stage of a failed request, from its error and whether a TLS handshake began and ended.
std::string classify(const base::Context& ctx, const base::Error& failure, bool handshakeStarted, bool handshakeDone);

// One GET of a mirror's file; the body is open only with stage "ok".
struct Fetched {
  std::string stage;
  std::unique_ptr<http::Body> body;
  std::optional<uint64_t> length;  // the announced length
  ~Fetched();
  Fetched();
  Fetched(Fetched&&) noexcept;
  Fetched& operator=(Fetched&&) noexcept;
};
Fetched get(const FetchConfig& c, const base::Context& ctx, const net::DialFunc& dial, const std::string& base,
            std::string_view file);

// The manifest type erased, so that the race lives in one place for both manifest types.
struct AnyManifest {
  std::shared_ptr<const void> value;
  int64_t seq = 0;
  bool expired = false;
};
using AnyParse = std::function<base::Result<AnyManifest>(std::string_view raw)>;

struct AnyGot {
  bool Have = false;
  AnyManifest M;
  std::string Raw, Sig, Base;
  updcore::Path Path;
  MirrorResult Result;
};
AnyGot fetchManifest(const FetchConfig& c, const base::Context& ctx, const updcore::Path& path, const std::string& base,
                     int64_t seen, const std::string& savedRaw, const AnyParse& parse);
struct AnyRace {
  std::optional<AnyGot> best;
  std::vector<MirrorResult> results;
};
AnyRace race(const FetchConfig& c, const base::Context& ctx, const std::vector<std::string>& bases, int64_t seen,
             bool waitAll, const std::vector<updcore::Path>& paths, const std::string& savedRaw, AnyParse parse);
using InstallFunc = std::function<base::Status(const FileRef&, const Reader&)>;
struct Downloaded {
  std::vector<MirrorResult> results;
  bool ok = false;
};
Downloaded download(const FetchConfig& c, const base::Context& ctx, const std::string& firstBase,
                    const updcore::Path& firstPath, const std::vector<std::string>& bases, const FileRef& ref,
                    const std::vector<updcore::Path>& paths, const InstallFunc& install);

// The fetcher of one manifest type; the users make one for each attempt.
template <typename M>
struct Fetcher : FetchConfig {
  std::function<base::Result<M>(std::string_view)> Parse;
  InstallFunc Install;

  struct Got {
    bool Have = false;
    M m{};
    std::string Raw, Sig, Base;
    updcore::Path Path;
    MirrorResult Result;
  };

  struct Race {
    std::optional<Got> best;
    std::vector<MirrorResult> results;
  };

  // Asks every base over every path; the best manifest (none when no mirror gave one) and every result in the
  // order of arrival.
  Race Manifests(const base::Context& ctx, const std::vector<std::string>& bases, int64_t seen, bool waitAll,
                 const std::vector<updcore::Path>& paths, const std::string& savedRaw) const {
    auto r = race(*this, ctx, bases, seen, waitAll, paths, savedRaw, anyParse());
    Race out{.results = std::move(r.results)};
    if (r.best) out.best = typed(std::move(*r.best));
    return out;
  }

  Got Manifest(const base::Context& ctx, const updcore::Path& path, const std::string& base, int64_t seen,
               const std::string& savedRaw) const {
    return typed(fetchManifest(*this, ctx, path, base, seen, savedRaw, anyParse()));
  }

  Downloaded File(const base::Context& ctx, const Got& winner, const std::vector<std::string>& bases,
                  const FileRef& ref, const std::vector<updcore::Path>& paths) const {
    return download(*this, ctx, winner.Base, winner.Path, bases, ref, paths, Install);
  }

 private:
  AnyParse anyParse() const {
    return [parse = Parse, now = Now](std::string_view raw) -> base::Result<AnyManifest> {
      auto m = parse(raw);
      if (!m) return base::Fail(m.error());
      auto held = std::make_shared<const M>(std::move(*m));
      return AnyManifest{held, held->GetSeq(), held->Expired(now())};
    };
  }

  static Got typed(AnyGot g) {
    Got out{.Have = g.Have,
            .Raw = std::move(g.Raw),
            .Sig = std::move(g.Sig),
            .Base = std::move(g.Base),
            .Path = std::move(g.Path),
            .Result = std::move(g.Result)};
    if (g.Have) out.m = *std::static_pointer_cast<const M>(g.M.value);
    return out;
  }
};

}  // namespace doctor::updcore
