// The report and comment preparation for the support upload, and the connection log's line rules.
#include "doctor/upload/upload.hpp"

#include <algorithm>
#include <array>

#include <functional>
#include <map>
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/regex/regex.hpp"
#include "base/text/unicode.hpp"
#include "doctor/mask/mask.hpp"

namespace doctor::upload {
namespace {

// Turns a stored report or a user's comment into a copy fit to send. Texts go through sendText,
// which masks first and cuts second. ReadyToSend then fits the sizes in order: the long report
// without the connection log, then the log into the bytes that remain. The leak check runs on the
// fitted copy and refuses it as a whole; the extra members are dropped only if the JSON is still
// over the limit. The limits here count characters, except kEventLines, which counts lines.
constexpr size_t kIdMax = 120;
constexpr size_t kTitleMax = 300;
constexpr size_t kLongMax = 300;
constexpr size_t kDetailMax = 2000;
constexpr size_t kOSMax = 32;
constexpr size_t kConnLineMax = 500;
constexpr size_t kEventLines = 400;
constexpr size_t kEventLineMax = 260;
constexpr size_t kCommentMax = 1000;
constexpr size_t kSpaceReach = 80;

constexpr std::string_view kUserMark = "‹пользователь›";
constexpr std::string_view kOpenMark = "‹";
constexpr std::string_view kCloseMark = "›";

constexpr std::array<std::string_view, 12> kImportant = {"rejected", "[warning]", "[error]", "block",
                                                         "reject",   "fail",      "reset",   "refused",
                                                         "timeout",  "timed out", "eof",     " <"};

constexpr std::string_view kAddressLeak = "в отчёте остались адреса — отправка отменена";

const regex::Pattern& windowsUserPath() {
  static const regex::Pattern p{
      R"re((?i)[a-z]:[\\/]+(?:users|documents and settings|пользователи)[\\/]+([^\\/:*?"<>|\r\n]+))re"};
  return p;
}
const regex::Pattern& unixUserPath() {
  static const regex::Pattern p{R"re((?i)/(?:users|home)/([^/\s"'<>]+))re"};
  return p;
}

// The byte offsets of the text's characters, an invalid byte counting as one character.
std::vector<size_t> charStarts(std::string_view s) {
  std::vector<size_t> out;
  for (size_t at = 0; at < s.size();) {
    out.push_back(at);
    auto r = text::DecodeRune(s.substr(at));
    at += std::max<size_t>(r.size, 1);
  }
  return out;
}

// The masking of one text, repeated while it still changes, at most four times.
std::string maskSettled(std::string s) {
  // A cut may leave a text that masking changes once more, and leakIn refuses what MaskText would
  // still change. The bound ends the loop even if the text never settles.
  for (int i = 0; i < 4; ++i) {
    auto next = mask::sendMask(s);
    if (next == s) break;
    s = std::move(next);
  }
  return s;
}

auto cutTo(size_t n) {
  return [n](std::string_view s) { return sendText(s, n); };
}

ipc::LongReport sendLong(const ipc::LongReport& in) {
  ipc::LongReport out = in;
  for (auto& s : out.summary) {
    std::map<std::string, int64_t> outs;
    // Two names may become equal once masked and cut; adding keeps both counts, so 3 and 2 under
    // one resulting name give 5.
    for (const auto& [k, v] : s.outs) outs[sendText(k, kLongMax)] += v;
    s.outs = std::move(outs);
  }
  mask::maskLong(&out, cutTo(kLongMax));
  out.startedMsk = sendText(out.startedMsk, kLongMax);
  out.status = sendText(out.status, kLongMax);
  out.extra = mask::maskExtra(out.extra, cutTo(kDetailMax));
  return out;
}

ipc::EventLog sendEvents(const ipc::EventLog& in) {
  ipc::EventLog out{.since = in.since, .drops = in.drops};
  // Only the newest lines stay: with 401 lines, from is 1 and the oldest goes. Lines that come out
  // empty are skipped afterwards, so fewer than 400 may remain; drops is not raised for either.
  size_t from = in.lines.size() > kEventLines ? in.lines.size() - kEventLines : 0;
  for (size_t i = from; i < in.lines.size(); ++i) {
    auto line = sendText(in.lines[i], kEventLineMax);
    if (!line.empty()) out.lines.push_back(std::move(line));
  }
  return out;
}

ipc::ConnLog sendConnLog(const ipc::ConnLog& in) {
  ipc::ConnLog out{.startedAt = in.startedAt, .endsAt = in.endsAt, .dropped = in.dropped};
  for (const auto& l : in.lines) {
    auto line = MaskConnLine(l);
    if (!line.empty()) out.lines.push_back(std::move(line));
  }
  return out;
}

void fitConnLog(ipc::Report& r, size_t budget) {
  if (!r.connLog) return;
  // The log is moved out first so that the report is measured without it; its frame, a log with no
  // lines, is measured separately.
  ipc::ConnLog log = std::move(*r.connLog);
  r.connLog.reset();
  ipc::ConnLog empty{.startedAt = log.startedAt, .endsAt = log.endsAt, .dropped = log.dropped};
  // Signed, because a report near or over the budget makes the room negative, which size_t would
  // wrap into a huge number. The check below also guarantees TrimConnLines the 2 bytes it
  // subtracts.
  long room = static_cast<long>(budget) - static_cast<long>(json::Encode(r, kSendEncoding).size()) -
              static_cast<long>(json::Encode(empty, kSendEncoding).size()) - 33;
  if (room < 2) return;
  auto [kept, dropped] = TrimConnLines(log.lines, static_cast<size_t>(room));
  // A log that keeps no line is not carried: the report goes without it, and its recording stays.
  if (kept.empty()) return;
  log.lines = std::move(kept);
  log.dropped += static_cast<int64_t>(dropped);
  r.connLog = std::move(log);
}

// Every key and string inside the extra members.
void extraStrings(const json::Ordered<json::Raw>& extra, std::vector<std::string>& out) {
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.IsString()) {
      out.push_back(*v.AsString());
    } else if (v.IsArray()) {
      for (const auto& e : *v.AsArray()) walk(e);
    } else if (v.IsObject()) {
      for (const auto& e : *v.AsObject()) {
        out.push_back(e.name);
        walk(e.value);
      }
    }
  };
  for (const auto& [key, raw] : extra) {
    out.push_back(key);
    if (auto v = raw.Parse()) walk(*v);
  }
}

void longStrings(const ipc::LongReport& l, std::vector<std::string>& out) {
  for (const auto* s : {&l.startedMsk, &l.status, &l.env.client, &l.env.xray, &l.env.os, &l.env.osVersion,
                        &l.env.vpnSign, &l.env.foreignVpn})
    out.push_back(*s);
  for (const auto& p : l.env.providers) out.insert(out.end(), {p.source, p.asn, p.org, p.country});
  for (const auto& row : l.rows) out.insert(out.end(), {row.sec, row.target, row.var, row.out, row.detail});
  for (const auto& s : l.summary) {
    out.insert(out.end(), {s.sec, s.target, s.var});
    for (const auto& [k, v] : s.outs) out.push_back(k);
  }
}

// Hops count as leaking when safeHops would change the list in any way.
bool hopsSafe(const std::vector<std::string>& hops) { return mask::safeHops(hops) == hops; }

// Gathers the prepared strings into one list and returns the first leak found. A new text field of
// the report must be added here too, or it leaves unchecked.
base::Status sendLeak(const ipc::Report& r) {
  std::vector<std::string> texts = {r.id, r.os, r.summary};
  extraStrings(r.extra, texts);
  for (const auto& f : r.findings) {
    texts.insert(texts.end(), {f.id, f.title, f.detail});
    if (f.fix) texts.push_back(f.fix->title);
    extraStrings(f.extra, texts);
  }
  for (const auto& c : r.checks) {
    texts.insert(texts.end(), {c.id, c.group, c.groupTitle, c.title, c.detail});
    extraStrings(c.extra, texts);
  }
  if (r.doctor) texts.insert(texts.end(), {r.doctor->source, r.doctor->fallback});
  if (r.longReport) longStrings(*r.longReport, texts);
  if (r.connLog) texts.insert(texts.end(), r.connLog->lines.begin(), r.connLog->lines.end());
  if (r.events) texts.insert(texts.end(), r.events->lines.begin(), r.events->lines.end());
  if (r.longReport) {
    extraStrings(r.longReport->extra, texts);
    for (const auto& row : r.longReport->rows)
      if (!hopsSafe(row.hops)) return base::Fail(std::string(kAddressLeak));
  }
  for (const auto& t : texts)
    if (auto leak = leakIn(t); !leak) return leak;
  return base::Ok();
}

void dropExtra(ipc::Report& r) {
  r.extra = {};
  for (auto& f : r.findings) f.extra = {};
  for (auto& c : r.checks) c.extra = {};
  if (r.longReport) r.longReport->extra = {};
}

}  // namespace

std::string sendText(std::string_view text, size_t n) {
  if (text.empty()) return {};
  std::string s = mask::sendMask(text);
  auto starts = charStarts(s);
  if (starts.size() <= n) return s;
  // One character is left for the ellipsis. n must be at least 1, as n - 1 would wrap for 0.
  size_t cut = starts[n - 1];  // the byte offset of the cut point, n - 1 characters in
  std::string_view head(s.data(), cut);
  // An opening mark not closed before the cut means the cut is inside a placeholder, so it moves
  // back to that mark. With 95 characters of words, then a mail placeholder, and n = 100, it moves
  // from character 99 to 95.
  if (auto open = head.rfind(kOpenMark); open != std::string_view::npos) {
    if (head.find(kCloseMark, open) == std::string_view::npos) cut = open;
  }
  head = std::string_view(s.data(), cut);
  // The cut goes back to the last space only if that is at most 80 characters away, the space
  // included; a long unbroken text is cut where it stands instead of losing most of its length.
  if (auto space = head.rfind(' '); space != std::string_view::npos && space > 0) {
    auto charsBetween = charStarts(head.substr(space)).size();
    if (charsBetween <= kSpaceReach) cut = space;
  }
  std::string out(s.data(), cut);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "…";
  return maskSettled(std::move(out));
}

std::string MaskConnLine(std::string_view line) { return sendText(text::TrimSpace(line), kConnLineMax); }

bool ConnImportant(std::string_view line) {
  auto lower = text::ToLower(line);
  return std::any_of(kImportant.begin(), kImportant.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

std::pair<std::vector<std::string>, size_t> TrimConnLines(const std::vector<std::string>& lines, size_t budget) {
  std::vector<size_t> sizes;
  size_t total = 2;
  for (const auto& l : lines) {
    // The 1 is for the comma. The last line has none, so the total of a non-empty list is one byte
    // too high, which errs on the side of the budget.
    sizes.push_back(json::Encode(l, kSendEncoding).size() + 1);
    total += sizes.back();
  }
  if (budget >= total) return {lines, 0};
  // The budget must be at least 2, for the brackets. With "old fail", "a1", "new fail", "a2", "a3"
  // and a budget of 29, the room is 27: the two failures take 11 each, a3 takes the last 5, and a1
  // and a2 are dropped.
  size_t room = budget - 2;
  std::vector<bool> kept(lines.size(), false);
  for (bool important : {true, false}) {
    for (size_t i = lines.size(); i-- > 0;) {
      if (kept[i] || ConnImportant(lines[i]) != important) continue;
      // Stopping here keeps an unbroken run of the newest lines of this kind. Only the inner loop
      // ends, so ordinary lines still get the room that important ones left.
      if (sizes[i] > room) break;
      kept[i] = true;
      room -= sizes[i];
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size(); ++i)
    if (kept[i]) out.push_back(lines[i]);
  return {out, lines.size() - out.size()};
}

base::Status leakIn(std::string_view text) {
  if (text.empty()) return base::Ok();
  // Masking serves as the detector: a text it would still change holds something that was not
  // masked.
  if (mask::MaskText(text) != text) return base::Fail(std::string(kAddressLeak));
  if (mask::HasLinkOrKey(text)) return base::Fail("в отчёте остались ссылки или ключи — отправка отменена");
  for (const auto* p : {&windowsUserPath(), &unixUserPath()}) {
    for (size_t at = 0;;) {
      auto m = p->Find(text, at);
      if (!m) break;
      // The patterns match masked paths too, so the start of the name decides: "C:\Users\,vasya\x"
      // gives ",vasya" and is refused. After a masked path the search goes on, as a later one may
      // be bare.
      if (!m->Group(1).starts_with(kUserMark))
        return base::Fail("в отчёте остался путь с именем пользователя — отправка отменена");
      at = m->offset + std::max<size_t>(m->text.size(), 1);
    }
  }
  return base::Ok();
}

base::Result<ipc::Report> ReadyToSend(const ipc::Report* report) {
  if (!report) return base::Fail("нет отчёта");
  ipc::Report r = *report;  // a copy: the stored report stays as it is
  for (auto& f : r.findings) {
    if (f.fix) f.fix->title = sendText(f.fix->title, kTitleMax);
    f.id = sendText(f.id, kIdMax);
    f.title = sendText(f.title, kTitleMax);
    f.detail = sendText(f.detail, kDetailMax);
    f.extra = mask::maskExtra(f.extra, cutTo(kDetailMax));
  }
  for (auto& c : r.checks) {
    c.id = sendText(c.id, kIdMax);
    c.group = sendText(c.group, kIdMax);
    c.groupTitle = sendText(c.groupTitle, kTitleMax);
    c.title = sendText(c.title, kTitleMax);
    c.detail = sendText(c.detail, kDetailMax);
    c.extra = mask::maskExtra(c.extra, cutTo(kDetailMax));
  }
  r.id = sendText(r.id, kIdMax);
  r.os = sendText(r.os, kOSMax);
  r.summary = sendText(r.summary, kDetailMax);
  if (r.longReport) r.longReport = sendLong(*r.longReport);
  r.extra = mask::maskExtra(r.extra, cutTo(kDetailMax));
  if (r.doctor) {
    r.doctor->source = sendText(r.doctor->source, kIdMax);
    r.doctor->fallback = sendText(r.doctor->fallback, kIdMax);
  }
  if (r.events) r.events = sendEvents(*r.events);
  // The log is taken off so that fitLong does not cut the long report to make room for it; it is
  // then prepared from the stored report and gets only the rest.
  r.connLog.reset();
  mask::fitLong(r, kReportMax, kSendEncoding);
  if (report->connLog) r.connLog = sendConnLog(*report->connLog);
  fitConnLog(r, kReportMax);
  // Checked after the fitting, so log lines already trimmed away cannot cause a refusal. The extra
  // members are still present and can.
  if (auto leak = sendLeak(r); !leak) return base::Fail(leak.error());

  std::string encoded = json::Encode(r, kSendEncoding);
  if (encoded.size() > kReportMax) {
    // Removing members adds no text, so the leak check need not run again. A log that fitConnLog
    // left out does not come back with the space gained.
    dropExtra(r);
    encoded = json::Encode(r, kSendEncoding);
  }
  if (encoded.size() > kReportMax)
    return base::Fail("отчёт слишком большой (" + std::to_string(encoded.size() / 1024) + " КБ, можно до " +
                      std::to_string(kReportMax / 1024) + " КБ)");
  return r;
}

base::Result<std::string> SendComment(std::string_view comment) {
  auto trimmed = text::TrimSpace(comment);
  // Tested before sendText, which counts an invalid byte as a character instead of refusing it.
  if (!text::IsValidUtf8(trimmed)) return base::Fail("комментарий — не текст");
  if (trimmed.empty()) return std::string();
  auto prepared = sendText(trimmed, kCommentMax);
  if (auto leak = leakIn(prepared); !leak) return base::Fail(leak.error());
  return prepared;
}

}  // namespace doctor::upload
