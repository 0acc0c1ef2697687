// Reading and rewriting the hosts file.
#include "doctor/collect/hosts.hpp"

#include "base/syserr.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "doctor/collect/sys.hpp"
#include "os/files/files.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view dropBom(std::string_view data) {
  if (data.size() > 2 && data.substr(0, 3) == kBom) data.remove_prefix(3);
  return data;
}

std::string bare(std::string_view name) {
  std::string n = text::ToLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> fieldsOf(std::string_view s) { return text::Fields(s); }

}  // namespace

std::string hostsPath() {
  std::string folder = files::Join(systemDir(), "drivers\\etc");
  if (auto key = registry::Key::Open(registry::Root::kLocalMachine,
                                     "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters")) {
    std::string base = regString(*key, "DataBasePath");
    if (!base.empty()) {
      std::string expanded = expandEnv(base);
      if (!expanded.empty()) folder = expanded;
    }
  }
  return files::Join(folder, "hosts");
}

base::Status collectHosts(Snapshot& s) { return collectHostsAt(s, hostsPath()); }

base::Status collectHostsAt(Snapshot& s, const std::string& path) {
  auto info = files::Stat(path);
  if (!info) {
    if (info.error().Is(base::errc::kNotFound)) {
      s.Hosts = HostsFile{.Path = path};
      return base::Ok();
    }
    return base::Wrap("файл hosts", info.error());
  }
  if (info->size > kHostsLimit) {
    return base::Fail("файл hosts слишком большой (" + std::to_string(info->size / (1024 * 1024)) + " МБ)");
  }
  auto data = files::ReadFile(path, kHostsLimit);
  if (!data) return base::Wrap("файл hosts", data.error());
  ParsedHosts parsed = parseHosts(*data, watchDomains(s.OwnDomains));
  s.Hosts =
      HostsFile{.Path = path, .Lines = parsed.lines, .ReadOnly = info->readOnly, .Entries = std::move(parsed.entries)};
  return base::Ok();
}

std::vector<std::string> watchDomains(const std::vector<std::string>& own) {
  std::vector<std::string> out = own;
  for (std::string_view d : kPopularDomains) out.emplace_back(d);
  return out;
}

bool domainWatched(std::string_view name, const std::vector<std::string>& domains) {
  std::string n = bare(name);
  for (const std::string& d : domains) {
    std::string dom = bare(d);
    if (dom.empty()) continue;
    if (n == dom || (n.size() > dom.size() && n.ends_with("." + dom))) return true;
  }
  return false;
}

ParsedHosts parseHosts(std::string_view data, const std::vector<std::string>& watched) {
  ParsedHosts out;
  int64_t number = 0;
  for (std::string_view piece : split(dropBom(data), '\n')) {
    ++number;
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    std::string_view line = text::TrimSpace(piece);
    line = text::TrimSpace(line.substr(0, line.find('#')));
    auto fields = fieldsOf(line);
    if (fields.size() < 2) continue;
    HostsEntry e{.Line = number, .IP = std::string(fields[0])};
    for (size_t i = 1; i < fields.size(); ++i)
      if (domainWatched(fields[i], watched)) e.Names.push_back(text::ToLower(fields[i]));
    if (!e.Names.empty()) out.entries.push_back(std::move(e));
  }
  out.lines = number;
  return out;
}

Rewrite rewriteHosts(std::string_view data, const std::function<bool(std::string_view, std::string_view)>& dropName) {
  Rewrite out;
  bool bom = data.size() > 2 && data.substr(0, 3) == kBom;
  std::string_view body = dropBom(data);
  // One style of line end for the whole file: Windows' when it appears anywhere, so added lines match the others.
  const std::string_view eol = body.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string text;
  text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    text += body[i];
  }
  std::vector<std::string> lines;
  for (std::string_view line : split(text, '\n')) {
    size_t hash = line.find('#');
    std::string_view comment = hash == std::string_view::npos ? std::string_view() : line.substr(hash);
    auto fields = fieldsOf(line.substr(0, hash));
    std::vector<std::string_view> kept;
    int dropped = 0;
    for (size_t i = 1; fields.size() >= 2 && i < fields.size(); ++i) {
      if (dropName(fields[0], text::ToLower(fields[i]))) {
        ++dropped;
      } else {
        kept.push_back(fields[i]);
      }
    }
    if (dropped == 0) {
      lines.emplace_back(line);
      continue;
    }
    out.dropped += dropped;
    lines.push_back("# [Orvanta VPN] " + std::string(text::TrimSpace(line)));
    if (kept.empty()) continue;
    std::string rest = std::string(fields[0]) + "\t";
    for (size_t i = 0; i < kept.size(); ++i) rest += (i ? " " : "") + std::string(kept[i]);
    if (!comment.empty()) rest += " " + std::string(comment);
    lines.push_back(std::move(rest));
  }
  out.data = bom ? std::string(kBom) : std::string();
  for (size_t i = 0; i < lines.size(); ++i) out.data += (i ? std::string(eol) : std::string()) + lines[i];
  return out;
}

}  // namespace doctor::collect
