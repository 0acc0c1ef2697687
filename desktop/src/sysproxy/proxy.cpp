// The marker, the two applications (set and restore) and the wish machine with its thread.
#include "desktop/src/sysproxy/proxy.hpp"

#include "base/json/parse.hpp"
#include "base/task.hpp"
#include "base/text/strings.hpp"
#include "base/text/unicode.hpp"
#include "desktop/src/shell/complain.hpp"
#include "os/files/files.hpp"

namespace sysproxy {

namespace {

constexpr size_t kMarkerLimit = 1 << 20;

// Every member of the marker and of both snapshots is there: a marker missing one is no marker.
bool complete(const json::Value& v) {
  auto has = [](const json::Value& o, std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (o.AsObject() == nullptr || o.AsObject()->FindExact(name) == nullptr) return false;
    }
    return true;
  };
  if (!has(v, {"v", "ours", "before"})) return false;
  for (auto part : {"ours", "before"}) {
    if (!has(*v.AsObject()->FindExact(part), {"flags", "server", "bypass", "autoconfig"})) return false;
  }
  return true;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Values that already look like ours are never saved as the user's.
Snapshot userValues(const Snapshot& current, const Snapshot& ours) {
  return IsOurs(current, ours.server) ? Snapshot{kDirect, "", "", ""} : current;
}

// The connected dial-up entries that the marker does not hold yet, with their values as found. An entry that cannot
// be read is left to its own values: the default connection is set all the same.
std::vector<EntryBefore> newEntries(System& system, const Marker& marker) {
  std::vector<EntryBefore> out;
  auto names = system.ActiveConnections();
  if (!names) {
    shell::Complain("системный прокси: подключения: " + names.error().Message());
    return out;
  }
  for (const auto& name : *names) {
    bool known = false;
    for (const auto& e : marker.entries) known = known || e.name == name;
    if (known) continue;
    auto current = system.ReadConnection(name);
    if (!current) {
      shell::Complain("системный прокси: " + name + ": " + current.error().Message());
      continue;
    }
    out.push_back({name, userValues(*current, marker.ours)});
  }
  return out;
}

// Points entries at ours: those just added to the marker, and of the others those still holding the address we set
// before (one the user changed since is theirs).
void setEntries(System& system, const std::vector<EntryBefore>& added, const std::vector<EntryBefore>& kept,
                const std::string& oldServer, const Snapshot& ours) {
  auto set = [&](const std::string& name) {
    if (auto st = system.WriteConnection(name, ours); !st) {
      shell::Complain("системный прокси: " + name + ": " + st.error().Message());
    }
  };
  for (const auto& e : added) set(e.name);
  for (const auto& e : kept) {
    auto current = system.ReadConnection(e.name);
    if (current && IsOurs(*current, oldServer) && *current != ours) set(e.name);
  }
}

// Gives each entry its own values back while they are still ours; one that is gone or refuses is left as it is.
void restoreEntries(System& system, const Marker& marker) {
  for (const auto& e : marker.entries) {
    auto current = system.ReadConnection(e.name);
    if (!current || !IsOurs(*current, marker.ours.server)) continue;
    if (auto st = system.WriteConnection(e.name, e.before); !st) {
      shell::Complain("системный прокси: " + e.name + ": " + st.error().Message());
    }
  }
}

// Writes the marker; the error leaves the old one in place.
Status writeFreshMarker(System& system, const std::string& path, const Snapshot& ours) {
  auto current = system.ReadValues();
  if (!current) return base::Fail(current.error());
  Marker marker{1, ours, userValues(*current, ours), {}};
  marker.entries = newEntries(system, marker);
  if (auto st = WriteMarker(path, marker); !st) return st;
  if (auto st = system.SetRestoreAtLogon(); !st) {
    shell::Complain("запись «вернуть прокси при входе»: " + st.error().Message());
  }
  if (auto st = system.WriteValues(ours); !st) {
    // Nothing was changed, so nothing is ours to give back.
    (void)files::RemoveFile(path);
    (void)system.ClearRestoreAtLogon();
    return st;
  }
  setEntries(system, marker.entries, {}, ours.server, ours);
  return base::Ok();
}

Status moveOurs(System& system, const std::string& path, const Marker& old, const Snapshot& ours) {
  auto current = system.ReadValues();
  if (!current) return base::Fail(current.error());
  // Someone else changed the values meanwhile: they are the user's now, and stay.
  if (!IsOurs(*current, old.ours.server)) return base::Ok();
  Marker next{old.v, ours, old.before, old.entries};
  auto added = newEntries(system, next);
  if (old.ours == ours && added.empty()) return base::Ok();
  next.entries.insert(next.entries.end(), added.begin(), added.end());
  if (auto st = WriteMarker(path, next); !st) return st;
  if (old.ours != ours) {
    if (auto st = system.WriteValues(ours); !st) {
      // The values still hold the old address: the old marker is the one that describes them, so that a restore
      // still finds them ours and gives the user's values back.
      (void)WriteMarker(path, old);
      return st;
    }
  }
  setEntries(system, added, old.entries, old.ours.server, ours);
  return base::Ok();
}

}  // namespace

Snapshot Ours(std::string_view address) {
  return {kDirect | kUseProxy, std::string(address), std::string(kBypass), ""};
}

bool IsOurs(const Snapshot& current, std::string_view server) {
  return (current.flags & kUseProxy) != 0 && equalAsciiFold(text::TrimSpace(current.server), text::TrimSpace(server));
}

Result<std::optional<Marker>> ReadMarker(const std::string& path) {
  auto data = files::ReadFile(path, kMarkerLimit);
  if (!data) {
    // A file larger than any marker is not one: like a malformed one it gives way, or proxy mode would stay stuck.
    if (data.error().Is(base::errc::kNotFound) || data.error().Is(base::errc::kTooLarge))
      return std::optional<Marker>();
    return base::Wrap("метка прокси", data.error());
  }
  auto value = json::Parse(*data);
  if (!value || !complete(*value)) return std::optional<Marker>();
  auto marker = json::DecodeValue<Marker>(*value, {.exact_names = true});
  if (!marker) return std::optional<Marker>();
  return std::optional<Marker>(std::move(*marker));
}

Status WriteMarker(const std::string& path, const Marker& marker) {
  (void)files::CreateDirs(files::DirName(path));
  std::string temp = path.substr(0, path.size() - std::string_view(".json").size()) + ".tmp";
  if (auto st = files::WriteFile(temp, json::Encode(marker, {.indent = true})); !st) {
    return base::Wrap("метка прокси", st.error());
  }
  if (auto st = files::Rename(temp, path); !st) return base::Wrap("метка прокси", st.error());
  return base::Ok();
}

Status Restore(System& system, const std::string& markerPath) {
  auto marker = ReadMarker(markerPath);
  if (!marker) return base::Fail(marker.error());
  if (!*marker) {
    if (files::Exists(markerPath)) {
      if (auto st = files::RemoveFile(markerPath); !st) return base::Wrap("метка прокси", st.error());
    }
    if (auto st = system.ClearRestoreAtLogon(); !st) {
      shell::Complain("убрать запись «вернуть прокси при входе»: " + st.error().Message());
    }
    return base::Ok();
  }
  auto current = system.ReadValues();
  if (!current) return base::Fail(current.error());
  restoreEntries(system, **marker);
  if (IsOurs(*current, (*marker)->ours.server)) {
    if (auto st = system.WriteValues((*marker)->before); !st) return st;
  }
  if (auto st = files::RemoveFile(markerPath); !st) return base::Wrap("метка прокси", st.error());
  if (auto st = system.ClearRestoreAtLogon(); !st) {
    shell::Complain("убрать запись «вернуть прокси при входе»: " + st.error().Message());
  }
  return base::Ok();
}

Status Apply(System& system, const std::string& markerPath, const Wish& wish) {
  if (!wish.address) return Restore(system, markerPath);
  Snapshot ours = Ours(*wish.address);
  auto marker = ReadMarker(markerPath);
  if (!marker) return base::Fail(marker.error());
  if (!*marker) return writeFreshMarker(system, markerPath, ours);
  return moveOurs(system, markerPath, **marker, ours);
}

void Proxy::Request(const Wish& wish) {
  std::lock_guard lock(mu_);
  if (sticky_) return;
  wanted_ = wish;
  if (applied_ == wish) return;
  if (failed_ == wish && Clock::now() - failedAt_ < kRetryAfter) return;
  pending_ = true;
  if (!threadStarted_) {
    try {
      base::Detach("system proxy", [self = shared_from_this()] { self->loop(); });
      threadStarted_ = true;
    } catch (const std::system_error&) {
      shell::Complain("системный прокси: поток не запустился");
    }
  }
  wake_.notify_one();
}

void Proxy::Off(bool sticky) {
  {
    std::lock_guard lock(mu_);
    sticky_ = sticky_ || sticky;
    wanted_ = Wish::Restore();
  }
  std::lock_guard apply(applyMu_);
  record(Wish::Restore(), Apply(system_, markerPath_, Wish::Restore()));
}

void Proxy::loop() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return pending_; });
      pending_ = false;
    }
    std::lock_guard apply(applyMu_);
    std::optional<Wish> wish;
    {
      std::lock_guard lock(mu_);
      if (wanted_ && applied_ != wanted_) wish = wanted_;
    }
    if (!wish) continue;
    record(*wish, Apply(system_, markerPath_, *wish));
    // A status that came during the application compared its wish with what was applied before it, and may have
    // stopped there: "disconnected" right after "connected" found the old restore applied. The wish that stands now
    // is looked at once more, or the proxy would stay on a port nobody listens on, or off while the session runs.
    std::lock_guard lock(mu_);
    if (wanted_ && *wanted_ != *wish) pending_ = true;
  }
}

void Proxy::record(const Wish& wish, const Status& result) {
  std::lock_guard lock(mu_);
  if (result) {
    applied_ = wish;
    failed_.reset();
    return;
  }
  shell::Complain("системный прокси: " + result.error().Message());
  applied_.reset();
  failed_ = wish;
  failedAt_ = Clock::now();
}

}  // namespace sysproxy
