// Permission bits of a file, natively.
#include <sys/stat.h>

#include "service/internal/clientup/backup.hpp"

namespace clientup {

uint32_t fileMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace clientup
