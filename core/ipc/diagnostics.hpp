// Records of the diagnostics and connection-log methods.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"
#include "core/ipc/records.hpp"

namespace ipc {

// Both times are written even when 0, while restart appears only when true; a reader takes its
// absence as false.
struct ConnLogStartResult {
  int64_t startedAt = 0;
  int64_t endsAt = 0;
  bool restart = false;

  static constexpr auto kJson = json::Record(json::Member("startedAt", &ConnLogStartResult::startedAt),
                                             json::Member("endsAt", &ConnLogStartResult::endsAt),
                                             json::Optional("restart", &ConnLogStartResult::restart));
};

// Keeping has to be asked for: an empty object decodes to keep = false.
struct ConnLogStopParams {
  bool keep = false;

  static constexpr auto kJson = json::Record(json::Optional("keep", &ConnLogStopParams::keep));
};

struct ConnLogStopResult {
  // With no kept record the whole result is an empty object, which is still a success and not an
  // error.
  std::optional<ConnLogKept> kept;

  static constexpr auto kJson = json::Record(json::Optional("kept", &ConnLogStopResult::kept));
};

// Every member is optional, so an empty object asks for a run with all flags off and tzMin 0.
struct DoctorRunParams {
  bool deep = false;
  // On the wire this is "long", a reserved word in C++, hence the different field name. The same
  // holds for longProgress further down.
  bool longTest = false;
  bool vpnOff = false;
  bool quick = false;
  // A 0 is left out when written, so a handler cannot tell an explicit 0 from a value that was not
  // given.
  int64_t tzMin = 0;
  bool cellularOk = false;

  static constexpr auto kJson = json::Record(
      json::Optional("deep", &DoctorRunParams::deep), json::Optional("long", &DoctorRunParams::longTest),
      json::Optional("vpnOff", &DoctorRunParams::vpnOff), json::Optional("quick", &DoctorRunParams::quick),
      json::Optional("tzMin", &DoctorRunParams::tzMin), json::Optional("cellularOk", &DoctorRunParams::cellularOk));
};

struct DoctorRunResult {
  std::string reportId;
  bool longTest = false;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorRunResult::reportId),
                                             json::Optional("long", &DoctorRunResult::longTest));
};

struct DoctorReportParams {
  std::string reportId;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorReportParams::reportId));
};

// The action list is written even when empty, as [], so a reader finds the member in every request
// encoded from this record.
struct DoctorFixParams {
  std::string reportId;
  std::vector<std::string> actions;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorFixParams::reportId),
                                             json::Member("actions", &DoctorFixParams::actions));
};

// The outcome and its message are written for success and failure alike. The two ids are left out
// when empty, so a reader must accept a result without a fixId, the member that DoctorUndoParams
// also carries.
struct FixResult {
  std::string action;
  bool ok = false;
  std::string message;
  std::string fixId;
  std::string reportId;
  // The repair changed environment variables. Programs hear of that only from their own session, so the desktop
  // program tells the user's session when the repair ran in the service's.
  bool envChanged = false;

  static constexpr auto kJson = json::Record(
      json::Member("action", &FixResult::action), json::Member("ok", &FixResult::ok),
      json::Member("message", &FixResult::message), json::Optional("fixId", &FixResult::fixId),
      json::Optional("reportId", &FixResult::reportId), json::Optional("envChanged", &FixResult::envChanged));
};

struct DoctorFixResult {
  std::vector<FixResult> results;

  static constexpr auto kJson = json::Record(json::Member("results", &DoctorFixResult::results));
};

struct DoctorUndoParams {
  std::string fixId;

  static constexpr auto kJson = json::Record(json::Member("fixId", &DoctorUndoParams::fixId));
};

// The flag is a Member so that a refusal is spelled out as {"ok":false} instead of shrinking to an
// empty object.
struct DoctorUndoResult {
  bool ok = false;

  static constexpr auto kJson = json::Record(json::Member("ok", &DoctorUndoResult::ok));
};

struct DoctorCancelParams {
  std::string reportId;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorCancelParams::reportId));
};

struct DoctorCancelResult {
  bool ok = false;

  static constexpr auto kJson = json::Record(json::Member("ok", &DoctorCancelResult::ok));
};

// An empty ack is left out, so a call that acknowledges nothing sends just an empty object.
struct DoctorCurrentParams {
  std::string ack;

  static constexpr auto kJson = json::Record(json::Optional("ack", &DoctorCurrentParams::ack));
};

// Shared by DoctorCurrentResult and DoctorProgress, so a change here alters both wire forms. Zeros
// are written: leftSec 0 stays visible to the reader.
struct LongProgress {
  std::string current;
  int64_t elapsedSec = 0;
  int64_t leftSec = 0;

  static constexpr auto kJson = json::Record(json::Member("current", &LongProgress::current),
                                             json::Member("elapsedSec", &LongProgress::elapsedSec),
                                             json::Member("leftSec", &LongProgress::leftSec));
};

// Everything is optional, so a result with nothing to tell encodes as an empty object; readers
// must treat each missing flag as false and missing steps as an empty list.
struct DoctorCurrentResult {
  std::string reportId;
  bool running = false;
  bool unseen = false;
  bool vpnOff = false;
  std::vector<std::string> steps;
  // Presence carries meaning of its own: a record full of zeros is written, and only nullopt is
  // left out.
  std::optional<LongProgress> longProgress;

  static constexpr auto kJson = json::Record(
      json::Optional("reportId", &DoctorCurrentResult::reportId),
      json::Optional("running", &DoctorCurrentResult::running), json::Optional("unseen", &DoctorCurrentResult::unseen),
      json::Optional("vpnOff", &DoctorCurrentResult::vpnOff), json::Optional("steps", &DoctorCurrentResult::steps),
      json::Optional("long", &DoctorCurrentResult::longProgress));
};

// Both counters are written even at 0. Since total starts at 0, a reader that computes a share has
// to check it before dividing.
struct DoctorProgress {
  std::string reportId;
  std::string step;
  int64_t done = 0;
  int64_t total = 0;
  std::optional<LongProgress> longProgress;
  std::string current;

  static constexpr auto kJson = json::Record(
      json::Member("reportId", &DoctorProgress::reportId), json::Member("step", &DoctorProgress::step),
      json::Member("done", &DoctorProgress::done), json::Member("total", &DoctorProgress::total),
      json::Optional("long", &DoctorProgress::longProgress), json::Optional("current", &DoctorProgress::current));
};

struct DoctorUpdateEvent {
  std::string reportId;
  int64_t build = 0;

  static constexpr auto kJson = json::Record(json::Member("reportId", &DoctorUpdateEvent::reportId),
                                             json::Member("build", &DoctorUpdateEvent::build));
};

// Consent defaults to false and a missing member reads the same, so agreement exists only where
// the sender wrote true. The record only carries the flag; acting on it is up to the handler.
struct DoctorSendParams {
  std::string reportId;
  std::string comment;
  bool consent = false;
  bool connLog = false;

  static constexpr auto kJson = json::Record(
      json::Member("reportId", &DoctorSendParams::reportId), json::Optional("comment", &DoctorSendParams::comment),
      json::Optional("consent", &DoctorSendParams::consent), json::Optional("connLog", &DoctorSendParams::connLog));
};

// The id is written even when empty; a missing connLog reads as false.
struct DoctorSendResult {
  std::string id;
  bool connLog = false;

  static constexpr auto kJson =
      json::Record(json::Member("id", &DoctorSendResult::id), json::Optional("connLog", &DoctorSendResult::connLog));
};

}  // namespace ipc
