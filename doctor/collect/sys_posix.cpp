// The native stand-in answers as a Russian Windows does: console code page 866, ANSI code page 1251, converted
// through iconv. The system folder is $ORV_SYSTEM_DIR, where the lab keeps its scripted tools.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "doctor/collect/sys.hpp"

namespace doctor::collect {

std::string systemDir() {
  const char* dir = std::getenv("ORV_SYSTEM_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "C:\\Windows\\System32";
}

std::string expandEnv(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('%', i);
    size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out.append(value != nullptr ? std::string(value) : std::string(text.substr(open, close - open + 1)));
    i = close + 1;
  }
  return out;
}

bool joinedToDomain() { return false; }

uint32_t getOEMCP() { return 866; }
uint32_t getACP() { return 1251; }
uint32_t getConsoleCP() { return 866; }

std::string codepageToUTF8(std::string_view bytes, uint32_t codepage) {
  if (bytes.empty()) return std::string(bytes);
  std::string from = "CP" + std::to_string(codepage);
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (reinterpret_cast<intptr_t>(cd) == -1) return std::string(bytes);  // iconv_open's failure is (iconv_t)-1
  std::string in(bytes);
  std::string out(in.size() * 4 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t left = in.size(), room = out.size();
  size_t rc = iconv(cd, &src, &left, &dst, &room);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return std::string(bytes);
  out.resize(out.size() - room);
  return out;
}

}  // namespace doctor::collect
