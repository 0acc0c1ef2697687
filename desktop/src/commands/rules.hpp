// The checks and clean-ups that the page's commands apply to what they are given: links, file names, repair actions
// and the text of the window's error log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace commands {

// An https link to the web application on one of the product's web hosts, with a safe path.
bool LinkAllowed(std::string_view url, const std::vector<std::string>& webHosts);
// The path part of what follows the host: no escaped separators or dots, no "." or ".." piece.
bool WebappPathSafe(std::string_view rest);

// A repair action: dot-separated parts of a-z and 0-9, 1 to 64 bytes.
bool DoctorActionOk(std::string_view action);

// The suggested name of a saved report: forbidden characters dropped, at most 100 kept, a default when nothing is left.
std::string ReportFileName(std::string_view fileName);
inline constexpr size_t kMaxReport = 8388608;
// Where the save dialog opens: the user's Documents folder, else the Desktop; empty when neither exists.
std::string ReportFolder();

// The window's error text made safe to keep: controls blanked, long tokens of letters and digits cut, 8,192
// characters at most, continuation lines indented.
std::string MaskLogText(std::string_view text);

// What is left of window-errors.log once it has grown past 256 KiB: its last 128 KiB from a line's start. None while
// the text is within the limit.
std::optional<std::string> WindowLogTail(std::string_view log);

}  // namespace commands
