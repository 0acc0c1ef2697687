// The doctor started as administrator beside the program, waiting only while the consent prompt is up.
#include "desktop/src/commands/launch.hpp"
#include "os/files/files.hpp"
#include "os/proc/proc.hpp"

namespace commands {

std::variant<Launch, ipc::ErrorInfo> LaunchDoctorElevated(const std::string& parameters, uintptr_t owner) {
  auto dir = files::ModuleDir();
  if (!dir) return DoctorMissing();
  std::string doctor = files::Join(*dir, "kvelo-doctor.exe");
  auto info = files::Stat(doctor);
  if (!info || info->isDir) return DoctorMissing();
  auto started = proc::RunElevated(doctor, parameters, *dir, owner, false);
  if (started) return Launch::kStarted;
  if (started.error().Is(base::errc::kCanceled)) return Launch::kDeclined;
  uint32_t err = started.error().SystemCode().value_or(0);
  return ipc::ErrorInfo{
      "internal",
      "Windows не запустила «Zuzeroа» (код " + std::to_string(err) +
          "). Откройте папку программы и запустите kvelo-doctor.exe правой кнопкой → «Запуск от имени "
          "администратора».",
      "", ""};
}

}  // namespace commands
