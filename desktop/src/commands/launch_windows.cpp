// ShellExecuteExW with the verb "runas", waiting only while the consent prompt is up.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "base/utf16.hpp"
#include "desktop/src/commands/launch.hpp"
#include "os/files/files.hpp"

namespace commands {

std::variant<Launch, ipc::ErrorInfo> LaunchDoctorElevated(const std::string& parameters, uintptr_t owner) {
  auto dir = files::ModuleDir();
  if (!dir) return DoctorMissing();
  std::string doctor = files::Join(*dir, "kvelo-doctor.exe");
  auto info = files::Stat(doctor);
  if (!info || info->isDir) return DoctorMissing();
  std::wstring file = base::Wide(doctor), params = base::Wide(parameters), folder = base::Wide(*dir);
  SHELLEXECUTEINFOW sei{};
  static_assert(sizeof(sei) == 112);
  sei.cbSize = sizeof(sei);
  sei.fMask = SEE_MASK_NOASYNC;
  sei.hwnd = reinterpret_cast<HWND>(owner);
  sei.lpVerb = L"runas";
  sei.lpFile = file.c_str();
  sei.lpParameters = params.c_str();
  sei.lpDirectory = folder.c_str();
  sei.nShow = SW_SHOWNORMAL;
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL ok = ShellExecuteExW(&sei);
  DWORD err = ok ? 0 : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (ok) return Launch::kStarted;
  if (err == ERROR_CANCELLED) return Launch::kDeclined;
  return ipc::ErrorInfo{
      "internal",
      "Windows не запустила «Zuzeroа» (код " + std::to_string(err) +
          "). Откройте папку программы и запустите kvelo-doctor.exe правой кнопкой → «Запуск от имени "
          "администратора».",
      "", ""};
}

}  // namespace commands
