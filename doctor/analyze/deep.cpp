// The rows and findings of the per-server check through the proxy core: one row for each profile, the check's own
// failure, and how each profile's servers add up to its verdict.
#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/names.hpp"

namespace doctor::analyze {

// Folds a profile's servers into one result. `servers` holds indexes into `probes`; one good
// server makes the profile work, and otherwise the best-ranked failure supplies the wording. The
// verdict has three states: true, false, or empty when nothing could be decided.
profileRes profileResult(std::string_view id, std::string_view name, bool cdn, bool balancer,
                         const std::vector<int>& servers, const std::vector<collect::ServerProbe>& probes) {
  (void)id;
  profileRes r{.name = collect::displayName(name), .cdn = cdn};
  int valid = 0, working = 0;
  const collect::ServerProbe* best = nullptr;
  // One above the highest rank that can win. verdictRank must stay below 7, or `best` would still
  // be null when its verdict is read after the loop.
  int bestRank = 7;
  for (int at : servers) {
    // Indexes outside the list are dropped and not counted: {0, 9} with one probe gives valid = 1.
    if (at < 0 || static_cast<size_t>(at) >= probes.size()) continue;
    const collect::ServerProbe& p = probes[static_cast<size_t>(at)];
    ++valid;
    if (goodVerdict(p.Verdict)) ++working;
    // On equal ranks the earlier server stays the best.
    if (int rank = verdictRank(p.Verdict, p.Frozen); rank < bestRank) {
      bestRank = rank;
      best = &p;
    }
  }
  // Returning here leaves the verdict empty and both flags false, and keeps the null `best` from
  // being read.
  if (valid == 0) {
    r.text = "не проверяли";
    return r;
  }
  r.works = working > 0;
  // Rank 6 means the check itself gave no answer. A profile whose only server says "error" is thus
  // neither working nor broken, and its verdict stays empty.
  r.broken = !r.works && bestRank < 6;
  if (r.works) r.verdict = true;
  if (r.broken) r.verdict = false;
  const std::string word = serverVerdictText(best->Verdict, best->Frozen);
  // A balancer with a single checked server is worded like a plain profile, since "1 of 1" would
  // say less than the server's own verdict.
  if (balancer && valid != 1) {
    if (!r.works) {
      r.text = fmt::format("не работает ни один из {}: {}", valid, word);
    } else {
      // The verb agrees with the working count and the noun with the total: 2 of 21 gives
      // "работают" and "сервера", 1 of 5 gives "работает" and "серверов". Numbers ending in 11 are
      // excluded from the singular.
      r.text = fmt::format("{} {} из {} {}", working % 10 == 1 && working % 100 != 11 ? "работает" : "работают",
                           working, valid, valid % 10 == 1 && valid % 100 != 11 ? "сервера" : "серверов");
    }
    return r;
  }
  r.text = word;
  // The time is added only for a working profile with a measured value; zero means there is
  // nothing to show.
  if (r.works && best->HTTPms > 0) r.text += fmt::format(", ответ {} мс", best->HTTPms);
  return r;
}

namespace {

// The profiles' results when the check ran as a whole; none otherwise.
std::vector<profileRes> profileResults(const Snapshot& s) {
  std::vector<profileRes> out;
  const auto& deep = s.Net.Deep;
  if (!deep || !deep->Err.empty() || deep->Profiles.empty()) return out;
  for (const collect::ProfileProbe& p : deep->Profiles) {
    out.push_back(profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, deep->Servers));
  }
  return out;
}

}  // namespace

// Separates three situations for the callers: the check did not run as a whole (`ran` false), it
// ran but decided nothing (`anyDecided` false), and it found at least one working profile
// (`anyWorks`).
deepOutcomeRes analysis::deepOutcome() const {
  deepOutcomeRes o;
  const auto& deep = s.Net.Deep;
  if (!deep || !deep->Err.empty() || deep->Profiles.empty()) return o;
  o.ran = true;
  for (const profileRes& r : profileResults(s)) {
    o.anyWorks = o.anyWorks || r.works;
    o.anyDecided = o.anyDecided || r.works || r.broken;
  }
  return o;
}

// Only profiles flagged CDN count, so a working ordinary profile does not make this true.
bool analysis::deepMobileWorks() const {
  const auto& deep = s.Net.Deep;
  if (!deep || !deep->Err.empty()) return false;
  for (const collect::ProfileProbe& p : deep->Profiles) {
    if (p.CDN && profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, deep->Servers).works) return true;
  }
  return false;
}

// Builds one status per profile, preferring the result through the core and falling back to
// `direct` for undecided profiles. An empty optional tells the caller that the core settled
// nothing.
std::optional<std::vector<srvStatus>> analysis::deepStatuses(const std::vector<srvStatus>& direct) const {
  const auto& deep = s.Net.Deep;
  if (!deep || !deep->Err.empty() || deep->Profiles.empty()) return std::nullopt;
  std::map<std::string, const srvStatus*> byName;
  // The map points into `direct` and is used only within this call. emplace keeps the first entry
  // when two names differ only in case.
  for (const srvStatus& st : direct) byName.emplace(text::ToLower(st.name), &st);
  std::vector<srvStatus> out;
  bool decided = false;
  for (const collect::ProfileProbe& p : deep->Profiles) {
    profileRes r = profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, deep->Servers);
    srvStatus st{.name = r.name, .cdn = r.cdn};
    if (r.works || r.broken) {
      st.good = r.works;
      st.bad = r.broken;
      decided = true;
    } else {
      // Undecided through the core: what the direct probes said of the profile or of its servers.
      std::vector<std::string> names = {collect::displayName(r.name)};
      // A profile may carry a name of its own while the direct probes know its servers by theirs,
      // so both are looked up.
      for (int at : p.Servers) {
        if (at >= 0 && static_cast<size_t>(at) < deep->Servers.size()) {
          names.push_back(collect::displayName(deep->Servers[static_cast<size_t>(at)].Name));
        }
      }
      bool anyBad = false;
      for (const std::string& n : names) {
        auto it = byName.find(text::ToLower(n));
        if (it == byName.end()) continue;
        // One good match outweighs any number of bad ones. With no match at all both flags stay
        // false, which leaves the status undecided.
        st.good = st.good || it->second->good;
        anyBad = anyBad || it->second->bad;
      }
      st.bad = !st.good && anyBad;
    }
    out.push_back(std::move(st));
  }
  // When no profile was decided, even statuses filled in from `direct` are discarded.
  if (!decided) return std::nullopt;
  return out;
}

void analysis::deepChecks() {
  if (s.OS == "android") {
    inprocChecks();
    return;
  }
  const auto& deep = s.Net.Deep;
  if (!deep) return;
  const std::string title = "Проверка каждого сервера";
  // A failure of the check says nothing about the servers, so the row has no verdict and the
  // return skips the profile rows.
  if (!deep->Err.empty()) {
    check("tunnel.servers", "tunnel", title, std::nullopt, deep->Err);
    const std::string err = text::ToLower(deep->Err);
    // The cause is recognised by words in the error text, lower-cased first. Rewording those
    // messages where they are produced would silently drop the finding while the row stays.
    if (err.find("нет доступа") != std::string::npos) {
      add("xray.blocked", "warn", "Похоже, антивирус не даёт запустить xray",
          "Проверка серверов не смогла запустить xray.exe — без него VPN не подключится. Добавьте Orvanta VPN и "
          "xray.exe в исключения антивируса.",
          62, "Похоже, антивирус не даёт запустить xray — добавьте Orvanta VPN в исключения.");
    } else if (err.find("нет файла") != std::string::npos) {
      add("xray.missing", "warn", "Нет файла xray.exe",
          "Без него VPN не подключится; чаще всего его удаляет антивирус. Переустановите Orvanta VPN и добавьте его в "
          "исключения антивируса.",
          62, "Нет файла xray.exe — переустановите Orvanta VPN и добавьте его в исключения антивируса.");
    }
    return;
  }
  if (deep->Unresolved > 0) {
    check("tunnel.servers", "tunnel", title, std::nullopt,
          fmt::format("не удалось узнать адрес, не проверили серверов: {}", deep->Unresolved));
  }
  int n = 0;
  for (const collect::ProfileProbe& p : deep->Profiles) {
    // Counts profiles with an ID too, so the fallback is the position in the list: an unnamed
    // second profile without an ID becomes "tunnel.srv.2" and "Сервер 2".
    ++n;
    profileRes r = profileResult(p.ID, p.Name, p.CDN, p.Balancer, p.Servers, deep->Servers);
    check("tunnel.srv." + (p.ID.empty() ? std::to_string(n) : p.ID), "tunnel",
          r.name.empty() ? "Сервер " + std::to_string(n) : r.name, r.verdict, r.text);
  }
}

}  // namespace doctor::analyze
