// The narrative of connection events: which status change gives which entry, and the journal as report parts.
#include "service/internal/app/events.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/text/time.hpp"
#include "core/ipc/frame.hpp"
#include "doctor/upload/upload.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/diag/options.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/candidates.hpp"
#include "service/internal/datadir/datadir.hpp"

namespace app {
namespace {

namespace st = ipc::state;

// The errors after which the VPN stopped for the account's sake, not because the connection broke.
bool accountEnd(const std::optional<ipc::ErrorInfo>& e) {
  // A missing error counts as a broken connection, so an error state that carries no error and
  // follows "connected" is journaled as a drop.
  if (!e) return false;
  return e->code == "expired" || e->code == "no_device_slot" || e->code == "no_subscription" ||
         e->code == "traffic_limit";
}

// Takes Note::expiry, in which NoteStatusLocked writes "traffic" itself and leaves an empty string
// for a status without expiry. An unknown value gives an empty text, which the caller takes as "no
// entry".
std::string_view expiryText(std::string_view expiry) {
  if (expiry == "ended") return "Подписка закончилась, серверов нет";
  if (expiry == "grace") return "Подписка закончилась, идут льготные дни";
  if (expiry == "traffic") return "Льготный трафик кончился";
  if (expiry.empty()) return "Подписка действует (продлена)";
  return {};
}

// 11 to 14, also as the end of a larger number, take the plural whatever their last digit.
bool teens(int64_t n) { return n % 100 >= 11 && n % 100 <= 14; }

}  // namespace

std::string_view dropsNoun(int64_t n) {
  int64_t m10 = n % 10;
  // Must come before the last-digit tests: 11 ends in 1 and 112 in 2, yet both take "обрывов",
  // while 21 and 22 fall through to "обрыв" and "обрыва".
  if (teens(n)) return "обрывов";
  if (m10 == 1) return "обрыв";
  if (m10 >= 2 && m10 <= 4) return "обрыва";
  return "обрывов";
}

// Two forms are enough here: 3 and 104 give "раза", while 1, 5, 12 and 21 give "раз".
std::string_view timesWord(int64_t n) {
  int64_t m10 = n % 10;
  return !teens(n) && m10 >= 2 && m10 <= 4 ? "раза" : "раз";
}

EventJournal::EventJournal(Service& core) : s_(core) {}

EventJournal::~EventJournal() { Close(); }

void EventJournal::Open() {
  // log_ stays null without the limit, and that null is what makes the other methods return early.
  // The second condition keeps a repeated call from recording a second start.
  if (!s_.deps().Limits.DoctorLite || log_) return;
  log_ = std::make_unique<evlog::Log>(datadir::Dir{s_.deps().DataDir, {}}.Events(), *s_.deps().Now);
  log_->Load();
  Add("start", fmt::format("Служба запущена, версия {}", s_.deps().Version));
}

void EventJournal::Add(std::string_view kind, std::string_view text) {
  // The class writes every entry through here, so server names and tunnel error messages taken
  // from a status are masked as well.
  if (log_) log_->Add(kind, doctor::upload::MaskConnLine(text));
}

void EventJournal::NoteRunEndLocked(const StateLock&, std::string_view why, bool planned) {
  if (!log_) return;
  // Writes no entry. The reason waits in prev_ for the next status, and NoteStatusLocked does not
  // copy it into the new note, so it serves one status and is then gone.
  prev_.endWhy = why;
  prev_.endPlanned = planned;
}

// A server is hidden by its name or, through its id, by its cached profile. The label brings its
// own leading space, so messages put "{}" right after a word and stay tidy when it is empty.
std::string EventJournal::serverLabelLocked(const StateLock& lock, const std::string& id, const std::string& name) {
  bool hidden = doctorKyrgyzName(name);
  if (!hidden && !id.empty()) {
    if (auto c = s_.cache().Current(lock)) {
      for (const auto* list : {&c->Profiles, &c->Mobile}) {
        auto it = std::find_if(list->begin(), list->end(), [&](const CachedProfile& p) { return p.ID == id; });
        if (it != list->end() && doctorKyrgyzProfile(*it)) hidden = true;
      }
    }
  }
  if (hidden) return {};
  auto plain = plainName(name);
  return plain.empty() ? std::string() : " «" + plain + "»";
}

void EventJournal::NoteStatusLocked(const StateLock& lock, const ipc::Status& status) {
  if (!log_) return;
  // Starts blank on purpose: endWhy, endPlanned and planned fall back to their defaults unless set
  // again below.
  Note n;
  n.init = true;
  n.state = status.state;
  n.route = status.route.empty() ? "normal" : status.route;
  // trafficOut outranks the state, so traffic running out during "grace" is a change of its own
  // and gets an entry.
  if (status.expiry) n.expiry = status.expiry->trafficOut ? "traffic" : status.expiry->state;
  n.restricted = status.restricted;
  n.failed = status.switchFailed.has_value();
  // Code and message together form the key, so the same code with a new message is recorded again.
  // A status without an error clears it, and a returning error is then recorded too.
  if (status.error) n.errKey = status.error->code + "|" + status.error->message;
  // The last connected server is carried through the statuses in between, so that a later
  // connection to another one can be told as a change.
  n.server = prev_.server;
  n.serverName = prev_.serverName;

  // The first status is only a baseline and gives no entry. If it is already connected, its server
  // is kept, or a later switch would have nothing to compare with.
  if (!prev_.init) {
    if (n.state == st::kConnected) {
      n.server = status.profileId;
      n.serverName = status.profileName;
    }
    prev_ = std::move(n);
    return;
  }

  const Note& p = prev_;
  auto cur = serverLabelLocked(lock, status.profileId, status.profileName);
  auto serverChange = [&] {
    Add("server", fmt::format("Сменили сервер:{} →{}", serverLabelLocked(lock, p.server, p.serverName), cur));
  };
  // Keeps the mark over repeated "reconnecting" statuses; without it the second one would turn
  // "Подключились снова" into "Связь восстановилась".
  if (n.state == st::kReconnecting) n.planned = p.planned;

  if (n.state == p.state) {
    // The state is the same but the profile differs: a switch without reconnecting. A status with
    // no profile id leaves the remembered server alone.
    if (n.state == st::kConnected && !status.profileId.empty() && !p.server.empty() && p.server != status.profileId) {
      serverChange();
      n.server = status.profileId;
      n.serverName = status.profileName;
    }
  } else if (n.state == st::kError) {
    // Only an established connection can drop; a failure while connecting is told by the error
    // entry below.
    if (p.state == st::kConnected) {
      if (accountEnd(status.error)) {
        Add("disconnect", "VPN остановлен: подписка или аккаунт");
      } else {
        Add("drop", fmt::format("Связь оборвалась{}", cur));
      }
    }
  } else if (n.state == st::kConnected) {
    if (p.state == st::kReconnecting && p.planned) {
      Add("connect", fmt::format("Подключились снова{}", cur));
    } else if (p.state == st::kReconnecting) {
      Add("connect", fmt::format("Связь восстановилась{}", cur));
    } else {
      Add("connect", fmt::format("Подключились{}", cur));
    }
    if (!p.server.empty() && p.server != status.profileId) serverChange();
    n.server = status.profileId;
    n.serverName = status.profileName;
  } else if (n.state == st::kConnecting) {
    Add("connect", fmt::format("Подключаемся{}", cur));
  } else if (n.state == st::kDisconnected) {
    Add("disconnect", p.state == st::kError ? "Отключились после ошибки" : "Отключились");
  } else if (n.state == st::kReconnecting) {
    std::string cause = p.endWhy.empty() ? std::string() : " (" + p.endWhy + ")";
    // A failed attempt is filed as "error", not "drop", so it does not raise the drop count. The
    // two planned branches below use "connect" for the same effect.
    if (p.state != st::kConnected) {
      Add("error", "Подключение не удалось, пробуем ещё раз");
    } else if (!status.restartFor.empty()) {
      Add("connect", fmt::format("Переподключаемся для применения настроек{}", cur));
      n.planned = true;
    } else if (p.endPlanned) {
      Add("connect", fmt::format("Перезапускаем подключение{}{}", cause, cur));
      n.planned = true;
    } else {
      Add("drop", fmt::format("Связь оборвалась{}, переподключаемся{}", cause, cur));
    }
  }

  if (status.error && n.errKey != p.errKey) {
    Add("error", fmt::format("Ошибка туннеля ({}): {}", status.error->code, status.error->message));
  }
  if (n.route != p.route) {
    if (n.route == "mobile" && status.mobileReason == "auto") {
      Add("mobile", "Перешли на «Мобильный интернет»: сеть пропускает только российские сайты");
    } else if (n.route == "mobile") {
      Add("mobile", "Включили «Мобильный интернет»");
    } else {
      Add("mobile", "Вернулись на обычные серверы");
    }
  }
  if (n.restricted && !p.restricted) Add("net", "Сеть пропускает только российские сайты");
  if (n.failed && !p.failed) Add("server", "Новый сервер не ответил, остались на прежнем");
  if (n.expiry != p.expiry) {
    if (auto text = expiryText(n.expiry); !text.empty()) Add("grace", text);
  }
  // Must stay last: p refers to prev_, so after this move the old values are gone.
  prev_ = std::move(n);
}

std::optional<ipc::EventLog> EventJournal::ForReport() {
  if (!log_) return std::nullopt;
  auto entries = log_->Entries();
  ipc::EventLog out;
  out.since = entries.empty() ? 0 : entries.front().t;
  for (const auto& e : entries) {
    if (e.k == "drop") ++out.drops;
    auto when = text::FormatRfc3339(text::WallTime(std::chrono::seconds(e.t)));
    // Index 10 is the "T" between date and time: "2027-01-01T02:00:00Z" becomes "2027-01-01
    // 02:00:00Z".
    when[10] = ' ';
    out.lines.push_back(when + " " + e.k + ": " + e.m);
  }
  return out;
}

void EventJournal::AddCheck(ipc::Report& report, int offsetMinutes) {
  if (!log_) return;
  int64_t drops = 0;
  int64_t last = 0;
  for (const auto& e : log_->Entries()) {
    if (e.k != "drop") continue;
    ++drops;
    last = e.t;
  }
  ipc::Check check{.id = "system.events", .group = "system", .title = "Обрывы связи за сутки", .ok = drops == 0};
  if (drops == 0) {
    check.detail = "за сутки обрывов не было";
  } else {
    auto local =
        text::FormatRfc3339Millis(text::WallTime(std::chrono::seconds(last)), std::chrono::minutes(offsetMinutes));
    // Characters 11 to 15 are hours and minutes: with an offset of 180, a drop at 02:20 UTC reads
    // "05:20".
    check.detail = fmt::format("за сутки: {} {}, последний в {}", drops, dropsNoun(drops), local.substr(11, 5));
  }
  report.checks.push_back(std::move(check));
  // One or two drops already fail the check, but add no finding.
  if (drops >= 3) {
    report.findings.push_back(ipc::Finding{
        .id = "events.drops",
        .severity = "info",
        .title = fmt::format("Связь за сутки обрывалась {} {}", drops, timesWord(drops)),
        .detail = "Так бывает на слабом сигнале или при переходе между сетями. Если это часто, отправьте отчёт нам: в "
                  "нём есть журнал за сутки — по нему видно, когда и что происходило."});
  }
}

void EventJournal::Close() {
  // log_ is kept, so an explicit Close is followed by another from the destructor.
  if (log_) log_->Close();
}

}  // namespace app
