// The client manifest's checks, versions, rollout buckets, signatures and mirror bases.
#include "doctor/updcore/manifest.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/crypto/hash.hpp"
#include "base/regex/regex.hpp"
#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "base/text/time.hpp"
#include "base/text/unicode.hpp"
#include "net/url/url.hpp"

namespace doctor::updcore {
namespace {

// The package's patterns, compiled once at first use and only read afterwards.
const regex::Pattern& versionPattern() {
  // Three numbers of one to nine digits without leading zeros, then optionally a dash and
  // dot-separated identifiers. Nine digits reach at most 999999999, which fits uint32_t, so
  // number() cannot overflow on a matched group.
  static const regex::Pattern p(
      R"(^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?$)");
  return p;
}
const regex::Pattern& sha256Pattern() {
  static const regex::Pattern p("^[0-9a-f]{64}$");
  return p;
}
const regex::Pattern& installerPattern() {
  // The middle part takes up to 64 characters, the same bound as kVersionLimit, and its set holds
  // no slash or backslash, so a matching name stays within one folder.
  static const regex::Pattern p(R"(^OrvantaVPN-[0-9A-Za-z.-]{1,64}-setup\.exe$)");
  return p;
}

constexpr size_t kVersionLimit = 64;

// The manifest as it is read: the time stays text until its own check.
struct clientWire {
  std::string kind;
  int64_t seq = 0;
  // An absent member leaves this empty, which ParseNotAfter reads as no time, so the caller can
  // answer with a message of its own instead of the general parse error.
  std::string notAfter;
  std::string minVersion;
  std::vector<ClientEntry> entries;
  std::vector<std::string> revoked;
  std::vector<std::string> mirrors;

  static constexpr auto kJson =
      json::Record(json::Member("kind", &clientWire::kind), json::Member("seq", &clientWire::seq),
                   json::Member("notAfter", &clientWire::notAfter),
                   json::Optional("minVersion", &clientWire::minVersion), json::Member("entries", &clientWire::entries),
                   json::Optional("revoked", &clientWire::revoked), json::Optional("mirrors", &clientWire::mirrors));
};

// The zero time of the manifest writers' clock, which counts as no time at all.
bool zeroTime(std::string_view text) { return text.starts_with("0001-01-01T00:00:00"); }

uint32_t number(std::string_view digits) {
  // The result of from_chars is not looked at: the callers pass only digit groups that
  // versionPattern matched.
  uint32_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

std::optional<uint64_t> numericID(std::string_view id) {
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;  // too large: compared as text
  return n;
}

// Two numbers compare by value, so 2 is below 11 and 01 equals 1. A number is below a text, and
// two texts compare byte by byte. Digits beyond 64 bits get no number from numericID and so rank
// as text.
int compareIDs(std::string_view a, std::string_view b) {
  auto na = numericID(a), nb = numericID(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <typename T>
int cmp(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

base::Result<std::vector<PublicKey>> ParseKeys(const std::vector<std::string>& texts) {
  std::vector<PublicKey> keys;
  for (const std::string& t : texts) {
    auto raw = text::ParseBase64(t);
    // The size has to be exact before the copy below, which fills a fixed array of 32 bytes.
    if (!raw || raw->size() != 32) return base::Fail("неверный открытый ключ");
    PublicKey k;
    std::copy(raw->begin(), raw->end(), k.begin());
    keys.push_back(k);
  }
  return keys;
}

base::Status VerifySignature(const std::vector<PublicKey>& keys, std::string_view message, std::string_view sig) {
  // Tested before the copy, which would otherwise run past the 64-byte array or leave part of it
  // unset.
  if (sig.size() == 64) {
    crypto::Ed25519Signature s;
    std::copy(sig.begin(), sig.end(), reinterpret_cast<char*>(s.data()));
    // One matching key is enough, so a signature by the second key passes after the first has
    // failed. An empty key list falls through to the error.
    for (const PublicKey& k : keys) {
      if (crypto::Ed25519Verify(k, crypto::AsBytes(message), s)) return base::Ok();
    }
  }
  return base::Fail("подпись не сошлась");
}

bool ValidMirror(std::string_view text) {
  auto u = url::Parse(text);
  if (!u || u->scheme != "https") return false;
  if (u->host.empty() || u->userinfo) return false;
  if ((u->query && !u->query->empty()) || u->fragment) return false;
  return !u->path.empty() && u->path.back() == '/';
}

int Version::Compare(const Version& o) const {
  if (int c = cmp(major, o.major)) return c;
  if (int c = cmp(minor, o.minor)) return c;
  if (int c = cmp(patch, o.patch)) return c;
  // A release is above its own pre-releases: for 1.0.0 against 1.0.0-rc.1 this is cmp(true,
  // false), which gives 1. Two releases give 0.
  if (pre.empty() || o.pre.empty()) return cmp(pre.empty(), o.pre.empty());
  for (size_t i = 0; i < pre.size() && i < o.pre.size(); ++i) {
    if (int c = compareIDs(pre[i], o.pre[i])) return c;
  }
  // All shared identifiers were equal, so the longer list wins: alpha against alpha.1 is cmp(1,
  // 2), which gives -1.
  return cmp(pre.size(), o.pre.size());
}

ParsedVersion ParseVersion(std::string_view t) {
  // The length is tested before the pattern runs, so an overlong text costs no matching. A failed
  // parse returns ok = false with the version 0.0.0, so callers must look at ok first.
  if (t.size() > kVersionLimit) return {};
  auto m = versionPattern().Find(t);
  if (!m) return {};
  ParsedVersion out{.ok = true};
  out.v.major = number(m->Group(1));
  out.v.minor = number(m->Group(2));
  out.v.patch = number(m->Group(3));
  // Group 4 is unset for a plain release, which leaves pre empty; Compare and Candidates take an
  // empty pre to mean a release.
  if (m->groups.size() > 4 && m->groups[4]) {
    for (auto id : text::Split(*m->groups[4], ".")) out.v.pre.emplace_back(id);
  }
  return out;
}

int RolloutBucket(std::string_view installID, std::string_view version) {
  // The version is part of the hashed text, so one installation lands in different buckets for
  // different versions. Changing the order or adding a separator would move installations to other
  // buckets in the middle of a rollout.
  std::string joined = std::string(installID) + std::string(version);
  auto digest = crypto::Sha256(crypto::AsBytes(joined));
  // The digest as one big-endian number, reduced step by step.
  unsigned rest = 0;
  // Taking the remainder at each byte gives the same result as dividing the whole number. Bytes 1
  // and 2 stand for 258: rest becomes 1, then (1 * 256 + 2) % 100 = 58. The largest step, 99 * 256
  // + 255 = 25599, fits easily.
  for (uint8_t b : digest) rest = (rest * 256 + b) % 100;
  return int(rest);
}

std::string ClientFileName(std::string_view version) { return "OrvantaVPN-" + std::string(version) + "-setup.exe"; }

bool IsInstallerName(std::string_view name) { return installerPattern().FullMatch(name); }

bool ValidSha256(std::string_view t) { return sha256Pattern().FullMatch(t); }

base::Status CheckNotes(std::string_view notes) {
  // Validity comes first, since the count and the decoding loop below work on well-formed UTF-8.
  // Both failures share one message.
  if (!text::IsValidUtf8(notes) || text::RuneCount(notes) > kMaxNotes) {
    return base::Fail("в манифесте слишком длинный текст «что нового»");
  }
  for (size_t i = 0; i < notes.size();) {
    auto r = text::DecodeRune(notes.substr(i));
    if ((text::IsControl(r.code) && r.code != U'\n') || text::IsFormat(r.code)) {
      return base::Fail("в тексте «что нового» управляющие символы");
    }
    i += r.size;
  }
  return base::Ok();
}

base::Status ClientEntry::check() const {
  if (!ParseVersion(version).ok) return base::Fail("в манифесте неверная версия");
  if (!ValidSha256(sha256)) return base::Fail("в манифесте неверный sha256");
  if (size < 1 || size > kMaxFileSize) return base::Fail("в манифесте неверный размер файла");
  // The path is compared with the name built from the version, which has already passed the
  // grammar, so a manifest cannot point at another name or folder.
  if (path != ClientFileName(version)) return base::Fail("в манифесте неверное имя файла");
  if (rollout < 0 || rollout > 100) return base::Fail("в манифесте неверная доля раскатки");
  return CheckNotes(notes);
}

base::Result<std::optional<base::WallTime>> ParseNotAfter(std::string_view text) {
  // No time is a success holding an empty optional, distinct from an unreadable time, which is an
  // error. ParseClientManifest turns the first into a message of its own.
  if (text.empty() || zeroTime(text)) return std::optional<base::WallTime>();
  auto t = text::ParseRfc3339(text);
  if (!t) return base::Fail("манифест не разобран");
  return std::optional<base::WallTime>(*t);
}

base::Result<ClientManifest> ParseClientManifest(std::string_view raw) {
  if (raw.size() > kManifestLimit) return base::Fail("манифест слишком большой");
  auto wire = json::Decode<clientWire>(raw, {.exact_names = true});
  if (!wire) return base::Fail("манифест не разобран");
  ClientManifest m{.kind = wire->kind,
                   .seq = wire->seq,
                   .minVersion = wire->minVersion,
                   .entries = std::move(wire->entries),
                   .revoked = std::move(wire->revoked),
                   .mirrors = std::move(wire->mirrors)};
  auto notAfter = ParseNotAfter(wire->notAfter);
  if (!notAfter) return base::Fail(notAfter.error());
  // Only remembered here: a missing time is reported after a wrong kind or number, while an
  // unreadable time has already failed above.
  bool noTime = !*notAfter;
  if (!noTime) m.notAfter = **notAfter;
  if (m.kind != "client") return base::Fail("это манифест не клиента");
  if (m.seq <= 0) return base::Fail("в манифесте нет номера");
  if (noTime) return base::Fail("в манифесте нет срока годности");
  if (m.entries.size() > kMaxEntries) return base::Fail("в манифесте слишком много версий");
  if (m.mirrors.size() > kMaxMirrors) return base::Fail("в манифесте слишком много зеркал");
  if (m.revoked.size() > kMaxRevoked) return base::Fail("в манифесте слишком много отозванных версий");
  // The list sizes are checked by now, so this pairwise search makes at most 32 * 31 / 2 = 496
  // comparisons. Each entry passes its own check before it is compared with the earlier ones, so
  // the first failing entry decides the message.
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (auto st = m.entries[i].check(); !st) return base::Fail(st.error());
    for (size_t j = 0; j < i; ++j) {
      if (m.entries[j].version == m.entries[i].version) {
        return base::Fail("версия " + m.entries[i].version + " в манифесте дважды");
      }
    }
  }
  for (const std::string& r : m.revoked) {
    if (!ParseVersion(r).ok) return base::Fail("в манифесте неверная отозванная версия");
  }
  if (!m.minVersion.empty()) {
    auto v = ParseVersion(m.minVersion);
    // Pre-releases are refused here, although the revoked list above accepts them.
    if (!v.ok || !v.v.pre.empty()) return base::Fail("в манифесте неверная наименьшая версия (minVersion)");
  }
  for (const std::string& mirror : m.mirrors) {
    if (!ValidMirror(mirror)) return base::Fail("в манифесте неверное зеркало");
  }
  return m;
}

std::vector<ClientEntry> ClientManifest::Candidates(std::string_view running, std::string_view installID) const {
  auto current = ParseVersion(running);
  // A running version outside the grammar, such as "dev", is offered nothing, because there is no
  // order to compare by.
  if (!current.ok) return {};
  std::vector<std::pair<Version, ClientEntry>> kept;
  for (const ClientEntry& e : entries) {
    auto v = ParseVersion(e.version);
    // Only releases strictly above the running version stay, so neither a reinstall nor a
    // downgrade is offered.
    if (!v.ok || !v.v.pre.empty() || v.v.Compare(current.v) <= 0) continue;
    // Comparing texts is enough for releases, as the grammar refuses leading zeros and gives each
    // release a single spelling.
    if (std::find(revoked.begin(), revoked.end(), e.version) != revoked.end()) continue;
    // Strictly below: a rollout of 0 admits no bucket, and 100 admits all of 0 to 99.
    if (RolloutBucket(installID, e.version) < e.rollout) kept.emplace_back(v.v, e);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first.Compare(b.first) > 0; });
  std::vector<ClientEntry> out;
  out.reserve(kept.size());
  for (auto& [v, e] : kept) out.push_back(std::move(e));
  return out;
}

}  // namespace doctor::updcore
