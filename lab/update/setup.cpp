// The lab's stand-in for the client installer: one program for every version, its payload appended to it.
//
// It honours the contract of docs/releasing.md: `/S /UPDATE /D=<folder>` with the folder unquoted and last, the
// payload's files written into that folder, components.json listing each with its SHA-256, DisplayVersion of the
// uninstall key (64-bit view) set to the payload's version, the service registered by the folder's own
// `kvelo-svc.exe install`, exit code 0. The payload may ask it to misbehave instead, so that the runner's roll-back
// can be shown on the real system.
//
// The file is <program><payload><payload size, 8 bytes little-endian>"ORVSETUP". The payload is a header of lines,
// ended by an empty line, then the files' bytes in the header's order:
//   version 0.5.0
//   behaviour ok | fail | hang | nolist | slow | nostart
//     (slow: two seconds after each file, then as ok; nostart: as ok, then the registered service's program is
//     replaced by this one, which a service manager cannot start, and listed so in components.json)
//   file <size> <path relative to the folder, "/" between parts>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto/bytes.hpp"
#include "base/crypto/hash.hpp"
#include "base/text/encoding.hpp"
#include "base/utf16.hpp"

namespace {

constexpr std::string_view kMagic = "ORVSETUP";
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvanta VPN";

struct Entry {
  std::string path;
  uint64_t size = 0;
};

struct Payload {
  std::string version;
  std::string behaviour = "ok";
  std::vector<Entry> files;
  std::string bytes;  // the files' bytes, one after another
};

int fail(const std::string& why, int code = 2) {
  std::fprintf(stderr, "setup: %s\n", why.c_str());
  return code;
}

std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

bool readPayload(Payload& p, std::string& why) {
  std::ifstream in(std::filesystem::path(ownPath()), std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (all.size() < 16 || all.compare(all.size() - kMagic.size(), kMagic.size(), kMagic) != 0) {
    why = "no payload";
    return false;
  }
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<uint8_t>(all[all.size() - 16 + i]);
  if (size > all.size() - 16) {
    why = "payload size out of range";
    return false;
  }
  std::string payload = all.substr(all.size() - 16 - size, size);
  size_t end = payload.find("\n\n");
  if (end == std::string::npos) {
    why = "payload without a header";
    return false;
  }
  std::istringstream header(payload.substr(0, end));
  std::string line;
  uint64_t total = 0;
  while (std::getline(header, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "version") {
      words >> p.version;
    } else if (word == "behaviour") {
      words >> p.behaviour;
    } else if (word == "file") {
      Entry e;
      words >> e.size >> std::ws;
      std::getline(words, e.path);
      if (e.path.empty() || e.path.find("..") != std::string::npos || e.path.find(':') != std::string::npos ||
          e.path[0] == '/') {
        why = "a payload path outside the folder: " + e.path;
        return false;
      }
      total += e.size;
      p.files.push_back(e);
    }
  }
  p.bytes = payload.substr(end + 2);
  if (p.version.empty() || total != p.bytes.size()) {
    why = "payload header and body disagree";
    return false;
  }
  return true;
}

// The folder given after /D=, unquoted and last; /S and /UPDATE must come before it.
bool parseCommandLine(std::wstring& dir) {
  std::wstring line = GetCommandLineW();
  size_t at = line.find(L" /D=");
  if (at == std::wstring::npos) return false;
  std::wstring before = line.substr(0, at);
  if (before.find(L" /S") == std::wstring::npos || before.find(L" /UPDATE") == std::wstring::npos) return false;
  dir = line.substr(at + 4);
  return !dir.empty() && dir.front() != L'"';
}

std::wstring nativePath(const std::wstring& dir, const std::string& rel) {
  std::wstring path = dir + L"\\" + base::Wide(rel);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// A file still in use (the desktop program ends when the service stops, a moment after the runner starts us) is
// waited for, as a real installer waits: up to 30 s.
bool writeFile(const std::wstring& path, std::string_view bytes) {
  for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  for (int attempt = 0; attempt < 150; ++attempt) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      return static_cast<bool>(out.flush());
    }
    Sleep(200);
  }
  return false;
}

bool setDisplayVersion(const std::string& version) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                      nullptr) != ERROR_SUCCESS) {
    return false;
  }
  std::wstring value = base::Wide(version);
  LONG rc = RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

// Runs the folder's own service program with "install", as the real installer does, and gives its exit code.
DWORD registerService(const std::wstring& dir) {
  std::wstring program = dir + L"\\kvelo-svc.exe";
  std::wstring cmd = L"\"" + program + L"\" install";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, dir.c_str(), &si,
                      &pi)) {
    return GetLastError();
  }
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace

int main() {
  std::wstring dir;
  if (!parseCommandLine(dir)) return fail("usage: setup /S /UPDATE /D=<folder>");
  Payload p;
  if (std::string why; !readPayload(p, why)) return fail(why);

  std::vector<std::string> sums;
  size_t offset = 0;
  for (const Entry& e : p.files) {
    std::string_view bytes = std::string_view(p.bytes).substr(offset, e.size);
    offset += e.size;
    if (!writeFile(nativePath(dir, e.path), bytes)) return fail("cannot write " + e.path, 3);
    // A failing or hanging installer leaves the folder half written, as a real one would.
    if (p.behaviour == "fail") return fail("told to fail", 7);
    if (p.behaviour == "hang") Sleep(INFINITE);
    if (p.behaviour == "slow") Sleep(2000);
    sums.push_back(text::Hex(crypto::Sha256(crypto::AsBytes(bytes))));
  }
  auto writeComponents = [&] {
    std::string components = "{\"components\":[";
    for (size_t i = 0; i < p.files.size(); ++i) {
      components +=
          (i ? "," : "") + std::string("{\"file\":\"") + p.files[i].path + "\",\"sha256\":\"" + sums[i] + "\"}";
    }
    return writeFile(dir + L"\\components.json", components + "]}");
  };
  if (p.behaviour != "nolist" && !writeComponents()) return fail("cannot write components.json", 3);
  if (!setDisplayVersion(p.version)) return fail("cannot set DisplayVersion", 4);
  if (DWORD code = registerService(dir); code != 0) return fail("kvelo-svc install failed: " + std::to_string(code), 5);
  if (p.behaviour == "nostart") {
    // A build that installs and registers but never starts: the service's program becomes this installer, which
    // never talks to the service manager. The list stays true to the folder, so only the start can tell.
    std::wstring service = dir + L"\\kvelo-svc.exe";
    if (!CopyFileW(ownPath().c_str(), service.c_str(), FALSE)) return fail("cannot replace kvelo-svc.exe", 3);
    std::ifstream in(std::filesystem::path(service), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i < p.files.size(); ++i) {
      if (p.files[i].path == "kvelo-svc.exe") sums[i] = text::Hex(crypto::Sha256(crypto::AsBytes(bytes)));
    }
    if (!writeComponents()) return fail("cannot write components.json", 3);
  }
  return 0;
}
