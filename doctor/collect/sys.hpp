// The one layer for system tools, console text, registry values and rights that collectors and repairs share.
//
// Tools are always started by their full path in the system folder, hidden, with a time limit the caller chooses
// and bounded output. Registry keys are read in the 64-bit view.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "os/registry/registry.hpp"

namespace doctor::collect {

inline constexpr size_t kStdoutCap = 8 * 1024 * 1024;
inline constexpr size_t kStderrCap = 64 * 1024;
inline constexpr size_t kErrorTextCut = 300;  // bytes, cut at a whole character

// At most n bytes of the text, cut before a character that would not fit whole.
std::string cutText(std::string_view s, size_t n);

// The system folder ("C:\Windows\System32" when it cannot be had), a tool in it, and PowerShell.
std::string systemDir();
std::string sysExe(std::string_view name);
std::string powershellExe();

// A tool's decoded standard output and its error; the output is given on failure too.
struct CmdResult {
  std::string out;
  base::Status status;
  int exitCode = -1;  // the tool's own code when it ended by itself
};
CmdResult runCmd(const base::Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                 const std::vector<std::string>& args);
// A PowerShell script run through runCmd, after a preamble that limits modules, stops at the first error, silences
// progress and makes the console write UTF-8; the output trimmed and without a byte-order mark.
CmdResult runPS(const base::Context& ctx, std::chrono::milliseconds limit, std::string_view script);
// The preamble runPS puts before every script.
std::string_view psPreamble();

// Console output of any code page as UTF-8: valid UTF-8 stays, else the console or the ANSI code page, whichever
// reads more like text (the console's on a tie).
std::string decodeConsole(std::string_view bytes);
// The same choice between two given code pages.
std::string decodeConsole(std::string_view bytes, uint32_t oemcp, uint32_t acp);
// A line of redirected input as UTF-8 where the code page it was written in is not known: the reading that is the
// awaited answer (its case and the blanks around it aside) in the code page the console was set to, the console's
// own or the ANSI one; else decodeConsole's. A short word scores alike in two code pages: «да» written in 1251 reads
// «фр» in 866.
std::string decodeAnswer(std::string_view bytes, std::string_view awaited);
// The same over given code pages: the console's own (OEM), the ANSI one, and the one the console was set to (0: none).
std::string decodeAnswer(std::string_view bytes, std::string_view awaited, uint32_t oemcp, uint32_t acp,
                         uint32_t inputcp);
// +1 for each Cyrillic letter, -2 for each character of U+0080..U+00BF and U+2500..U+25FF.
int textScore(std::string_view text);
// The console (OEM) and ANSI code pages; 0 when unknown.
uint32_t getOEMCP();
uint32_t getACP();
// The code page the console takes input in, as chcp set it; 0 without a console.
uint32_t getConsoleCP();
// Bytes of a code page as UTF-8; the input unchanged when it cannot be converted.
std::string codepageToUTF8(std::string_view bytes, uint32_t codepage);
// Registry text data: UTF-16 after an FF FE mark (a trailing odd byte ignored), else the bytes without a UTF-8 mark.
std::string decodeRegText(std::string_view bytes);

// Registry values, as the collectors read them: a missing value or another type gives nothing.
std::string regString(const registry::Key& key, std::string_view name);
std::optional<uint64_t> regInt(const registry::Key& key, std::string_view name);
// A list of strings under HKEY_LOCAL_MACHINE: a multi-string value, or a string or expandable string (not expanded)
// as a list of one; absent when the value is missing, unreadable or of another type.
std::optional<std::vector<std::string>> regStrings(std::string_view path, std::string_view name);
// The pieces of a DNS server list split at commas, blanks and semicolons.
std::vector<std::string> splitServers(std::string_view text);
// The error is, or wraps, "file not found" or "path not found".
bool isNotExist(const base::Error& err);

// Environment references (%NAME%) expanded; the text as it stands when expansion fails.
std::string expandEnv(std::string_view text);

// The process has administrator rights.
bool IsAdmin();
// The computer is a member of a domain, whose controllers give it its time (natively: never).
bool joinedToDomain();
// The folder of the repair journal: the program data folder, OrvantaVPN, doctor.
std::string DefaultBackupDir();

}  // namespace doctor::collect
