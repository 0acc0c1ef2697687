// The guard task's definition and the version question over the control channel.
#include "service/internal/clientup/guard.hpp"

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/utf16.hpp"
#include "core/ipc/conn.hpp"
#include "core/ipc/frame.hpp"
#include "core/ipc/records.hpp"
#include "core/ipc/status.hpp"

namespace clientup {
namespace {

// Builds the scheduled task that starts the service at a given time, and asks a running service
// for its version and kill switch. guardTaskXML gets its end time from addSeconds, which turns a
// calendar time into seconds since 1970-01-01 and back through daysFromCivil and civilFromDays.
// Both count years from 1 March, which puts the leap day at a year's end. askService sends two
// requests over one connection; call writes each and answerTo waits for the response with its id.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February belong to the March-based year before: 2027-01-01 is counted in 2026, as
  // month 10 from March.
  y -= m <= 2;
  // Rounds down for negative years too; 400 years always have 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 1 January it is (153 * 10 + 2) / 5 + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the latter day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing, or the last day of a leap year would fall into the
  // next one: for day 1460, 1459 / 365 gives year 3, where 1460 / 365 would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 go back to the following calendar year, undoing the shift in daysFromCivil.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Written without a zone, which Task Scheduler reads as local time.
std::string boundary(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// One pass over the input, so the ampersand of an entity just written is not escaped again.
std::string escapeXml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads frames until the response with the id; events and other responses are skipped.
base::Result<ipc::Response> answerTo(const base::Context& ctx, ipc::Conn& conn, int64_t id) {
  // Ends without an answer only when a read fails or a frame isn't JSON. Valid JSON that doesn't
  // decode as a response is passed over.
  for (;;) {
    auto frame = conn.ReadFrame(ctx);
    if (!frame) return base::Fail(frame.error());
    auto v = json::Parse(*frame);
    if (!v) return base::Fail(v.error());
    auto r = json::Decode<ipc::Response>(*frame);
    if (r && r->id == id) return std::move(*r);
  }
}

template <typename T>
base::Result<T> call(const base::Context& ctx, ipc::Conn& conn, int64_t id, std::string_view method,
                     std::string_view params) {
  ipc::Request req{.id = id, .method = std::string(method)};
  if (!params.empty()) req.params = *json::Raw::From(params);
  if (auto w = conn.WriteJSON(ctx, req); !w) return base::Fail(w.error());
  auto r = answerTo(ctx, conn, id);
  if (!r) return base::Fail(r.error());
  // Looked at before the result is decoded, so the caller gets the service's own error and not a
  // decoding one.
  if (r->error) return base::Fail(r->error->Error());
  auto out = json::Decode<T>(r->result.text());
  if (!out) return base::Fail(out.error());
  return std::move(*out);
}

}  // namespace

// Counts each day as 86400 seconds and knows nothing of clock changes. 2026-12-31 23:50 plus 900
// is second 86700 of that day, so one day on with 300 left: 2027-01-01 00:05.
LocalTime addSeconds(const LocalTime& t, int64_t seconds) {
  int64_t days = daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day));
  int64_t secs = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second + seconds;
  // Rounds down so that the rest stays within 0 to 86399: second -1 is day -1 with 86399 left.
  int64_t d = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rest = secs - d * 86400;
  LocalTime out;
  civilFromDays(d, out.year, out.month, out.day);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

std::string guardTaskXML(const LocalTime& start, const std::string& scPath) {
  // The end is needed for the clean-up too: DeleteExpiredTaskAfter works only with a trigger that
  // has an end boundary.
  LocalTime end = addSeconds(start, 2 * 3600);
  std::string text = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <Triggers>\n"
      "    <TimeTrigger>\n"
      "      <StartBoundary>{}</StartBoundary>\n"
      "      <EndBoundary>{}</EndBoundary>\n"
      "      <Enabled>true</Enabled>\n"
      "    </TimeTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\">\n"
      "      <UserId>S-1-5-18</UserId>\n"
      "      <RunLevel>HighestAvailable</RunLevel>\n"
      "    </Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
      "    <StartWhenAvailable>true</StartWhenAvailable>\n"
      "    <ExecutionTimeLimit>PT5M</ExecutionTimeLimit>\n"
      "    <DeleteExpiredTaskAfter>PT1H</DeleteExpiredTaskAfter>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec>\n"
      "      <Command>{}</Command>\n"
      "      <Arguments>start {}</Arguments>\n"
      "    </Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      boundary(start), boundary(end), escapeXml(scPath), kServiceName);
  // The XML header declares UTF-16, so the bytes must really be that, low byte first: '<' becomes
  // 3C 00.
  std::u16string units = base::ToUtf16(text);
  std::string out = "\xFF\xFE";
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

base::Result<ServiceAnswer> askService(const base::Context& ctx, base::Stream& stream) {
  ipc::Conn conn(stream, ipc::kReadBuffer);
  auto hello = call<ipc::HelloResult>(ctx, conn, 1, "hello", R"({"client":"update-run"})");
  if (!hello) return base::Fail(hello.error());
  auto status = call<ipc::Status>(ctx, conn, 2, "status", "");
  // The false here means that the kill switch's state is unknown.
  if (!status) return ServiceAnswer{hello->service, false};
  return ServiceAnswer{hello->service, status->killSwitch.active};
}

}  // namespace clientup
