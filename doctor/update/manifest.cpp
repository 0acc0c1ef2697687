// The doctor manifest's checks and the build file names.
#include "doctor/update/manifest.hpp"

#include <algorithm>

#include "base/regex/regex.hpp"
#include "doctor/updcore/manifest.hpp"

namespace doctor::update {
namespace {

// Compiled once, at first use; serves the manifest check and the recognition of build files in the store folder.
const regex::Pattern& buildFilePattern() {
  static const regex::Pattern p(R"(^kvelo-doctor-[0-9A-Za-z_-][0-9A-Za-z._-]{0,63}\.exe$)");
  return p;
}

// The manifest as it is read: the time stays text until its own check.
struct wire {
  std::string kind;
  int64_t seq = 0;
  std::string notAfter;
  std::vector<Entry> entries;
  std::vector<int64_t> revoked;
  std::vector<std::string> mirrors;

  static constexpr auto kJson =
      json::Record(json::Member("kind", &wire::kind), json::Member("seq", &wire::seq),
                   json::Member("notAfter", &wire::notAfter), json::Member("entries", &wire::entries),
                   json::Optional("revoked", &wire::revoked), json::Optional("mirrors", &wire::mirrors));
};

}  // namespace

bool IsBuildFile(std::string_view name) { return buildFilePattern().FullMatch(name); }

base::Status Entry::check() const {
  if (proto <= 0 || build <= 0) return base::Fail("в манифесте неверный номер версии");
  if (!updcore::ValidSha256(sha256)) return base::Fail("в манифесте неверный sha256");
  if (size < 1 || size > updcore::kMaxFileSize) return base::Fail("в манифесте неверный размер файла");
  if (!IsBuildFile(path)) return base::Fail("в манифесте неверное имя файла");
  return base::Ok();
}

updcore::FileRef Entry::ref() const {
  return updcore::FileRef{.Key = std::to_string(build), .Sha256 = sha256, .Size = size, .Path = path};
}

std::vector<Entry> Manifest::usable(int64_t proto, int64_t builtin) const {
  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (e.proto != proto || e.build <= builtin) continue;
    if (std::find(revoked.begin(), revoked.end(), e.build) != revoked.end()) continue;
    out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.build > b.build; });
  return out;
}

base::Result<Manifest> ParseManifest(std::string_view raw) {
  if (raw.size() > updcore::kManifestLimit) return base::Fail("манифест слишком большой");
  auto w = json::Decode<wire>(raw, {.exact_names = true});
  if (!w) return base::Fail("манифест не разобран");
  Manifest m{.kind = w->kind,
             .seq = w->seq,
             .entries = std::move(w->entries),
             .revoked = std::move(w->revoked),
             .mirrors = std::move(w->mirrors)};
  auto notAfter = updcore::ParseNotAfter(w->notAfter);
  if (!notAfter) return base::Fail(notAfter.error());
  bool noTime = !*notAfter;
  if (!noTime) m.notAfter = **notAfter;
  if (m.kind != "doctor") return base::Fail("это манифест не " + std::string(kStoreLabel));
  if (m.seq <= 0) return base::Fail("в манифесте нет номера");
  if (noTime) return base::Fail("в манифесте нет срока годности");
  if (m.entries.size() > updcore::kMaxEntries) return base::Fail("в манифесте слишком много версий");
  if (m.mirrors.size() > updcore::kMaxMirrors) return base::Fail("в манифесте слишком много зеркал");
  for (size_t i = 0; i < m.entries.size(); ++i) {
    if (auto st = m.entries[i].check(); !st) return base::Fail(st.error());
    for (size_t j = 0; j < i; ++j) {
      if (m.entries[j].build == m.entries[i].build)
        return base::Fail("сборка " + std::to_string(m.entries[i].build) + " в манифесте дважды");
    }
  }
  for (const std::string& mirror : m.mirrors) {
    if (!updcore::ValidMirror(mirror)) return base::Fail("в манифесте неверное зеркало");
  }
  return m;
}

}  // namespace doctor::update
