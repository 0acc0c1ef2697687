// The service's narrative of connection events for the reduced diagnostics flavour: status changes turned into
// entries of the event journal (events.jsonl), and the journal turned into report parts.
//
// The journal is opened only where the platform limit DoctorLite asks for it; on Windows it never is, and every
// operation here returns at once without effect.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/report.hpp"
#include "core/ipc/status.hpp"
#include "service/internal/evlog/evlog.hpp"

namespace app {

class Service;
class StateLock;

class EventJournal {
 public:
  explicit EventJournal(Service& core);
  ~EventJournal();

  // Opens events.jsonl in the data directory and records the start, where DoctorLite is set.
  void Open();
  // Records an event; the text is masked as a connection line and clipped.
  void Add(std::string_view kind, std::string_view text);
  // Records the changes since the last status noted; called with every status the core publishes.
  void NoteStatusLocked(const StateLock&, const ipc::Status& status);
  // The reason a core run ended and whether the end was planned (a restart or a re-plan), for the next status.
  void NoteRunEndLocked(const StateLock&, std::string_view why, bool planned);
  // The journal as a report's "events" member; none without a journal.
  std::optional<ipc::EventLog> ForReport();
  // Adds the check of connection drops of the last day (and, from three drops, a finding); offset is the caller's
  // time zone in minutes east of UTC.
  void AddCheck(ipc::Report& report, int offsetMinutes);
  void Close();

 private:
  // The status noted last.
  struct Note {
    bool init = false;
    std::string state, route, expiry;
    bool restricted = false, failed = false;
    std::string errKey, server, serverName, endWhy;
    bool endPlanned = false, planned = false;
  };

  // The server label of a message: " «name»", or empty when the server must not be named.
  std::string serverLabelLocked(const StateLock& lock, const std::string& id, const std::string& name);

  Service& s_;
  std::unique_ptr<evlog::Log> log_;
  Note prev_;  // under the state lock
};

// The noun of a drop count and the word for "times": 1 обрыв / раз, 2 обрыва / раза, 5 обрывов / раз.
std::string_view dropsNoun(int64_t n);
std::string_view timesWord(int64_t n);

}  // namespace app
