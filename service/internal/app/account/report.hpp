// Sending a diagnostics report to support: once per report, with the service's event narrative and, if asked, the
// connection log, prepared by the diagnostics code and then scrubbed of every secret that the service itself knows.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "core/ipc/diagnostics.hpp"
#include "core/ipc/report.hpp"
#include "service/internal/peer/peer.hpp"

namespace app {

class Service;
class StateLock;

// What the diagnostics host gives the upload; without it no report is found.
struct ReportSource {
  // The finished report of that id (its run waited for under ctx, and no older than a day), or the refusal as the
  // user sees it.
  std::function<tl::expected<ipc::Report, ipc::ErrorInfo>(const base::Context&, std::string_view id)> Finished;
  // A copy masked, cut and checked for upload; an error whose text the user is shown.
  std::function<base::Result<ipc::Report>(const ipc::Report&)> ReadyToSend;
  std::function<base::Result<std::string>(std::string_view comment)> SendComment;
  // The service's own narrative of events for the report; none where there is none.
  std::function<std::optional<ipc::EventLog>()> Events;
};

class ReportUpload {
 public:
  explicit ReportUpload(Service& core);

  ReportSource Source;

  tl::expected<ipc::DoctorSendResult, ipc::ErrorInfo> Send(const base::Context& ctx, const peer::Info* caller,
                                                           const ipc::DoctorSendParams& p);
  // Every secret of the service, longest first.
  std::vector<std::string> KnownSecrets();
  // The data with each known secret replaced by the mask, and how many were replaced.
  std::pair<std::string, int> Scrub(std::string_view data);
  // The same inside the string values of a JSON text only.
  std::pair<std::string, int> ScrubReport(std::string_view json);

  void ForgetLocked(const StateLock&);

 private:
  struct Sent {
    base::Signal done;
    std::string id;
    bool connLog = false;
    std::optional<ipc::ErrorInfo> err;
  };
  tl::expected<ipc::DoctorSendResult, ipc::ErrorInfo> upload(const base::Context& ctx, const std::string& token,
                                                             const std::string& reportId, const ipc::Report& report,
                                                             const std::string& comment);

  Service& core_;
  // Under the state lock.
  std::map<std::string, std::shared_ptr<Sent>, std::less<>> sent_;
  std::deque<std::string> order_;
};

inline constexpr std::string_view kSecretMask = "‹скрыто›";

// The login part of a SOCKS address and its user and password; none without an at-sign.
std::vector<std::string> SocksCreds(std::string_view address);
// A link's path, raw query, host with path, and each path segment; none for an empty or unparsable link.
std::vector<std::string> URLParts(std::string_view link);
// The strings under the secret keys of a configuration.
std::vector<std::string> ConfigSecrets(std::string_view config);
// Replaces every occurrence of each secret, longest first, in both its plain and its JSON-escaped form.
std::pair<std::string, int> ScrubSecrets(std::string_view data, const std::vector<std::string>& secrets);
// The same inside the string values of a JSON text, never in its member names, numbers or literals: a short secret
// such as a numeric password must not turn the text into something that is no JSON, nor rename its members.
std::pair<std::string, int> ScrubReportSecrets(std::string_view json, const std::vector<std::string>& secrets);

}  // namespace app
