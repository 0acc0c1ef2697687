// The account's own endpoints: account, device name, cabinet and renewal links, support, report and revision.
#include <algorithm>

#include "base/json/parse.hpp"
#include "base/json/write.hpp"
#include "base/text/number.hpp"
#include "base/text/unicode.hpp"
#include "core/clientapi/clientapi.hpp"
#include "core/clientapi/frame.hpp"

namespace clientapi {

using base::Fail;
using detail::Fields;
using detail::Sentinel;

namespace {

constexpr size_t kCap = 64 * 1024;
constexpr size_t kSupportCap = 6 * 1024 * 1024;
constexpr size_t kRevCap = 4 * 1024;
// Report compares this with the finished request body, comment and wrapping included. The three
// limits above go to Do with each call instead.
constexpr size_t kMaxReportBody = 512 * 1024;

// The mobile package of the account; an active package's link must be https.
Result<std::optional<clientapi::Mobile>> readMobile(Fields& f) {
  // An absent package is a normal answer and gives an empty optional. Only the inner reader is
  // checked in this function; Account checks f after its last read.
  auto m = f.object("mobile");
  if (!m) return std::optional<clientapi::Mobile>();
  clientapi::Mobile out{.Active = m->boolean("active").value_or(false),
                        .ExpiresAt = m->time("expiresAt"),
                        .GBLeft = FNum(m->number("gbLeft")),
                        .GBTotal = FNum(m->number("gbTotal"))};
  std::string link(text::TrimSpace(m->str("subUrl").value_or("")));
  // The reads above return defaults on bad input and the reader remembers the failure, so one
  // check after the last of them covers them all.
  if (m->bad()) return Fail(detail::BadFields());
  // An inactive package's link is dropped without an error, whatever it holds.
  if (!link.empty() && out.Active) {
    if (!HttpsURL(link)) return Fail(Sentinel(ErrBadResponse, "ссылка «Мобильного интернета» не https"));
    out.SubURL = link;
    out.SubKey = SubKey(link);
  }
  return std::optional<clientapi::Mobile>(std::move(out));
}

// The account's state and, for grace days, their end and traffic allowance.
void readState(Fields& f, clientapi::Account& a) {
  // The state is taken as a raw value, so one that is missing or not a string becomes empty and
  // matches none of the cases below. An unknown state likewise leaves a.State untouched.
  const auto* state = f.any("state");
  std::string s = state && state->AsString() ? std::string(text::TrimSpace(*state->AsString())) : "";
  WallTime ended = f.time("endedAt");
  WallTime until = f.time("graceUntil");
  if (s == "active") a.State = s;
  if (s == "ended" || s == "grace") {
    a.State = s;
    a.EndedAt = ended;
  }
  if (s != "grace") return;
  a.GraceUntil = until;
  // The traffic object has its own reader, and its failure is not passed to f: a malformed or zero
  // total only leaves the allowance unset, and the account is still returned.
  if (Fields g(f.any("graceTraffic")); g.present()) {
    int64_t total = Num64(g.number("totalBytes"));
    if (!g.bad() && total > 0) a.GraceTraffic = clientapi::GraceTraffic{Num64(g.number("usedBytes")), total};
  }
}

// Takes the result of Do whole, so both link calls pass a failed request on from here and differ
// only in the text for a link that is not https.
Result<clientapi::RenewLink> readLink(const Result<json::Value>& answer, std::string_view notHttps) {
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  std::string link(text::TrimSpace(f.str("url").value_or("")));
  int expires = std::max(0, Num(f.number("expiresIn")));
  // Comes before the link check, so that a field of the wrong type is not reported as a link that
  // is not https.
  if (f.bad()) return Fail(detail::BadFields());
  if (!HttpsURL(link)) return Fail(Sentinel(ErrBadResponse, std::string(notHttps)));
  return clientapi::RenewLink{link, expires};
}

// A ticket's or message's id: a number member read as a base-10 integer, 0 when it is none.
int64_t ticketID(Fields& f) {
  std::string text = f.number("id");
  const auto* v = f.any("id");
  // The raw value decides whether the member was a number at all; a number such as 1.5 fails the
  // integer parse and gives 0. The "-" error only gives both branches the same type, and its text
  // is never read.
  auto n = v && v->AsNumber() ? text::ParseInt<int64_t>(text) : base::Result<int64_t>(base::Fail("-"));
  return n ? *n : 0;
}

Result<std::optional<Ticket>> readTicket(const Result<json::Value>& answer) {
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  auto t = f.object("ticket");
  // Asked before the test for an absent ticket, so that a reading failure is not taken for "no
  // ticket", which is a valid answer.
  if (f.bad()) return Fail(detail::BadFields());
  if (!t) return std::optional<Ticket>();
  Ticket out{.ID = ticketID(*t), .Status = t->str("status").value_or("")};
  if (const auto* list = t->array("messages")) {
    for (const auto& item : *list) {
      Fields m(&item);
      // A null in the list is skipped, while any other item that is not an object fails the whole
      // answer.
      if (!m.present()) {
        if (!item.IsNull()) return Fail(detail::BadFields());
        continue;
      }
      Message msg{.ID = ticketID(m), .Text = m.str("text").value_or(""), .At = m.time("at")};
      // Any sender but "support", a missing one included, is shown as the user.
      msg.From = m.str("from").value_or("") == "support" ? "support" : "user";
      if (m.bad()) return Fail(detail::BadFields());
      out.Messages.push_back(std::move(msg));
    }
  }
  // Both readers are asked again because the ticket's own fields and its message list were read
  // after the first check.
  if (t->bad() || f.bad()) return Fail(detail::BadFields());
  return std::optional<Ticket>(std::move(out));
}

// The link-key rule: absent unknown, null known and empty, a well-formed key known.
std::pair<std::string, bool> revKey(const json::Value* v) {
  // The second member tells whether the key is known. A malformed key gives the same result as an
  // absent one, so a caller cannot mistake it for "known and empty".
  if (!v) return {"", false};
  if (v->IsNull()) return {"", true};
  if (const auto* s = v->AsString(); s && detail::patterns().revKey.FullMatch(*s)) return {*s, true};
  return {"", false};
}

}  // namespace

Result<clientapi::Account> Client::Account(const base::Context& ctx, std::string_view token) const {
  auto answer = Do(ctx, "GET", "/account", token, Body::None(), kCap);
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  clientapi::Account a;
  a.ExpiresAt = f.time("expiresAt");
  a.DaysLeft = std::max(0, Num(f.number("daysLeft")));
  auto active = f.boolean("active");
  // Needs DaysLeft to be read and clamped first. Without "active", 3 days left means active, while
  // -2 is clamped to 0 and means inactive.
  a.Active = active.value_or(a.DaysLeft > 0);
  a.Trial = f.boolean("trial").value_or(false);
  std::string used = f.number("devicesUsed");
  auto known = f.boolean("devicesKnown");
  // A count is known only if "devicesUsed" is there and not null and "devicesKnown" is not false;
  // a missing "devicesKnown" counts as true. Otherwise DevicesUsed keeps its default, so read it
  // only together with this flag.
  a.DevicesKnown = f.any("devicesUsed") && !f.any("devicesUsed")->IsNull() && known.value_or(true);
  if (a.DevicesKnown) a.DevicesUsed = std::max(0, Num(used));
  a.DevicesLimit = std::max(0, Num(f.number("devicesLimit")));
  a.DevicesUnlimited = f.boolean("devicesUnlimited").value_or(false);
  auto mobile = readMobile(f);
  if (!mobile) return Fail(mobile.error());
  a.Mobile = std::move(*mobile);
  if (auto w = f.object("webCabinet")) {
    a.WebCabinet =
        clientapi::WebCabinet{w->boolean("linked").value_or(false), w->boolean("emailVerified").value_or(false),
                              w->boolean("hasEmail").value_or(false)};
    if (w->bad()) return Fail(detail::BadFields());
  }
  a.DeviceName = CleanDeviceName(f.str("deviceName").value_or(""));
  std::string link(text::TrimSpace(f.str("subUrl").value_or("")));
  // Unlike the link of an active mobile package, an account link that is not https is left out and
  // does not fail the call.
  if (HttpsURL(link)) {
    a.SubURL = link;
    a.SubKey = SubKey(link);
  }
  readState(f, a);
  // Must stay behind readState, which reads more members through the same reader.
  if (f.bad()) return Fail(detail::BadFields());
  return a;
}

Result<std::string> Client::RenameDevice(const base::Context& ctx, std::string_view token,
                                         std::string_view name) const {
  // Control characters go first and the trim follows, so a space that stood behind one is removed
  // too: a tab, a space and "PC" become "PC".
  std::string wanted(text::TrimSpace(text::DropRunes(name, text::IsControl)));
  // The limit counts characters, not bytes, so 50 Cyrillic letters pass although they take 100
  // bytes.
  if (text::RuneCount(wanted) > 50) return Fail(Sentinel(ErrTooLarge));
  if (DeviceKey.empty()) return Fail(detail::LocalRefusal("device_not_found"));
  auto answer = Do(ctx, "POST", "/device-name", token, Body::Value(json::Object{{"name", wanted}}), kCap);
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  auto stored = f.str("deviceName").value_or("");
  if (f.bad()) return Fail(detail::BadFields());
  // Returns the name the backend says it stored, which may differ from the one sent.
  return CleanDeviceName(stored);
}

Result<clientapi::RenewLink> Client::CabinetLink(const base::Context& ctx, std::string_view token,
                                                 std::string_view open) const {
  auto answer = Do(ctx, "POST", "/cabinet-link", token, Body::Value(json::Object{{"open", open}}), kCap);
  return readLink(answer, "ссылка в кабинет не https");
}

Result<clientapi::RenewLink> Client::RenewLink(const base::Context& ctx, std::string_view token) const {
  auto answer = Do(ctx, "POST", "/renew-link", token, Body::Value(json::Object{}), kCap);
  return readLink(answer, "ссылка продления не https");
}

// An empty optional means that the account has no ticket; it is not an error.
Result<std::optional<Ticket>> Client::Support(const base::Context& ctx, std::string_view token) const {
  return readTicket(Do(ctx, "GET", "/support", token, Body::None(), kSupportCap));
}

Result<Ticket> Client::SupportSend(const base::Context& ctx, std::string_view token, std::string_view message) const {
  auto t = text::TrimSpace(message);
  if (t.empty() || !text::IsValidUtf8(t)) return Fail(detail::LocalRefusal("bad_request"));
  if (text::RuneCount(t) > 2000) return Fail(Sentinel(ErrTooLarge));
  auto ticket = readTicket(Do(ctx, "POST", "/support", token, Body::Value(json::Object{{"text", t}}), kSupportCap));
  if (!ticket) return Fail(ticket.error());
  // After a message was sent there must be a ticket, so the empty result that Support accepts is
  // an error here.
  if (!*ticket) return Fail(Sentinel(ErrBadResponse, "нет тикета в ответе"));
  return std::move(**ticket);
}

Result<std::string> Client::Report(const base::Context& ctx, std::string_view token, std::string_view report,
                                   bool consent, std::string_view comment) const {
  // Consent is checked before the report is parsed or anything is sent.
  if (!consent) return Fail(Sentinel(ErrNoConsent));
  auto note = text::TrimSpace(comment);
  if (text::RuneCount(note) > 1000 || !text::IsValidUtf8(note)) return Fail(Sentinel(ErrTooLarge));
  // The parsed value itself is not used. The parse proves that the report is valid JSON, because
  // its text is then placed into a body joined by hand, where a broken report would break the
  // whole request.
  auto parsed = json::Parse(report);
  if (!parsed) return Fail(detail::LocalRefusal("bad_request"));
  // Members in sorted order: "comment", "consent", "report"; the report compacted, otherwise as it came.
  std::string body = "{";
  // json::Write escapes quotes and line breaks in the comment; an empty comment is left out
  // altogether.
  if (!note.empty()) body += "\"comment\":" + json::Write(json::Value(note)) + ",";
  json::Writer compact;
  compact.Raw(report);
  body += "\"consent\":true,\"report\":" + compact.Take() + "}";
  // Measured after compaction, so spaces and line breaks between the report's members do not count
  // towards the limit.
  if (body.size() > kMaxReportBody) return Fail(Sentinel(ErrTooLarge));

  auto answer = Do(ctx, "POST", "/report", token, Body::Raw(std::move(body)), kCap);
  if (!answer) return Fail(answer.error());
  const auto* id = Fields(&*answer).any("id");
  // A null id is no id: the user must never be shown "null" as the report's number.
  std::string raw = id && !id->IsNull() ? json::Write(*id) : "";
  // The id may be a number or a string. Written as JSON, 42 stays 42 and "A-7" keeps its quotes,
  // which the loops below strip, so both end as bare text.
  auto t = text::TrimSpace(raw);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // A quote or backslash left inside means an escaped string or a whole object, such as {"n":1},
  // and neither can serve as a number to show. An empty string id also ends here.
  if (t.empty() || t.size() > 64 || t.find_first_of("\"\\\n\r") != std::string_view::npos)
    return Fail(Sentinel(ErrBadResponse, "нет номера отчёта"));
  return std::string(t);
}

Result<clientapi::Rev> Client::Rev(const base::Context& ctx, std::string_view token) const {
  // A token of the wrong form does not fail the call: the request goes out without it, and the
  // members about the session are then not read.
  bool withToken = detail::patterns().token.FullMatch(token);
  auto answer = Do(ctx, "GET", "/rev", withToken ? token : "", Body::None(), kRevCap);
  if (!answer) return Fail(answer.error());
  Fields f(&*answer);
  const auto* rev = f.any("rev");
  if (!rev || rev->IsNull()) return Fail(Sentinel(ErrBadResponse, "нет номера версии"));
  // Only a JSON number holding a whole value passes, so "12" in quotes is refused, as is -1, while
  // 0 is valid.
  auto n = rev->AsNumber() ? text::ParseInt<int64_t>(rev->AsNumber()->text()) : base::Result<int64_t>(base::Fail("-"));
  if (!n || *n < 0) return Fail(Sentinel(ErrBadResponse, "номер версии не число"));
  clientapi::Rev out{.Rev = *n, .Urgent = f.boolean("urgent").value_or(false), .At = f.time("at")};
  if (withToken) {
    const auto* signedOut = f.any("signedOut");
    // Only a boolean true signs the user out; a missing member or another type counts as false and
    // does not fail the answer.
    out.SignedOut = signedOut && signedOut->AsBool() && *signedOut->AsBool();
    if (const auto* sub = f.any("sub"); sub && sub->AsObject()) {
      // The keys are looked up directly and not through a reader, so a malformed one becomes
      // unknown in revKey and the revision is still returned. Without a "sub" object, out.Sub
      // stays unset.
      const auto& o = *sub->AsObject();
      auto [key, known] = revKey(o.FindExact("key"));
      auto [mkey, mknown] = revKey(o.FindExact("mobileKey"));
      out.Sub = RevSub{key, known, mkey, mknown};
    }
  }
  if (f.bad()) return Fail(detail::BadFields());
  return out;
}

}  // namespace clientapi
