// Report upload: the checks before it, the one upload per report, and the scrubbing of the secrets the service knows
// from the report and the comment.
#include "service/internal/app/account/report.hpp"

#include <algorithm>
#include <set>

#include "base/json/parse.hpp"
#include "base/json/record.hpp"
#include "base/json/write.hpp"
#include "base/log.hpp"
#include "base/text/unicode.hpp"
#include "doctor/upload/upload.hpp"
#include "net/url/url.hpp"
#include "service/internal/app/account/backend.hpp"
#include "service/internal/app/account/cache.hpp"
#include "service/internal/app/account/connlog.hpp"
#include "service/internal/app/account/login.hpp"
#include "service/internal/app/service.hpp"
#include "service/internal/app/session/ownproxy.hpp"
#include "service/internal/app/session/session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Takes a finished diagnostics report from its source, adds the events and, on request, the
// connection log, and passes it to the backend with the known secrets masked. Send runs the
// checks, claims an entry for the report's id under the state lock and calls upload outside it; a
// second caller with the same id waits on that entry's signal. upload prepares, encodes, scrubs
// and fits the text before the call. KnownSecrets gathers the values to hide from the login, the
// cached configurations, the session's SOCKS address and the own proxy, and sorts them longest
// first, an order the replacing functions rely on.
constexpr size_t kRemembered = 20;
constexpr size_t kCommentMax = 1000;
constexpr size_t kReportMax = 516096;
constexpr auto kUploadLimit = 20s;
constexpr size_t kSecretMin = 8;

constexpr std::string_view kUnreachable =
    "Не удалось связаться с сервером Orvanta VPN. Проверьте интернет и попробуйте ещё раз.";

// The configuration keys whose string values are secrets, compared in lower case.
const std::set<std::string, std::less<>>& maskedKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "id",   "password", "pass", "user", "shortid", "shortids", "publickey", "privatekey",
      "uuid", "seed",     "key",  "auth", "psk",     "secret",   "token",     "path"};
  return keys;
}

// The length is two characters of prefix and twelve lower-case hex digits: "r-0123456789ab"
// passes, "r-0123456789AB" does not. The search starts at 2 to step over the prefix.
bool validReportID(std::string_view id) {
  return id.size() == 14 && id.starts_with("r-") && id.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

tl::unexpected<ipc::ErrorInfo> fail(std::string_view code, std::string message) {
  return tl::unexpected(ipc::ErrorInfo{std::string(code), std::move(message), {}, {}});
}

// The flag comes from the nearest member name and passes through arrays but not through objects,
// whose members are judged by their own names. So {"shortIds":["a1","b2"]} yields a1 and b2, while
// {"key":{"note":"x"}} yields nothing. Numbers are skipped even under a secret key.
void walk(const json::Value& v, bool secret, std::vector<std::string>& out) {
  if (const auto* o = v.AsObject()) {
    for (const auto& e : *o) walk(e.value, maskedKeys().contains(text::ToLower(e.name)), out);
  } else if (const auto* a = v.AsArray()) {
    for (const auto& item : *a) walk(item, secret, out);
  } else if (const auto* s = v.AsString(); s && secret) {
    out.push_back(*s);
  }
}

// A text as the report's encoder writes it inside a JSON string.
std::string jsonForm(std::string_view s) {
  // The encoding options must be those upload uses, or the escaped form looked for would differ
  // from the one in the text. The outer quotes are cut off afterwards: a"b is written as "a\"b"
  // and comes back as a\"b.
  std::string quoted = json::Write(json::Value(std::string(s)), doctor::upload::kSendEncoding);
  return quoted.substr(1, quoted.size() - 2);
}

int replaceAll(std::string& data, std::string_view what) {
  // An empty string is found at every position, so the loop below would insert masks without end.
  if (what.empty()) return 0;
  int n = 0;
  // The search goes on behind the inserted mask, so a secret that is part of the mask's own text
  // cannot match inside it and loop.
  for (size_t at = data.find(what); at != std::string::npos; at = data.find(what, at + kSecretMask.size())) {
    data.replace(at, what.size(), kSecretMask);
    ++n;
  }
  return n;
}

// Replaces the form in one string value's escaped text, never across an escape sequence: the mask in the middle of
// one would leave the text no JSON.
int replaceInValue(std::string& text, std::string_view what) {
  if (what.empty()) return 0;
  // inside[i]: byte i belongs to an escape sequence that began before it.
  std::vector<bool> inside(text.size() + 1, false);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || inside[i]) continue;
    size_t len = i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2;
    for (size_t k = i + 1; k < std::min(i + len, text.size()); ++k) inside[k] = true;
  }
  int n = 0;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    if (at < from || inside[at] || inside[at + what.size()]) continue;
    out.append(text, from, at - from);
    out += kSecretMask;
    from = at + what.size();
    ++n;
  }
  if (n == 0) return 0;
  out.append(text, from, std::string::npos);
  text = std::move(out);
  return n;
}

}  // namespace

std::pair<std::string, int> ScrubReportSecrets(std::string_view json, const std::vector<std::string>& secrets) {
  // Only the forms the report holds at all are looked for in each of its strings.
  std::vector<std::string> present;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    if (json.find(secret) != std::string_view::npos) present.push_back(secret);
    if (std::string escaped = jsonForm(secret); escaped != secret && json.find(escaped) != std::string_view::npos) {
      present.push_back(std::move(escaped));
    }
  }
  std::string out;
  out.reserve(json.size());
  int n = 0;
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out += json[i++];
      continue;
    }
    size_t end = i + 1;
    while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
    // A backslash as the last byte makes the scan step past the end, so end is brought back before
    // substr uses it.
    end = std::min(end, json.size());
    size_t next = json.find_first_not_of(" \t\r\n", end + 1);
    // A string followed by a colon, with whitespace allowed between, is a member name and is
    // copied as it stands. With the secret vpn, {"vpn":"vpn on"} keeps its name and gets a masked
    // value, count 1.
    bool name = next != std::string_view::npos && json[next] == ':';
    std::string text(json.substr(i + 1, end - i - 1));
    if (!name) {
      for (const auto& form : present) n += replaceInValue(text, form);
    }
    out += '"';
    out += text;
    if (end < json.size()) out += '"';
    i = end + 1;
  }
  return {std::move(out), n};
}

std::vector<std::string> SocksCreds(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view login = address.substr(0, at);
  size_t colon = login.find(':');
  std::string_view user = login.substr(0, colon);
  std::string_view pass = colon == std::string_view::npos ? std::string_view() : login.substr(colon + 1);
  return {std::string(login), std::string(user), std::string(pass)};
}

std::vector<std::string> URLParts(std::string_view link) {
  if (link.empty()) return {};
  auto u = url::Parse(link);
  if (!u) return {};
  std::vector<std::string> out = {u->path, u->query.value_or(""), u->host + u->path};
  std::string_view path = u->path;
  // Empty segments are kept: "/s/abc" gives "", "s" and "abc". The length floor in KnownSecrets
  // sorts out the short ones later.
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> ConfigSecrets(std::string_view config) {
  auto v = json::Parse(config);
  if (!v) return {};
  std::vector<std::string> out;
  walk(*v, false, out);
  return out;
}

std::pair<std::string, int> ScrubSecrets(std::string_view data, const std::vector<std::string>& secrets) {
  std::string out(data);
  int n = 0;
  // Secrets are replaced in the given order, so the caller must put longer ones first. With
  // "secretvalue" ahead of "secretvalue-long", the text "secretvalue-long" would keep "-long"
  // behind the mask.
  for (const auto& secret : secrets) {
    n += replaceAll(out, secret);
    if (std::string escaped = jsonForm(secret); escaped != secret) n += replaceAll(out, escaped);
  }
  return {std::move(out), n};
}

ReportUpload::ReportUpload(Service& core) : core_(core) {}

// An upload in progress holds its entry through its own shared pointer, so it still ends and wakes
// its waiters, while a later Send of the same id starts a new entry. Both containers hold the same
// ids and must be cleared together.
void ReportUpload::ForgetLocked(const StateLock&) {
  sent_.clear();
  order_.clear();
}

std::vector<std::string> ReportUpload::KnownSecrets() {
  std::vector<std::string> raw;
  std::string main, mobile, socks;
  std::vector<std::string> configs;
  {
    StateLock lock(core_.mu_);
    main = core_.login().SubURL(lock);
    mobile = core_.login().MobileURL(lock);
    raw = {main, mobile, core_.login().Token(lock)};
    if (CacheRef c = core_.cache().Current(lock)) {
      for (const auto* list : {&c->Profiles, &c->Mobile}) {
        for (const auto& p : *list) configs.push_back(p.Config.text());
      }
    }
    // A core that is still coming up (or coming back) already has its SOCKS login, and its log lines carry it.
    if (core_.sess_ && core_.sess_->cur) socks = core_.sess_->cur->healthAddr;
  }
  for (auto& s : SocksCreds(socks)) raw.push_back(std::move(s));
  for (auto& s : URLParts(main)) raw.push_back(std::move(s));
  for (auto& s : URLParts(mobile)) raw.push_back(std::move(s));
  for (const auto& c : configs) {
    for (auto& s : ConfigSecrets(c)) raw.push_back(std::move(s));
  }
  std::vector<std::string> kept;
  std::set<std::string, std::less<>> seen;
  for (auto& s : raw) {
    // The floor is in bytes and is tested before the insert, so a short value dropped here is not
    // marked as seen and can still be added as an own-proxy value below. Of a link's path
    // "/s/abcdefgh", the whole path and "abcdefgh" stay and "s" goes.
    if (s.size() < kSecretMin || s == kSecretMask || !seen.insert(s).second) continue;
    kept.push_back(std::move(s));
  }
  // The own proxy's values keep their own floor (three code points): its host and a short login are still its own.
  for (auto& s : core_.ownProxy().Secrets()) {
    if (s.empty() || s == kSecretMask || !seen.insert(s).second) continue;
    kept.push_back(std::move(s));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return kept;
}

std::pair<std::string, int> ReportUpload::Scrub(std::string_view data) { return ScrubSecrets(data, KnownSecrets()); }
std::pair<std::string, int> ReportUpload::ScrubReport(std::string_view json) {
  return ScrubReportSecrets(json, KnownSecrets());
}

tl::expected<ipc::DoctorSendResult, ipc::ErrorInfo> ReportUpload::Send(const base::Context& ctx,
                                                                       const peer::Info* caller,
                                                                       const ipc::DoctorSendParams& p) {
  if (!p.consent) {
    return fail("consent_required", "Отчёт не отправлен: сначала отметьте, что разрешаете его отправить.");
  }
  if (!validReportID(p.reportId)) return fail("bad_params", "Неверный номер отчёта.");
  std::string comment(text::TrimSpace(p.comment));
  if (!text::IsValidUtf8(comment) || text::RuneCount(comment) > kCommentMax) {
    return fail("bad_params", "Комментарий длиннее 1000 символов.");
  }
  if (!Source.Finished) return fail("bad_params", "Отчёт не найден: запустите диагностику заново.");
  auto report = Source.Finished(ctx, p.reportId);
  if (!report) return tl::unexpected(report.error());
  // This is the last refusal before an entry is made, so none of the early returns leaves one
  // behind for later callers to wait on.
  auto token = core_.backend().NeedToken();
  if (!token) return tl::unexpected(token.error());

  std::shared_ptr<Sent> entry;
  bool existed = false;
  {
    StateLock lock(core_.mu_);
    if (auto it = sent_.find(p.reportId); it != sent_.end()) {
      entry = it->second;
      existed = true;
    } else {
      entry = std::make_shared<Sent>();
      sent_.emplace(p.reportId, entry);
      order_.push_back(p.reportId);
      // The 21st id pushes out the oldest, which then counts as new if it is sent again. A caller
      // still waiting on a dropped entry keeps it alive through the shared pointer.
      while (order_.size() > kRemembered) {
        sent_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  if (existed) {
    // Being sent or sent already: never a second upload.
    if (!base::Select(base::On(entry->done, [] { return true; }), base::On(ctx.Done(), [] { return false; }))) {
      return fail("panel_unavailable", std::string(kUnreachable));
    }
    // The uploader fills err, id and connLog before it fires done, which is why they are read only
    // after the wait and without the lock.
    if (entry->err) return tl::unexpected(*entry->err);
    return ipc::DoctorSendResult{entry->id, entry->connLog};
  }

  ipc::Report copy = *report;
  copy.connLog.reset();
  copy.events = Source.Events ? Source.Events() : std::nullopt;
  std::function<bool()> release;
  if (p.connLog) {
    if (auto lines = core_.connLogs().For(caller)) {
      copy.connLog = std::move(lines->log);
      release = std::move(lines->release);
    }
  }
  auto result = upload(ctx, *token, p.reportId, copy, comment);
  if (!result) {
    {
      StateLock lock(core_.mu_);
      // ForgetLocked or the limit may have removed the entry meanwhile, and another Send may have
      // added a new one under the same id; comparing the pointers leaves that newer one in place.
      if (auto it = sent_.find(p.reportId); it != sent_.end() && it->second == entry) {
        sent_.erase(it);
        std::erase(order_, p.reportId);
      }
    }
    // The entry has left the map before the signal fires, so a caller who retries on seeing the
    // error starts a new upload instead of meeting the failed entry. Callers already waiting get
    // this error.
    entry->err = result.error();
    entry->done.Fire();
    return result;
  }
  entry->id = result->id;
  entry->connLog = result->connLog;
  entry->done.Fire();
  // Sent is not called after a failure, nor when the prepared report no longer held the log.
  if (result->connLog) core_.connLogs().Sent(release);
  return result;
}

tl::expected<ipc::DoctorSendResult, ipc::ErrorInfo> ReportUpload::upload(const base::Context& ctx,
                                                                         const std::string& token,
                                                                         const std::string& reportId,
                                                                         const ipc::Report& report,
                                                                         const std::string& comment) {
  auto prepare = [this](const ipc::Report& r) {
    return Source.ReadyToSend ? Source.ReadyToSend(r) : base::Result<ipc::Report>(r);
  };
  auto ready = prepare(report);
  if (!ready) {
    base::LogWarn("отчёт не прошёл проверку перед отправкой", {{"report", reportId}});
    return fail("bad_params", "Отчёт нельзя отправить: " + ready.error().Message() + ". Запустите диагностику заново.");
  }
  auto checked = Source.SendComment ? Source.SendComment(comment) : base::Result<std::string>(comment);
  if (!checked) {
    return fail("bad_params",
                "Комментарий нельзя отправить: " + checked.error().Message() + ". Уберите из него ссылки и адреса.");
  }
  std::string text = json::Encode(*ready, doctor::upload::kSendEncoding);
  auto [scrubbed, replaced] = ScrubReport(text);
  if (replaced > 0) {
    base::LogWarn("в отчёте найдены и скрыты секреты, которые маскировка «Zuzeroа» пропустила", {{"count", replaced}});
    if (!json::Parse(scrubbed)) {
      base::LogError("отчёт после маскировки — не JSON, не отправляем");
      return fail("internal", std::string(kInternalText));
    }
  }
  // The mask is longer than a short secret, so a report fitted to the limit can come out over it once they are
  // hidden: it is then prepared again with the secrets hidden first, so that what is fitted is what goes.
  if (scrubbed.size() > kReportMax && replaced > 0) {
    // Starts again from the full report, not from ready, so that prepare decides what to cut with
    // the masks already in place. A mask takes 18 bytes in UTF-8, so each hidden "123" adds 15.
    auto hidden = json::Decode<ipc::Report>(ScrubReport(json::Encode(report, doctor::upload::kSendEncoding)).first);
    auto refitted = hidden ? prepare(*hidden) : base::Result<ipc::Report>(base::Fail(hidden.error()));
    if (refitted) {
      auto [again, left] = ScrubReport(json::Encode(*refitted, doctor::upload::kSendEncoding));
      // If the refitted text fails this test, the earlier one stays and meets the size check
      // below.
      if (left == 0 || json::Parse(again)) {
        scrubbed = std::move(again);
        // ready is swapped too, because withLog below is read from it and must describe the report
        // that went out.
        ready = std::move(refitted);
      }
    }
  }
  auto [note, inNote] = Scrub(*checked);
  if (inNote > 0) {
    base::LogWarn("в комментарии к отчёту скрыты секреты", {{"count", inNote}});
    // A mask is longer than a short secret: the comment is cut back to its limit, never inside a mask.
    if (text::RuneCount(note) > kCommentMax) note = doctor::upload::sendText(note, kCommentMax);
  }
  if (scrubbed.size() > kReportMax) {
    return fail("bad_params", "Отчёт слишком большой для отправки. Напишите нам через личный кабинет на сайте.");
  }

  // The route is read before the call, which may last up to 20 seconds while the core comes up or
  // goes down; the hint to connect the VPN then fits the state in which the attempt began.
  bool coreUp = !core_.backend().Route().socks.empty();
  // Sent once: a second attempt past the tunnel could deliver the report twice.
  auto st = core_.backend().Call<std::string>(
      ctx.WithTimeout(kUploadLimit), false,
      [&, &body = scrubbed, &comment = note](const base::Context& c, const clientapi::Client& api) {
        return api.Report(c, token, body, true, comment);
      });
  if (!st) {
    base::LogWarn("отчёт не отправлен", {{"report", reportId}, {"err", st.error().Message()}});
    if (!coreUp && st.error().Is(clientapi::ErrUnreachable)) {
      return fail("panel_unavailable", "Без VPN сервер Orvanta VPN не отвечает. Подключите VPN и отправьте ещё раз.");
    }
    return tl::unexpected(core_.backend().Error(token, st.error()));
  }
  bool withLog = ready->connLog.has_value();
  base::LogInfo("отчёт отправлен в поддержку", {{"report", reportId}, {"connLog", withLog}});
  return ipc::DoctorSendResult{*st, withLog};
}

}  // namespace app
