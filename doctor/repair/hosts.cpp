// The hosts repair: the lines that send our own domains or popular services elsewhere are commented out; ad
// blockers' lines stay. With a report, only the names its hosts row showed are touched.
#include <algorithm>
#include <set>

#include "base/text/encoding.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/analyze/analysis.hpp"
#include "doctor/collect/hosts.hpp"
#include "doctor/collect/tables.hpp"
#include "doctor/repair/actions.hpp"
#include "os/files/files.hpp"

namespace doctor::repair {
namespace {

// The names the report's hosts row showed; nothing when there is no report or no such row.
std::optional<std::set<std::string>> reportNames(const ipc::Report* report) {
  // nullopt and an empty set mean different things to the callers: without a report,
  // planHostsRestore leaves its names unfiltered and prepareHosts adds nothing.
  if (report == nullptr) return std::nullopt;
  for (const ipc::Check& c : report->checks) {
    if (c.id != "dns.hosts") continue;
    std::set<std::string> names;
    // One row can match hostsLine several times, and group 1 of each match may list several names.
    // They are lowercased into one set, so repeats collapse.
    for (const regex::Match& m : collect::patterns().hostsLine.FindAll(c.detail))
      for (std::string_view n : text::Fields(m.Group(1))) names.insert(text::ToLower(n));
    return names;
  }
  // A report without the row gives an empty set, so planHostsRestore filters out every name and
  // plans no change.
  return std::set<std::string>();
}

}  // namespace

base::Status writeHosts(const std::string& path, std::string_view data) {
  auto info = files::Stat(path);
  // A failed Stat counts as not read-only, so the write is still tried and reports its own error.
  bool readOnly = info && info->readOnly;
  if (readOnly) {
    if (auto st = files::SetReadOnly(path, false); !st) return base::Wrap("файл hosts", st.error());
  }
  auto written = files::WriteFile(path, data);
  // The mark goes back even after a failed write. When both steps fail, the write's error is the
  // one returned.
  if (readOnly) {
    if (auto st = files::SetReadOnly(path, true); !st && written) {
      return base::Fail("файл hosts: не удалось снова поставить «только чтение» (" + st.error().Message() + ")");
    }
  }
  if (!written) return base::Wrap("файл hosts", written.error());
  return base::Ok();
}

void prepareHosts(collect::Snapshot& s, const ipc::Report* report) {
  auto shown = reportNames(report);
  if (!shown) return;
  for (const std::string& n : *shown)
    if (std::find(s.OwnDomains.begin(), s.OwnDomains.end(), n) == s.OwnDomains.end()) s.OwnDomains.push_back(n);
}

base::Result<std::optional<Plan>> planHostsRestore(PlanInput& in) {
  if (!in.s.Hosts) return std::optional<Plan>();
  analyze::BadHosts bad = analyze::badHosts(in.s);
  std::set<std::string> own, popular;
  for (const collect::HostsEntry& e : bad.own) own.insert(e.Names.begin(), e.Names.end());
  for (const collect::HostsEntry& e : bad.popular) popular.insert(e.Names.begin(), e.Names.end());
  auto shown = reportNames(in.report);
  // These sets only choose names. The lines themselves are picked below from the file's current
  // bytes.
  if (shown) {
    std::erase_if(own, [&](const std::string& n) { return !shown->contains(n); });
    std::erase_if(popular, [&](const std::string& n) { return !shown->contains(n); });
  }
  if (own.empty() && popular.empty()) return std::optional<Plan>();

  std::string path = in.env.hostsPath();
  auto data = files::ReadFile(path, collect::kHostsLimit);
  if (!data) return base::Wrap("файл hosts", data.error());
  auto drop = [own, popular](std::string_view ip, std::string_view name) {
    std::string n = text::ToLower(name);
    // "Example.com." becomes "example.com", so the absolute form of a name is matched as well.
    if (!n.empty() && n.back() == '.') n.pop_back();
    if (own.contains(n)) return true;
    // An own name is dropped whatever its address, while a popular one stays when its address and
    // name look like ad blocking.
    return popular.contains(n) && !analyze::hostsAdblock(ip, n);
  };
  collect::Rewrite rewrite = collect::rewriteHosts(*data, drop);
  // The file was read after the snapshot was collected, so the matching lines may already be gone.
  if (rewrite.dropped == 0) return std::optional<Plan>();

  Plan p;
  p.entry.hosts = text::Base64(*data);
  // Tells a saved empty file, whose Base64 is also empty, from an entry that saved no hosts file.
  p.entry.hostsSaved = true;
  p.apply = [path, text = std::move(rewrite.data)] { return writeHosts(path, text); };
  p.done = "Из hosts убрано записей: " + std::to_string(rewrite.dropped) + ".";
  return std::optional<Plan>(std::move(p));
}

}  // namespace doctor::repair
