// The user's processes from the terminal-services list (or a toolhelp snapshot), their windows, and icon drawing.
#include <windows.h>

#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <set>

#include "base/syserr.hpp"
#include "base/utf16.hpp"
#include "desktop/src/procs/procs.hpp"
#include "os/handle/handle.hpp"

namespace procs {

namespace {

constexpr int kIcon = 48;

struct Self {
  DWORD pid = 0;
  DWORD session = 0;
  std::vector<uint8_t> sid;  // a TOKEN_USER's SID, copied
};

std::optional<std::vector<uint8_t>> tokenUserSid(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  handle::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<uint8_t> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  auto* bytes = static_cast<uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + GetLengthSid(sid));
}

std::optional<std::string> imagePath(DWORD pid, std::vector<wchar_t>& buffer) {
  handle::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) return std::nullopt;
  return base::Narrow(std::wstring_view(buffer.data(), size));
}

BOOL CALLBACK addWindowed(HWND w, LPARAM context) {
  auto* pids = reinterpret_cast<std::set<DWORD>*>(context);
  if (!IsWindowVisible(w) || GetWindow(w, GW_OWNER) != nullptr || GetWindowTextLengthW(w) <= 0) return TRUE;
  LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
  if ((ex & WS_EX_TOOLWINDOW) != 0 && (ex & WS_EX_APPWINDOW) == 0) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  pids->insert(pid);
  return TRUE;
}

std::vector<Process> fromTerminalServices(const Self& self, const std::set<DWORD>& windowed,
                                          std::vector<wchar_t>& buffer) {
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  std::vector<Process> out;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count) || list == nullptr) return out;
  for (DWORD i = 0; i < count; ++i) {
    const WTS_PROCESS_INFOW& p = list[i];
    if (p.ProcessId == self.pid || p.SessionId != self.session || p.pUserSid == nullptr || p.pProcessName == nullptr) {
      continue;
    }
    if (!EqualSid(p.pUserSid, const_cast<uint8_t*>(self.sid.data()))) continue;
    out.push_back({base::Narrow(p.pProcessName), imagePath(p.ProcessId, buffer), windowed.contains(p.ProcessId)});
  }
  WTSFreeMemory(list);
  return out;
}

base::Result<std::vector<Process>> fromSnapshot(const Self& self, const std::set<DWORD>& windowed,
                                                std::vector<wchar_t>& buffer) {
  handle::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  if (!snapshot || !Process32FirstW(snapshot.get(), &entry)) return base::Fail("toolhelp");
  std::vector<Process> out;
  do {
    DWORD pid = entry.th32ProcessID, session = 0;
    if (pid == self.pid || !ProcessIdToSessionId(pid, &session) || session != self.session) continue;
    handle::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) continue;
    auto sid = tokenUserSid(process.get());
    if (!sid || *sid != self.sid) continue;
    out.push_back({base::Narrow(entry.szExeFile), imagePath(pid, buffer), windowed.contains(pid)});
  } while (Process32NextW(snapshot.get(), &entry));
  return out;
}

// Draws the icon into a 32-bit top-down bitmap; the pixels as blue, green, red, alpha.
std::optional<std::vector<uint8_t>> draw(HICON icon, UINT flags) {
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = kIcon;
  info.bmiHeader.biHeight = -kIcon;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    DeleteDC(dc);
    return std::nullopt;
  }
  HGDIOBJ old = SelectObject(dc, bitmap);
  std::memset(bits, 0, kIcon * kIcon * 4);
  DrawIconEx(dc, 0, 0, icon, kIcon, kIcon, 0, nullptr, flags);
  GdiFlush();
  auto* p = static_cast<uint8_t*>(bits);
  std::vector<uint8_t> out(p, p + kIcon * kIcon * 4);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return out;
}

}  // namespace

base::Result<std::vector<Process>> UserProcesses() {
  Self self;
  self.pid = GetCurrentProcessId();
  auto sid = tokenUserSid(GetCurrentProcess());
  if (!ProcessIdToSessionId(self.pid, &self.session) || !sid) return base::Fail("свой сеанс или пользователь");
  self.sid = std::move(*sid);
  std::set<DWORD> windowed;
  EnumWindows(addWindowed, reinterpret_cast<LPARAM>(&windowed));
  std::vector<wchar_t> buffer(4096);
  auto list = fromTerminalServices(self, windowed, buffer);
  if (!list.empty()) return list;
  return fromSnapshot(self, windowed, buffer);
}

std::optional<std::string> IconDataUrl(const std::string& path) {
  std::wstring wide = base::Wide(path);
  if (wide.size() >= MAX_PATH) return std::nullopt;
  wide.resize(MAX_PATH, L'\0');
  HICON icon = nullptr;
  UINT id = 0;
  UINT got = PrivateExtractIconsW(wide.c_str(), 0, kIcon, kIcon, &icon, &id, 1, 0);
  if (got == 0 || got == 0xFFFFFFFF || icon == nullptr) return std::nullopt;
  auto mask = draw(icon, DI_MASK);
  auto colour = draw(icon, DI_NORMAL);
  DestroyIcon(icon);
  if (!mask || !colour) return std::nullopt;
  bool anyAlpha = false;
  for (size_t i = 3; i < colour->size(); i += 4) anyAlpha = anyAlpha || (*colour)[i] != 0;
  std::vector<uint8_t> rgba(colour->size());
  bool anyVisible = false;
  for (size_t i = 0; i < colour->size(); i += 4) {
    uint32_t b = (*colour)[i], g = (*colour)[i + 1], r = (*colour)[i + 2], a = (*colour)[i + 3];
    if (anyAlpha) {
      // Drawn premultiplied: the colours are taken back to straight ones.
      auto straight = [a](uint32_t c) { return static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
      if (a != 0) rgba[i] = straight(r), rgba[i + 1] = straight(g), rgba[i + 2] = straight(b), rgba[i + 3] = uint8_t(a);
    } else {
      bool opaque = (*mask)[i] == 0 && (*mask)[i + 1] == 0 && (*mask)[i + 2] == 0 && (*mask)[i + 3] == 0;
      rgba[i] = uint8_t(r), rgba[i + 1] = uint8_t(g), rgba[i + 2] = uint8_t(b), rgba[i + 3] = opaque ? 255 : 0;
    }
    anyVisible = anyVisible || rgba[i + 3] != 0;
  }
  if (!anyVisible) return std::nullopt;
  return PngDataUrl(rgba, kIcon, kIcon);
}

}  // namespace procs
