// System error texts on the native target.
#include <cerrno>
#include <cstring>

#include "base/syserr.hpp"

namespace base {

Error LastSystemError(std::string what) {
  int err = errno;
  return Error::System(std::move(what) + ": " + std::strerror(err), FromErrno(err));
}

Error SystemError(std::string what, uint32_t code) {
  return Error::System(std::move(what) + ": код " + std::to_string(code), code);
}

}  // namespace base
