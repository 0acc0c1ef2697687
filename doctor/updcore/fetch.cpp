// The manifest race, the download and the stage words of their outcomes.
#include "doctor/updcore/fetch.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "base/text/number.hpp"
#include "doctor/updcore/util.hpp"
#include "net/dns/client.hpp"
#include "net/http/client.hpp"
#include "net/tls/tls.hpp"
#include "net/url/url.hpp"

namespace doctor::updcore {
namespace {

// Counts only outcomes that point at the file or the disk: "size", "hash" and "disk". Two of them
// end the download even with mirrors left, while connection failures and a 404 never count towards
// it.
constexpr int kContentFailureLimit = 2;

// Both views point at string literals, so a phrase stays valid for the whole run.
struct stagePhrase {
  std::string_view stage, phrase;
};
// Searched from the top by exact word. A stage added elsewhere needs a row here, or users see the
// raw word behind the fallback prefix of StageText.
constexpr stagePhrase kStages[] = {
    {"ok", "отвечает"},
    {"notfound", "сайт отвечает, новых версий на нём нет"},
    {"http", "нет нужного ответа"},
    {"timeout", "не ответило вовремя"},
    {"canceled", "остановили"},
    {"dns", "имя не нашлось"},
    {"tcp", "нет соединения"},
    {"tls", "защищённое соединение не установилось"},
    {"cert", "сертификат не принят"},
    {"clock", "сертификат не прошёл по времени"},
    {"sig", "подпись не сошлась"},
    {"bad", "непонятный ответ"},
    {"expired", "список версий устарел"},
    {"stale", "список версий старее уже виденного"},
    {"size", "файл не совпал со списком версий"},
    {"hash", "файл не совпал со списком версий"},
    {"disk", "файл не записался на диск"},
    {"hosts", "имя вписано в файл hosts"},
};

// A file name as one URL path segment: everything but the unreserved characters escaped.
std::string escapeSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable must be unsigned: with a signed char, a UTF-8 byte above 127 would be
  // negative and ch >> 4 would index before kHex.
  for (unsigned char ch : name) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~';
    if (plain) {
      out.push_back(char(ch));
    } else {
      // High half first, then low half: a space (0x20) becomes "%20" and a slash (0x2F) becomes
      // "%2F", so a slash in a name cannot start another path segment.
      out += {'%', kHex[ch >> 4], kHex[ch & 15]};
    }
  }
  return out;
}

// The cast drops any fraction, so a setting under one millisecond becomes 0.
std::chrono::milliseconds ms(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// The stage of a fetch that failed before or while its body was read: the context's end turns "http" to "timeout".
std::string fetchStage(const base::Context& ctx, const std::string& stage) {
  // Only the vague "http" is replaced. A more exact word such as "dns", "tcp" or "cert" stays,
  // even when the context has ended by now.
  return stage == "http" && ctx.Ended() ? "timeout" : stage;
}

// One small file of a mirror read whole under its limit; nullopt with the stage when that fails.
std::optional<std::string> fetchSmall(const FetchConfig& c, const base::Context& ctx, const updcore::Path& path,
                                      const std::string& base, std::string_view file, size_t limit,
                                      std::string& stage) {
  auto f = get(c, ctx, path.Dial, base, file);
  if (f.stage != "ok") {
    stage = fetchStage(ctx, f.stage);
    return std::nullopt;
  }
  auto body = readAllLimited(ctx, *f.body, limit);
  // Once the stream is destroyed here, the destructor of f finds a null body and skips its Close.
  f.body.reset();
  if (body) return std::move(*body);
  // A body past its limit and a connection broken midway end in the same word: "http", or
  // "timeout" if the context has ended.
  stage = fetchStage(ctx, "http");
  return std::nullopt;
}

}  // namespace

// These members are defined here because the header only forward-declares http::Body, and
// unique_ptr needs the complete type to destroy it.
Fetched::Fetched() = default;
Fetched::~Fetched() {
  // A moved-from object has a null body, so a stream handed on by a move is not closed by its
  // former holder.
  if (body) body->Close();
}
Fetched::Fetched(Fetched&&) noexcept = default;
Fetched& Fetched::operator=(Fetched&&) noexcept = default;

std::string StageText(std::string_view stage) {
  for (const stagePhrase& s : kStages) {
    if (s.stage == stage) return std::string(s.phrase);
  }
  // An unknown word still gives a readable text rather than an empty one: "weird" becomes "причина
  // weird".
  return "причина " + std::string(stage);
}

std::string HostOf(std::string_view address) {
  auto u = url::Parse(address);
  if (!u || u->host.empty()) return "?";
  return u->HostName();
}

base::Result<std::string> readAllLimited(const base::Context& ctx, http::Body& body, size_t limit) {
  auto all = http::ReadCapped(ctx, body, limit);
  if (!all) return all;
  // The limit itself is allowed: a signature of 1024 bytes passes kSigLimit and one of 1025 fails.
  // The check is needed because ReadCapped can succeed with more than limit bytes.
  if (all->size() > limit) return base::Fail("слишком большой ответ", base::errc::kTooLarge);
  return all;
}

// The order of the tests decides the word. Certificate and name errors are known by their own
// codes and come first, since a refused certificate also leaves the handshake unfinished and would
// otherwise be called "tls".
std::string classify(const base::Context& ctx, const base::Error& failure, bool handshakeStarted, bool handshakeDone) {
  if (failure.Is(tls::kBadTime)) return "clock";
  if (failure.Is(tls::kCertificate) || failure.Is(tls::kWrongName) || failure.Is(tls::kUnknownIssuer) ||
      failure.Is(tls::kBadCertificate)) {
    return "cert";
  }
  if (failure.Is(dns::kDns)) return "dns";
  // A handshake cut off by the end of the context is not blamed on TLS. It falls through to
  // "canceled" or to "http", which fetchStage then turns into "timeout".
  if (handshakeStarted && !handshakeDone && !ctx.Ended()) return "tls";
  // Tested before cancellation, so a connect that was still waiting when the context ended is
  // "tcp", not "timeout" or "canceled".
  if (!handshakeStarted) return "tcp";
  if (ctx.Ended() && ctx.Err().error().Is(base::errc::kCanceled)) return "canceled";
  return "http";
}

Fetched get(const FetchConfig& c, const base::Context& ctx, const net::DialFunc& dial, const std::string& base,
            std::string_view file) {
  Fetched out;
  std::string address = base + escapeSegment(file);
  auto parsed = url::Parse(address);
  // Plain http is refused before any connection is made. The empty dial is caught here too,
  // because calling an empty std::function throws.
  if (!parsed || parsed->scheme != "https" || parsed->host.empty() || !dial) {
    out.stage = "bad";
    return out;
  }
  http::ClientOptions o;
  // The path decides how the connection is made, whatever network the HTTP layer names.
  o.dial = [dial](const base::Context& dctx, std::string_view, std::string_view addr) {
    return dial(dctx, "tcp", addr);
  };
  o.tls.verify = tls::Verify::kDuringHandshake;
  if (c.RootCAs) o.tls.verifyOptions.rootsPem = *c.RootCAs;
  o.protocol = http::Protocol::kAuto;
  o.limits.connect = std::chrono::hours(24);  // the context bounds the connection
  o.limits.tls = ms(c.TLSTimeout);
  o.limits.headers = ms(c.HeaderTimeout);
  o.limits.maxBody = uint64_t(kMaxFileSize) + 2;  // the readers cap their own reads
  // Without compression the announced length is that of the file itself, which download compares
  // with ref.Size.
  o.gzip = false;
  o.userAgent = c.UserAgent;

  auto r = http::Client(o).Start(ctx, {.method = "GET", .url = address});
  if (!r) {
    const base::Error& e = r.error();
    // The error's stage mark tells how far the request came: a dial error means no handshake
    // began, a TLS error means it began but did not end, and any other error means it was over.
    bool started = !e.Is(http::kDialStage);
    bool done = started && !e.Is(http::kTlsStage);
    out.stage = classify(ctx, e, started, done);
    return out;
  }
  if (r->status != 200) {
    // The stream was not moved into out, so the destructor of Fetched would not close it.
    if (r->stream) r->stream->Close();
    // Every status but 200 is a failure, including other 2xx codes and redirects. Only 404 has its
    // own word, because it shows a working mirror that lacks the file.
    out.stage = r->status == 404 ? "notfound" : "http";
    return out;
  }
  out.stage = "ok";
  out.body = std::move(r->stream);
  if (auto len = r->headers.Get("Content-Length")) {
    // A missing or unreadable header leaves length empty. That is no failure: download then skips
    // its early size check and relies on install.
    if (auto n = text::ParseUint<uint64_t>(*len)) out.length = *n;
  }
  return out;
}

AnyGot fetchManifest(const FetchConfig& c, const base::Context& ctx, const updcore::Path& path, const std::string& base,
                     int64_t seen, const std::string& savedRaw, const AnyParse& parse) {
  // Have starts false and is set only at the very end, so each early return carries just the
  // mirror, the path and a stage.
  AnyGot got{.Base = base, .Path = path, .Result = {HostOf(base), path.Name, ""}};
  // A reference into got, so that every assignment below, also those made inside fetchSmall, lands
  // in the result that is returned.
  std::string& stage = got.Result.Stage;

  auto raw = fetchSmall(c, ctx, path, base, "manifest.json", kManifestLimit, stage);
  if (!raw) return got;
  auto sig = fetchSmall(c, ctx, path, base, "manifest.json.sig", kSigLimit, stage);
  if (!sig) return got;

  // The signature is tested on the bytes before anything in them is parsed.
  if (!VerifySignature(c.Keys, *raw, *sig)) {
    stage = "sig";
    return got;
  }
  auto m = parse(*raw);
  if (!m) {
    stage = "bad";
    return got;
  }
  if (m->expired) {
    stage = "expired";
    return got;
  }
  // A mirror may offer again exactly the manifest already saved, but no other one under the same number.
  if (m->seq < seen || (m->seq == seen && !savedRaw.empty() && *raw != savedRaw)) {
    stage = "stale";
    return got;
  }
  stage = "ok";
  got.Have = true;
  got.M = std::move(*m);
  got.Raw = std::move(*raw);
  got.Sig = std::move(*sig);
  return got;
}

// Starts one detached task for each pair of path and mirror and collects their results as they
// arrive. It ends when all have delivered, when the grace after the first good manifest runs out
// (only without waitAll), or when the drain after the context's end is over.
AnyRace race(const FetchConfig& c, const base::Context& ctx, const std::vector<std::string>& bases, int64_t seen,
             bool waitAll, const std::vector<updcore::Path>& paths, const std::string& savedRaw, AnyParse parse) {
  struct task {
    std::string base;
    updcore::Path path;
  };
  std::vector<task> tasks;
  // Paths form the outer loop, so every mirror is asked over the first path before the second path
  // gets its turn in the stagger.
  for (const updcore::Path& p : paths) {
    for (const std::string& b : bases) tasks.push_back({b, p});
  }
  if (tasks.empty()) return {};

  // Room for every task, so that none ever waits to deliver, also after the race has returned.
  base::Queue<AnyGot> results(tasks.size());
  // Detached tasks can outlive this call, so they share ownership of the settings and the parser
  // and copy the rest instead of holding the caller's references.
  auto config = std::make_shared<const FetchConfig>(c);
  auto sharedParse = std::make_shared<const AnyParse>(std::move(parse));
  for (size_t k = 0; k < tasks.size(); ++k) {
    base::Detach("update-mirror", [config, sharedParse, results, ctx, seen, savedRaw, t = tasks[k], k] {
      // The preset "timeout" is what gets delivered if the context ends while the task still waits
      // for its turn.
      AnyGot got{.Base = t.base, .Path = t.path, .Result = {HostOf(t.base), t.path.Name, "timeout"}};
      // Task k starts k staggers late: at 400 ms, four tasks start at 0, 400, 800 and 1200 ms.
      if (SleepCtx(ctx, config->MirrorStagger * int64_t(k))) {
        bool ran = base::RunGuarded(
            "update-mirror", [&] { got = fetchManifest(*config, ctx, t.path, t.base, seen, savedRaw, *sharedParse); });
        if (!ran) got = AnyGot{.Base = t.base, .Path = t.path, .Result = {HostOf(t.base), t.path.Name, "bad"}};
      }
      // Every way through the task ends here with one result, which is what lets the count below
      // reach tasks.size().
      results.TryPush(std::move(got));
    });
  }

  AnyRace out;
  size_t delivered = 0;
  // Stands in for a signal that is not wanted yet, so that Select can take the same four arms in
  // each round.
  const base::Signal never;
  std::optional<base::Timer> grace, drain;
  bool contextEnded = false;
  enum class event { kResult, kContext, kGrace, kDrain };
  while (true) {
    std::optional<AnyGot> item;
    event ev = base::Select(base::On(results,
                                     [&](std::optional<AnyGot> g) {
                                       item = std::move(g);
                                       return event::kResult;
                                     }),
                            base::On(contextEnded ? never : ctx.Done(), [] { return event::kContext; }),
                            base::On(grace ? grace->Fired() : never, [] { return event::kGrace; }),
                            base::On(drain ? drain->Fired() : never, [] { return event::kDrain; }));
    if (ev == event::kGrace || ev == event::kDrain) break;
    if (ev == event::kContext) {
      contextEnded = true;
      // Results are still accepted during the drain, which gives tasks stopped by the context time
      // to report their stage.
      drain.emplace(ctx.clock(), c.Drain);
      continue;
    }
    if (!item) break;
    ++delivered;
    // Copied before item may be moved into best below.
    out.results.push_back(item->Result);
    // Strictly greater, so among equal numbers the first to arrive stays the best.
    if (item->Have && (!out.best || item->M.seq > out.best->M.seq)) {
      out.best = std::move(*item);
      // The grace runs from the first good manifest. A newer one replaces best but does not extend
      // the wait.
      if (!waitAll && !grace) grace.emplace(ctx.clock(), c.ManifestGrace);
    }
    if (delivered == tasks.size()) break;
  }
  return out;
}

// Tries one mirror and path after another, never two at once, until install succeeds, the context
// ends or the limit of content failures is reached. Each attempt made leaves one entry in results,
// in order.
Downloaded download(const FetchConfig& c, const base::Context& ctx, const std::string& firstBase,
                    const updcore::Path& firstPath, const std::vector<std::string>& bases, const FileRef& ref,
                    const std::vector<updcore::Path>& paths, const InstallFunc& install) {
  struct attempt {
    std::string base;
    // Points into the caller's firstPath or paths, both of which outlive this call.
    const updcore::Path* path;
  };
  std::vector<attempt> attempts;
  bool haveFirst = !firstBase.empty() && firstPath.Dial;
  if (haveFirst) attempts.push_back({firstBase, &firstPath});
  for (const updcore::Path& p : paths) {
    for (const std::string& b : bases) {
      // The winning pair already stands at the front. With mirror2 over direct as the winner, the
      // order is mirror2/direct, mirror1/direct, mirror1/tunnel, mirror2/tunnel.
      if (haveFirst && b == firstBase && p.Name == firstPath.Name) continue;
      attempts.push_back({b, &p});
    }
  }

  Downloaded out;
  int contentFailures = 0;
  for (const attempt& a : attempts) {
    if (ctx.Ended() || contentFailures >= kContentFailureLimit) break;
    MirrorResult result{HostOf(a.base), a.path->Name, ""};
    auto f = get(c, ctx, a.path->Dial, a.base, ref.Path);
    if (f.stage != "ok") {
      result.Stage = f.stage;
    } else if (f.length && *f.length != uint64_t(ref.Size)) {
      result.Stage = "size";
    } else {
      // The file is streamed: install pulls the bytes through this reader, which is valid only
      // during the call because it refers to f and ctx.
      auto installed = install(ref, [&](std::span<char> buffer) { return f.body->Read(ctx, buffer); });
      if (installed) {
        result.Stage = "ok";
        out.results.push_back(result);
        out.ok = true;
        return out;
      }
      const base::Error& e = installed.error();
      // Size and hash are tested before the context, so a file that proved wrong keeps that word
      // even if time ran out meanwhile.
      if (e.Is(kSizeMismatch)) {
        result.Stage = "size";
      } else if (e.Is(kHashMismatch)) {
        result.Stage = "hash";
      } else if (ctx.Ended()) {
        result.Stage = "timeout";
      } else if (e.Is(kStreamBroke)) {
        result.Stage = "http";
      } else {
        // Whatever is neither a mismatch, the context's end nor a broken stream is put down to
        // writing the file.
        result.Stage = "disk";
      }
    }
    if (result.Stage == "size" || result.Stage == "hash" || result.Stage == "disk") ++contentFailures;
    out.results.push_back(result);
  }
  return out;
}

}  // namespace doctor::updcore
