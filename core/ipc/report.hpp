// The diagnostics report records. Report, Finding, Check and LongReport keep the members they do not know, so that a
// report passes from the doctor through the service to the desktop program without losing what one of them does not
// know: kept members are written after the known ones, in ascending byte order of their names, values as read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace ipc {

// The description marks this record closed ("open": false): it has no Unknown entry as Finding
// has, and so no place for a member added by another build. A member that must pass through a
// build that does not know it belongs in Finding, Check, LongReport or Report.
struct FixRef {
  std::string action;
  std::string title;
  bool risky = false;

  static constexpr auto kJson =
      json::Record(json::Member("action", &FixRef::action), json::Member("title", &FixRef::title),
                   json::Member("risky", &FixRef::risky));
};

struct Finding {
  std::string id;
  std::string severity;
  std::string title;
  std::string detail;
  // The single fix and the list are separate members, and nothing here ties one to the other. Both
  // are declared Optional, so a finding with fix unset and fixes empty is written without either
  // name.
  std::optional<FixRef> fix;
  std::vector<FixRef> fixes;
  json::Ordered<json::Raw> extra;  // members this build does not know, kept as read

  // The wire description is walked from this same declaration, so renaming or reordering an entry
  // changes that text too. The Unknown entry stands for no JSON member; it points at the place for
  // names not matched above.
  static constexpr auto kJson =
      json::Record(json::Member("id", &Finding::id), json::Member("severity", &Finding::severity),
                   json::Member("title", &Finding::title), json::Member("detail", &Finding::detail),
                   json::Optional("fix", &Finding::fix), json::Optional("fixes", &Finding::fixes),
                   json::Unknown(&Finding::extra, json::UnknownOrder::kByName));
};

struct Check {
  std::string id;
  std::string group;
  std::string groupTitle;
  std::string title;
  // Three states: true, false and unset. It is declared with Member rather than Optional, so the
  // name stays in the output for an unset value too; the description gives it as {"optional":
  // "bool"} with omitEmpty false.
  std::optional<bool> ok;
  std::string detail;
  json::Ordered<json::Raw> extra;  // members this build does not know, kept as read

  static constexpr auto kJson =
      json::Record(json::Member("id", &Check::id), json::Member("group", &Check::group),
                   json::Optional("groupTitle", &Check::groupTitle), json::Member("title", &Check::title),
                   json::Member("ok", &Check::ok), json::Member("detail", &Check::detail),
                   json::Unknown(&Check::extra, json::UnknownOrder::kByName));
};

// Only source is a plain Member; the other three are left out when empty, so a provider with just
// a source is written with that one name.
struct LongProvider {
  std::string source;
  std::string asn;
  std::string org;
  std::string country;

  static constexpr auto kJson =
      json::Record(json::Member("source", &LongProvider::source), json::Optional("asn", &LongProvider::asn),
                   json::Optional("org", &LongProvider::org), json::Optional("country", &LongProvider::country));
};

struct LongEnv {
  std::string client;
  std::string xray;
  std::string os;
  std::string osVersion;
  // Optional on a plain number treats zero as empty: an mtu of 0 is not written, and a receiver
  // cannot tell it from one that was never set. A number whose 0 must be seen needs Member, as
  // targets and cdn have.
  int64_t mtu = 0;
  std::string vpnSign;
  std::string foreignVpn;
  bool bound = false;
  bool ownVpn = false;
  int64_t ownVpnAtMs = 0;
  std::string netKind;
  int64_t netChangedAtMs = 0;
  int64_t bytes = 0;
  std::vector<LongProvider> providers;
  int64_t targets = 0;
  int64_t cdn = 0;

  static constexpr auto kJson = json::Record(
      json::Member("client", &LongEnv::client), json::Optional("xray", &LongEnv::xray),
      json::Member("os", &LongEnv::os), json::Optional("osVersion", &LongEnv::osVersion),
      json::Optional("mtu", &LongEnv::mtu), json::Optional("vpnSign", &LongEnv::vpnSign),
      json::Optional("foreignVpn", &LongEnv::foreignVpn), json::Optional("bound", &LongEnv::bound),
      json::Member("ownVpn", &LongEnv::ownVpn), json::Optional("ownVpnAtMs", &LongEnv::ownVpnAtMs),
      json::Optional("netKind", &LongEnv::netKind), json::Optional("netChangedAtMs", &LongEnv::netChangedAtMs),
      json::Optional("bytes", &LongEnv::bytes), json::Optional("providers", &LongEnv::providers),
      json::Member("targets", &LongEnv::targets), json::Member("cdn", &LongEnv::cdn));
};

struct LongRow {
  int64_t tMs = 0;
  std::string sec;
  std::string target;
  int64_t port = 0;
  std::string var;
  // The JSON name is "try", a C++ keyword that cannot name a field; tMs likewise travels as
  // "t_ms". Take the names on the wire from kJson, not from the fields.
  int64_t tryNo = 0;
  std::string out;
  std::string detail;
  std::vector<std::string> hops;

  static constexpr auto kJson = json::Record(
      json::Member("t_ms", &LongRow::tMs), json::Member("sec", &LongRow::sec), json::Member("target", &LongRow::target),
      json::Optional("port", &LongRow::port), json::Member("var", &LongRow::var),
      json::Optional("try", &LongRow::tryNo), json::Member("out", &LongRow::out),
      json::Optional("detail", &LongRow::detail), json::Optional("hops", &LongRow::hops));
};

struct LongSummary {
  std::string sec;
  std::string target;
  int64_t port = 0;
  std::string var;
  int64_t ok = 0;
  int64_t tries = 0;
  // A std::map keeps its keys sorted, so walking it does not depend on the order in which entries
  // were added. It is described as {"map": "int"} and, being a Member, is present even with no
  // entries.
  std::map<std::string, int64_t> outs;

  static constexpr auto kJson =
      json::Record(json::Member("sec", &LongSummary::sec), json::Member("target", &LongSummary::target),
                   json::Optional("port", &LongSummary::port), json::Member("var", &LongSummary::var),
                   json::Member("ok", &LongSummary::ok), json::Member("tries", &LongSummary::tries),
                   json::Member("outs", &LongSummary::outs));
};

// The extra of this record keeps unknown names of its own level only. LongEnv, LongRow and
// LongSummary have no such place, so a name added inside one of them is not kept by it.
struct LongReport {
  int64_t schema = 0;
  int64_t startedAt = 0;
  std::string startedMsk;
  int64_t durationMs = 0;
  std::string status;
  LongEnv env;
  std::vector<LongRow> rows;
  std::vector<LongSummary> summary;
  bool truncated = false;
  json::Ordered<json::Raw> extra;  // members this build does not know, kept as read

  static constexpr auto kJson =
      json::Record(json::Member("schema", &LongReport::schema), json::Member("startedAt", &LongReport::startedAt),
                   json::Member("startedMsk", &LongReport::startedMsk),
                   json::Member("durationMs", &LongReport::durationMs), json::Member("status", &LongReport::status),
                   json::Member("env", &LongReport::env), json::Member("rows", &LongReport::rows),
                   json::Member("summary", &LongReport::summary), json::Optional("truncated", &LongReport::truncated),
                   json::Unknown(&LongReport::extra, json::UnknownOrder::kByName));
};

struct DoctorInfo {
  int64_t build = 0;
  int64_t proto = 0;
  std::string source;
  std::string fallback;

  static constexpr auto kJson =
      json::Record(json::Member("build", &DoctorInfo::build), json::Member("proto", &DoctorInfo::proto),
                   json::Member("source", &DoctorInfo::source), json::Optional("fallback", &DoctorInfo::fallback));
};

struct ConnLog {
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  std::vector<std::string> lines;
  // Left out at zero, whereas drops in EventLog is written at zero too, so a reader has to take
  // its absence here as 0.
  int64_t dropped = 0;

  static constexpr auto kJson =
      json::Record(json::Member("startedAt", &ConnLog::startedAt), json::Member("endsAt", &ConnLog::endsAt),
                   json::Member("lines", &ConnLog::lines), json::Optional("dropped", &ConnLog::dropped));
};

struct EventLog {
  int64_t since = 0;
  int64_t drops = 0;
  std::vector<std::string> lines;

  static constexpr auto kJson =
      json::Record(json::Member("since", &EventLog::since), json::Member("drops", &EventLog::drops),
                   json::Member("lines", &EventLog::lines));
};

struct Report {
  std::string id;
  int64_t createdAt = 0;
  std::string os;
  std::vector<Finding> findings;
  std::vector<Check> checks;
  std::string summary;
  // Travels as "long", a C++ keyword that cannot name a field. In this and the three sections
  // below, unset differs from present but empty: a ConnLog with no lines is still a section, while
  // an unset one is left out.
  std::optional<LongReport> longReport;
  std::optional<DoctorInfo> doctor;
  std::optional<ConnLog> connLog;
  std::optional<EventLog> events;
  json::Ordered<json::Raw> extra;  // members this build does not know, kept as read

  static constexpr auto kJson = json::Record(
      json::Member("id", &Report::id), json::Member("createdAt", &Report::createdAt), json::Member("os", &Report::os),
      json::Member("findings", &Report::findings), json::Member("checks", &Report::checks),
      json::Member("summary", &Report::summary), json::Optional("long", &Report::longReport),
      json::Optional("doctor", &Report::doctor), json::Optional("connLog", &Report::connLog),
      json::Optional("events", &Report::events), json::Unknown(&Report::extra, json::UnknownOrder::kByName));
};
}  // namespace ipc
