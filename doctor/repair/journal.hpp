// The repair journal: one private file per repair, named by its fix id, that holds the earlier state of everything
// the repair changes. It is written whole before the first change, so a repair stopped half-way can still be undone,
// and every name in it is checked against a fixed pattern before an undo believes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json/record.hpp"
#include "doctor/collect/wfp.hpp"

namespace doctor::repair {

// "proxy.clear-20260101T120000-ab12": the action, the UTC time of the repair and four random hex digits.
bool validFixID(std::string_view id);
std::string newFixID(std::string_view action, std::chrono::system_clock::time_point now);
// The journal file of a fix id; refused before any path is built when the id is not one.
base::Result<std::string> backupPath(const std::string& dir, std::string_view fixId);
// A file beside the journal entry (a registry export): the id, a dot and the suffix; refused like backupPath.
base::Result<std::string> sidePath(const std::string& dir, std::string_view fixId, std::string_view suffix);

// The patterns that names in an undo record must match.
bool validHive(std::string_view hive);                             // a user's SID, the system's, or .DEFAULT
bool validUserSID(std::string_view sid);                           // a user's SID only
bool validGUID(std::string_view guid);                             // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
bool validService(std::string_view name);                          // the service names the service repair accepts
bool validRoute(std::string_view dest, std::string_view nextHop);  // a prefix and an address of the same family

// One registry value as it was: absent values are deleted again by an undo. The bytes are kept exactly.
struct SavedValue {
  std::string name;
  bool present = false;
  int64_t type = 0;
  std::string data;  // Base64 of the bytes

  static constexpr auto kJson =
      json::Record(json::Member("name", &SavedValue::name), json::Member("present", &SavedValue::present),
                   json::Optional("type", &SavedValue::type), json::Optional("data", &SavedValue::data));
};

// The saved values of one key. The key's path is never stored: it is built again from a fixed place and an owner
// that is checked against the place's pattern.
struct SavedKey {
  std::string place;   // see regPlace in registry.hpp
  std::string owner;   // the user's SID, "machine", an interface GUID or a rule's GUID
  bool whole = false;  // the key was removed with every value; an undo creates it again
  std::vector<SavedValue> values;

  static constexpr auto kJson =
      json::Record(json::Member("place", &SavedKey::place), json::Optional("owner", &SavedKey::owner),
                   json::Optional("whole", &SavedKey::whole), json::Member("values", &SavedKey::values));
};

// A service as it was: its state and start type.
struct SavedService {
  std::string name;
  std::string state;      // "running" or "stopped"
  std::string startType;  // "auto", "manual", "disabled" or empty when unknown
  // The start type as the service control manager stores it (0 boot to 4 disabled), which the text folds: an undo
  // puts this one back when it is known.
  std::optional<int64_t> rawStart;

  static constexpr auto kJson = json::Record(
      json::Member("name", &SavedService::name), json::Member("state", &SavedService::state),
      json::Optional("startType", &SavedService::startType), json::Optional("rawStart", &SavedService::rawStart));
};

// A live route as it was before a repair removed it; an undo adds it again.
struct SavedRoute {
  std::string dest;     // "0.0.0.0/1"
  std::string nextHop;  // an IPv6 hop with a scope carries it as a zone
  int64_t ifIndex = 0;
  uint64_t luid = 0;
  int64_t metric = 0;
  int64_t protocol = 0;

  static constexpr auto kJson =
      json::Record(json::Member("dest", &SavedRoute::dest), json::Member("nextHop", &SavedRoute::nextHop),
                   json::Member("ifIndex", &SavedRoute::ifIndex), json::Optional("luid", &SavedRoute::luid),
                   json::Optional("metric", &SavedRoute::metric), json::Optional("protocol", &SavedRoute::protocol));
};

struct Entry {
  int64_t schema = 1;
  std::string fixId;
  std::string action;
  std::string title;
  int64_t createdAt = 0;  // Unix seconds
  std::vector<SavedKey> registry;
  std::string hosts;  // Base64 of the whole hosts file as it was
  bool hostsSaved = false;
  std::vector<SavedService> services;
  std::string regExport;                      // the key exported before a reset: "winsock" or "tcpip"
  std::string regData;                        // Base64 of reg.exe's export of it
  std::vector<collect::SavedFilter> filters;  // deleted whole, added again by an undo
  std::vector<SavedRoute> routes;             // live routes removed, added again by an undo

  static constexpr auto kJson =
      json::Record(json::Member("schema", &Entry::schema), json::Member("fixId", &Entry::fixId),
                   json::Member("action", &Entry::action), json::Optional("title", &Entry::title),
                   json::Member("createdAt", &Entry::createdAt), json::Optional("registry", &Entry::registry),
                   json::Optional("hosts", &Entry::hosts), json::Optional("hostsSaved", &Entry::hostsSaved),
                   json::Optional("services", &Entry::services), json::Optional("regExport", &Entry::regExport),
                   json::Optional("regData", &Entry::regData), json::Optional("filters", &Entry::filters),
                   json::Optional("routes", &Entry::routes));
};

// Makes the journal folder (and its parent) private when missing and checks that it can be trusted.
base::Status prepareJournal(const std::string& dir);
// Prepares the folder and writes the entry as a new private file. Nothing is changed before this has succeeded.
base::Status writeEntry(const std::string& dir, const Entry& entry);
// Reads an entry back: the folder and the file must pass the trust checks, the id inside must be the one asked
// for, the action one of the twelve, and every name in it must match its pattern.
base::Result<Entry> readEntry(const std::string& dir, std::string_view fixId);
// Every entry that can still be undone, oldest first; entries that fail the checks are left out.
std::vector<Entry> listEntries(const std::string& dir);
// Removes an entry once it has been undone.
void dropEntry(const std::string& dir, const Entry& entry);

// The checks of readEntry on a decoded entry.
base::Status checkEntry(const Entry& e);

}  // namespace doctor::repair
