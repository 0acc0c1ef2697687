// A diagnostics report made fit to leave the machine for the support team: a separate copy in which every text is
// masked and cut, the long test, the event lines and the connection log are cut down, the whole fits under 504 KiB
// of JSON, and a final leak check refuses the upload when anything that still looks like an address, a link, a key
// or a user's name is left. The stored report is never changed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json/write.hpp"
#include "core/ipc/report.hpp"

namespace doctor::upload {

inline constexpr size_t kReportMax = 516096;  // bytes of JSON
// The JSON of the upload as the service sends it, with <, > and & escaped: every size here is measured in it, so that
// a report fitted here is not too large once it is sent. The access lines' "[socks >> proxy]" grows by ten bytes.
inline constexpr json::EncodeOptions kSendEncoding{.escape_html = true};

// The whole preparation of a report; the report is not changed.
base::Result<ipc::Report> ReadyToSend(const ipc::Report* report);
// A comment prepared and tested the same way; an empty one stays empty.
base::Result<std::string> SendComment(std::string_view comment);

// One connection-log line: trimmed, masked and cut to 500 characters.
std::string MaskConnLine(std::string_view line);
// A line that tells of a failure: one of the twelve keywords in its lower-cased text.
bool ConnImportant(std::string_view line);
// The lines that fit the byte budget of their JSON list, important ones first, newest first within each kind, in
// their order in the log; and how many were dropped.
std::pair<std::vector<std::string>, size_t> TrimConnLines(const std::vector<std::string>& lines, size_t budget);

// The masked text cut to n characters (code points, an invalid byte counting as one), never inside a placeholder.
std::string sendText(std::string_view text, size_t n);
// None when the text holds nothing that may not leave the machine; else the leak's error.
base::Status leakIn(std::string_view text);

}  // namespace doctor::upload
