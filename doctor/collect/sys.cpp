// Tools, console text and registry values over the process and registry packages.
#include "doctor/collect/sys.hpp"

#include "base/syserr.hpp"
#include "base/text/duration.hpp"
#include "base/text/encoding.hpp"
#include "base/text/unicode.hpp"
#include "base/utf16.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"
#include "os/security/security.hpp"

namespace doctor::collect {
namespace {

std::string_view trim(std::string_view s) { return text::TrimSpace(s); }

std::string fileName(const std::string& program) { return files::BaseName(program); }

}  // namespace

std::string cutText(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out, and it can be read because s is longer than n here. While
  // it is a continuation byte, the cut would split a character, so it moves back. «да» is D0 B4 D0
  // B0: with n = 3, s[3] is a continuation byte, s[2] starts a character, and «д» is returned.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string sysExe(std::string_view name) { return files::Join(systemDir(), name); }

std::string powershellExe() { return files::Join(systemDir(), "WindowsPowerShell\\v1.0\\powershell.exe"); }

CmdResult runCmd(const base::Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                 const std::vector<std::string>& args) {
  // Derived from ctx, so the run ends at whichever comes first, the limit or the end of the
  // caller's context. The checks below compare the two to tell these cases apart.
  auto deadline = ctx.WithTimeout(limit);
  proc::Output partial;
  proc::Command command{.program = program, .args = args, .hidden = true};
  auto run = proc::Run(deadline, command, {.outputLimit = kStdoutCap, .errorLimit = kStderrCap, .partial = &partial});
  // When the run fails there is no result to read, so whatever output reached partial is used
  // instead.
  const proc::Output& got = run ? *run : partial;
  CmdResult r{.out = decodeConsole(got.out), .status = base::Ok()};
  std::string name = fileName(program);
  // The deadline is judged first: a tool killed for its silence also ends with a code.
  if (deadline.Ended() && !ctx.Ended()) {
    r.status = base::Fail(name + ": нет ответа за " + text::FormatDuration(limit));
    return r;
  }
  // Codes past INT_MAX (status codes such as 0xC0000005) read as negative, as the tool's own int main returned them.
  if (run) r.exitCode = static_cast<int>(run->exitCode);
  if (run && run->exitCode != 0) {
    // The tool's error stream explains the failure first; its standard output is the fallback when
    // that stream is blank.
    std::string why = cutText(trim(decodeConsole(got.err)), kErrorTextCut);
    if (why.empty()) why = cutText(trim(r.out), kErrorTextCut);
    r.status = base::Fail(name + ": код " + std::to_string(run->exitCode) + ": " + why);
    return r;
  }
  if (!run) {
    if (ctx.Ended()) {
      // The caller's context ended, so there is no code from the tool: the text shows -1, the
      // value exitCode still holds, with the error output gathered so far.
      r.status = base::Fail(name + ": код -1: " + cutText(trim(decodeConsole(got.err)), kErrorTextCut));
    } else {
      r.status = base::Wrap(name, run.error());
    }
  }
  return r;
}

// Ends with a semicolon because runPS joins the script directly to it. With the output in UTF-8,
// decodeConsole keeps the bytes as they are and guesses no code page.
std::string_view psPreamble() {
  return "$env:PSModulePath=\"$PSHOME\\Modules\";$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';"
         "[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false);";
}

CmdResult runPS(const base::Context& ctx, std::chrono::milliseconds limit, std::string_view script) {
  std::u16string wide = base::ToUtf16(std::string(psPreamble()) + std::string(script));
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  // -EncodedCommand takes Base64 of UTF-16 with the low byte first, so «д» (U+0434) goes out as 34
  // 04. In this form the script's quotes and line breaks need no command-line escaping.
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  CmdResult r =
      runCmd(ctx, limit, powershellExe(),
             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand", text::Base64(bytes)});
  std::string_view out = trim(r.out);
  if (out.size() >= 3 && out.substr(0, 3) == "\xEF\xBB\xBF") out.remove_prefix(3);
  // out is a view into r.out, so the text is copied before r.out is replaced.
  r.out = std::string(out);
  return r;
}

int textScore(std::string_view s) {
  int score = 0;
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s.substr(i));
    char32_t c = r.code;
    // Ё and ё lie outside the А to я range and are tested separately.
    if ((c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451) score += 1;
    if ((c >= 0x0080 && c <= 0x00BF) || (c >= 0x2500 && c <= 0x25FF)) score -= 2;
    i += r.size;
  }
  return score;
}

std::string decodeConsole(std::string_view bytes) {
  uint32_t oem = getOEMCP();
  return decodeConsole(bytes, oem != 0 ? oem : 866, getACP());
}

std::string decodeConsole(std::string_view bytes, uint32_t oemcp, uint32_t acp) {
  // Plain ASCII and empty output also return here, before any code page is tried.
  if (text::IsValidUtf8(bytes)) return std::string(bytes);
  std::string console = codepageToUTF8(bytes, oemcp);
  std::string ansi = codepageToUTF8(bytes, acp);
  // «Привет» written in 1251 scores 6 when read as 1251. Read as 866 it begins with a box-drawing
  // character and scores 2, so the ANSI reading wins.
  return textScore(ansi) > textScore(console) ? ansi : console;
}

std::string decodeAnswer(std::string_view bytes, std::string_view awaited) {
  uint32_t oem = getOEMCP();
  return decodeAnswer(bytes, awaited, oem != 0 ? oem : 866, getACP(), getConsoleCP());
}

// awaited must come in lower case and without blanks around it, since only the reading is
// normalised for the comparison. The matching reading is returned with its own case and blanks.
std::string decodeAnswer(std::string_view bytes, std::string_view awaited, uint32_t oemcp, uint32_t acp,
                         uint32_t inputcp) {
  if (!text::IsValidUtf8(bytes)) {
    for (uint32_t cp : {inputcp, oemcp, acp}) {
      if (cp == 0) continue;
      std::string reading = codepageToUTF8(bytes, cp);
      if (text::ToLower(trim(reading)) == awaited) return reading;
    }
  }
  return decodeConsole(bytes, oemcp, acp);
}

std::string decodeRegText(std::string_view bytes) {
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    std::u16string units;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      // The low byte comes first. The casts to unsigned keep a byte of 0x80 or more from spreading
      // its sign into the upper bits.
      units.push_back(
          static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return base::FromUtf16(units);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

// A missing value and a stored empty string look the same to the caller.
std::string regString(const registry::Key& key, std::string_view name) {
  auto v = key.GetString(name);
  return v ? *v : std::string();
}

std::optional<uint64_t> regInt(const registry::Key& key, std::string_view name) {
  // The test is for presence, not value, so a stored 0 is returned as 0.
  if (auto d = key.GetDword(name)) return *d;
  if (auto q = key.GetQword(name)) return *q;
  return std::nullopt;
}

std::optional<std::vector<std::string>> regStrings(std::string_view path, std::string_view name) {
  auto key = registry::Key::Open(registry::Root::kLocalMachine, path);
  if (!key) return std::nullopt;
  auto raw = key->GetRaw(name);
  if (!raw) return std::nullopt;
  constexpr uint32_t kString = 1, kExpandable = 2, kMulti = 7;
  if (raw->type != kString && raw->type != kExpandable && raw->type != kMulti) return std::nullopt;
  // The division drops an odd last byte, which keeps the index 2 * i + 1 inside the data.
  std::u16string units(raw->data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] =
        static_cast<char16_t>(static_cast<uint8_t>(raw->data[2 * i]) | static_cast<uint8_t>(raw->data[2 * i + 1]) << 8);
  std::vector<std::string> out;
  if (raw->type != kMulti) {  // one text as stored, an expandable one not expanded
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // An empty value gives a list holding one empty string, while an empty multi-string gives an
    // empty list.
    out.push_back(base::FromUtf16(units));
    return out;
  }
  // Strings each ended by a zero, the list by one more.
  for (size_t at = 0; at < units.size();) {
    size_t end = units.find(u'\0', at);
    // Data without its closing zeros still yields its last string, and at then passes the end and
    // stops the loop.
    if (end == std::u16string::npos) end = units.size();
    if (end == at) break;
    out.push_back(base::FromUtf16(std::u16string_view(units).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> splitServers(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',' || s[i] == ' ' || s[i] == ';' || s[i] == '\t') {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool isNotExist(const base::Error& err) {
  // Each wrapped cause is checked in turn, so context added around the system error does not hide
  // it.
  for (std::optional<base::Error> e = err; e; e = e->Cause()) {
    auto code = e->SystemCode();
    if (code && (*code == base::win::kFileNotFound || *code == base::win::kPathNotFound)) return true;
  }
  return false;
}

bool IsAdmin() { return security::RunsElevated(); }

std::string DefaultBackupDir() {
  auto data = files::ProgramDataDir();
  // An empty answer counts as a failed lookup, so the path keeps an absolute root.
  std::string root = data && !data->empty() ? *data : "C:\\ProgramData";
  return files::Join(files::Join(root, "OrvantaVPN"), "doctor");
}

}  // namespace doctor::collect
