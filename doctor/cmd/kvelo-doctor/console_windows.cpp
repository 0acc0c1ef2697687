// Binary standard streams and a UTF-8 console on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "doctor/cmd/kvelo-doctor/console.hpp"

namespace doctor {

void prepareStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace doctor
