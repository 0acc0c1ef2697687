// The long report's frame: the section table, the long part's start, the cancelled report and the typical length.
#include "doctor/longreport/longreport.hpp"

#include "base/text/time.hpp"
#include "config/product.hpp"
#include "doctor/collect/progress.hpp"

namespace doctor::longreport {
namespace {

using namespace std::chrono_literals;

// Builds the fixed parts of a long test's report from one ordered section table and the test's
// start time. The table feeds both the progress steps and the typical length. A cancelled report
// wraps the long part that LongPart begins, so both carry the same start time.
constexpr SectionInfo kOrder[] = {
    {kEnv, "Окружение и провайдер", 10},
    {kDNS, "DNS: система и DNS через HTTPS", 15},
    {kRawCore, "Прямая связь с нашими серверами", 60},
    {kTunnelWait, "Долгая загрузка через каждый сервер", 150},
    {kCDN, "Долгая загрузка через «Мобильный интернет»", 30},
    {kTunnelAB, "Загрузка с разными отпечатками TLS", 120},
    {kAuto, "Автовыбор сервера", 90},
    {kRawExt, "Наши серверы под нейтральным именем", 40},
    {kControl, "Контрольные сайты", 40},
    {kPath, "Маршрут до сервера", 30},
};
static_assert(std::size(kOrder) == kSections);

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// "2026-12-29 10:00" in Moscow time (UTC+3, no summer time).
std::string mskText(base::WallTime t) {
  // The time is moved three hours ahead and printed as if it were UTC, so 07:00 UTC reads 10:00.
  // The cuts take the date and the minutes and skip the T, the seconds and the zone.
  std::string utc = text::FormatRfc3339(t + 3h);  // "2026-12-29T10:00:00Z"
  return utc.substr(0, 10) + " " + utc.substr(11, 5);
}

}  // namespace

std::span<const SectionInfo> Steps() { return kOrder; }

int64_t LongTypicalSec() {
  double sum = kFrameSec + kRawCore2TypicalSec;
  for (const SectionInfo& s : kOrder) sum += s.typicalSec;
  // The table adds up to 585, and 585 + 60.5 + 60 = 705.5; the cast drops the half.
  return static_cast<int64_t>(sum);
}

ipc::LongReport LongPart(base::WallTime start) {
  ipc::LongReport r;
  r.schema = 1;
  r.startedAt = unixSeconds(start);
  r.startedMsk = mskText(start);
  r.env.client = product::Get().version;
  r.env.os = "windows/amd64";
  return r;
}

ipc::Report LongCanceledReport(base::WallTime start) {
  // Read once, so that the id and the duration refer to the same moment; createdAt is the start
  // instead.
  auto now = std::chrono::system_clock::now();
  ipc::Report r;
  r.id = collect::newReportID(now);
  r.createdAt = unixSeconds(start);
  r.os = "windows";
  r.summary = "Проверку остановили раньше, чем успели что-то замерить.";
  r.doctor = ipc::DoctorInfo{.build = 1, .proto = 1, .source = "builtin"};
  ipc::LongReport l = LongPart(start);
  l.status = std::string(kStatusCanceled);
  l.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  r.longReport = std::move(l);
  return r;
}

}  // namespace doctor::longreport
