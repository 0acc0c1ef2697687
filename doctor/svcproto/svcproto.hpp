// The records of the doctor's service mode: the one job line a parent sends, the messages the doctor answers with,
// and the commands to a running job. Both sides of the pipe, the doctor and the service, read and write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/report.hpp"

namespace doctor::svcproto {

inline constexpr int64_t kProto = 1;
// This program's doctor build, from the product configuration it was built with, and the mark of its hello, which
// names it: "KVELO-DOCTOR-VERSION:build=1:proto=1:".
int64_t Build();
std::string Mark();
inline constexpr size_t kJobLineLimit = 32 * 1024 * 1024;  // line feed counted
inline constexpr size_t kCommandLineLimit = 4096;

// One server endpoint of the product; in the job line under its field names.
struct Endpoint {
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string SNI;
  bool CDN = false;
  bool NoTLS = false;  // the server speaks no TLS (Shadowsocks, plain VMess): its TCP step is all there is to judge

  static constexpr auto kJson =
      json::Record(json::Optional("Name", &Endpoint::Name), json::Member("Host", &Endpoint::Host),
                   json::Member("Port", &Endpoint::Port), json::Optional("SNI", &Endpoint::SNI),
                   json::Optional("CDN", &Endpoint::CDN), json::Optional("NoTLS", &Endpoint::NoTLS));
};

// One subscription profile for the server checks; Config is the proxy core's JSON as it stands.
struct ProfileConfig {
  std::string ID;
  std::string Name;
  bool CDN = false;
  std::string Source;
  json::Raw Config;
  std::string Country;

  static constexpr auto kJson = json::Record(
      json::Optional("ID", &ProfileConfig::ID), json::Optional("Name", &ProfileConfig::Name),
      json::Optional("CDN", &ProfileConfig::CDN), json::Optional("Source", &ProfileConfig::Source),
      json::Optional("Config", &ProfileConfig::Config), json::Optional("Country", &ProfileConfig::Country));
};

// Progress of a long network test.
struct LongStep {
  std::string current;
  int64_t elapsedSec = 0;
  int64_t leftSec = 0;
  int64_t done = 0;
  int64_t total = 0;

  static constexpr auto kJson =
      json::Record(json::Member("current", &LongStep::current), json::Member("elapsedSec", &LongStep::elapsedSec),
                   json::Member("leftSec", &LongStep::leftSec), json::Member("done", &LongStep::done),
                   json::Member("total", &LongStep::total));
};

// The run part of a job.
struct SvcRun {
  bool deep = false;
  bool longTest = false;
  bool ownClient = false;
  bool ownVpnOn = false;
  bool gamesOnly = false;
  std::vector<Endpoint> endpoints;
  std::vector<std::string> ownDomains;
  std::string tunnelSocks;
  std::vector<Endpoint> tunnelServers;
  std::vector<ProfileConfig> profiles;
  std::string xrayPath;
  std::string xrayAssets;

  static constexpr auto kJson = json::Record(
      json::Optional("deep", &SvcRun::deep), json::Optional("long", &SvcRun::longTest),
      json::Optional("ownClient", &SvcRun::ownClient), json::Optional("ownVpnOn", &SvcRun::ownVpnOn),
      json::Optional("gamesOnly", &SvcRun::gamesOnly), json::Optional("endpoints", &SvcRun::endpoints),
      json::Optional("ownDomains", &SvcRun::ownDomains), json::Optional("tunnelSocks", &SvcRun::tunnelSocks),
      json::Optional("tunnelServers", &SvcRun::tunnelServers), json::Optional("profiles", &SvcRun::profiles),
      json::Optional("xrayPath", &SvcRun::xrayPath), json::Optional("xrayAssets", &SvcRun::xrayAssets));
};

// The one job line: "run", "fix", "undo" or "version".
struct SvcJob {
  int64_t proto = 0;
  std::string op;
  std::optional<SvcRun> run;
  std::optional<ipc::Report> report;
  std::vector<std::string> actions;
  std::string fixId;
  std::string backupDir;

  static constexpr auto kJson = json::Record(
      json::Member("proto", &SvcJob::proto), json::Member("op", &SvcJob::op), json::Optional("run", &SvcJob::run),
      json::Optional("report", &SvcJob::report), json::Optional("actions", &SvcJob::actions),
      json::Optional("fixId", &SvcJob::fixId), json::Optional("backupDir", &SvcJob::backupDir));
};

// One message line of the doctor; every member but the type is left out when empty.
struct SvcMsg {
  std::string type;
  int64_t proto = 0;
  int64_t build = 0;
  std::string version;
  std::string mark;
  std::string step;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<LongStep> longStep;
  std::optional<ipc::Report> report;
  std::vector<ipc::FixResult> results;
  bool ok = false;
  std::string code;
  std::string message;

  static constexpr auto kJson =
      json::Record(json::Member("type", &SvcMsg::type), json::Optional("proto", &SvcMsg::proto),
                   json::Optional("build", &SvcMsg::build), json::Optional("version", &SvcMsg::version),
                   json::Optional("mark", &SvcMsg::mark), json::Optional("step", &SvcMsg::step),
                   json::Optional("done", &SvcMsg::done), json::Optional("total", &SvcMsg::total),
                   json::Optional("long", &SvcMsg::longStep), json::Optional("report", &SvcMsg::report),
                   json::Optional("results", &SvcMsg::results), json::Optional("ok", &SvcMsg::ok),
                   json::Optional("code", &SvcMsg::code), json::Optional("message", &SvcMsg::message));
};

// A command to a running job: "vpn" (with on) or "cancel".
struct SvcCmd {
  std::string type;
  bool on = false;

  static constexpr auto kJson = json::Record(json::Member("type", &SvcCmd::type), json::Optional("on", &SvcCmd::on));
};

}  // namespace doctor::svcproto
