// Starting the doctor with administrator rights for one repair, through the system's consent prompt.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/ipc/frame.hpp"

namespace commands {

enum class Launch { kStarted, kDeclined };

// Starts kvelo-doctor.exe beside the program with the given parameters; owner is the prompt's window or 0.
std::variant<Launch, ipc::ErrorInfo> LaunchDoctorElevated(const std::string& parameters, uintptr_t owner);

inline ipc::ErrorInfo DoctorMissing() {
  return {"internal", "Не нашли «Zuzeroа» в папке программы. Переустановите Orvanta VPN.", "", ""};
}

}  // namespace commands
