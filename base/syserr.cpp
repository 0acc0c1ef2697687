// Mapping of system codes onto kinds, and of errno onto Windows codes for the native target.
#include "base/syserr.hpp"

#include <cerrno>

namespace base {

// Sorts Windows system and socket codes into error kinds, and turns errno values into such codes,
// so a failure on the native target goes from errno to code to kind. FromErrno tries the file and
// pipe meanings first and hands whatever it does not list to SocketErrno. For errors that both
// list, the codes differ, and sometimes the kind too: EPIPE ends as kClosed through FromErrno
// (kBrokenPipe) but as kReset through SocketErrno (kWsaConnReset). Callers therefore have to pick
// the function that fits the failed call.
const ErrorKind& SystemKind(uint32_t code) {
  using namespace win;
  switch (code) {
    case kFileNotFound:
    case kPathNotFound:
    case kNotFound:
    case kServiceDoesNotExist: return errc::kNotFound;
    case kAccessDenied:
    case kWsaAccess: return errc::kAccessDenied;
    case kFileExists:
    case kAlreadyExists:
    case kServiceExists: return errc::kExists;
    case kInvalidParameter:
    case kInvalidHandle:
    case kWsaInvalid:
    case kWsaBadHandle:
    case kWsaNotSocket: return errc::kInvalid;
    case kSharingViolation:
    case kLockViolation:
    case kBusy:
    case kPipeBusy:
    case kWsaAddrInUse: return errc::kBusy;
    case kHandleEof: return errc::kEof;
    case kNotSupported:
    case kWsaAfNotSupported: return errc::kUnsupported;
    case kBrokenPipe:
    // A pipe whose other end is closing, unlike kWsaNoData below, which is a name lookup without
    // an address.
    case kNoData:
    case kPipeNotConnected:
    case kWsaShutdown:
    case kWsaNotConnected: return errc::kClosed;
    case kWaitTimeout:
    case kTimeout:
    case kWsaTimedOut: return errc::kTimeout;
    case kOperationAborted:
    case kCancelled:
    case kWsaInterrupted: return errc::kCanceled;
    case kWsaConnRefused: return errc::kRefused;
    case kWsaConnReset:
    case kWsaConnAborted:
    case kWsaNetReset: return errc::kReset;
    case kWsaNetUnreachable:
    case kWsaHostUnreachable:
    case kWsaNetDown:
    case kWsaHostDown:
    case kWsaAddrNotAvail: return errc::kUnreachable;
    case kWsaHostNotFound:
    case kWsaNoData: return errc::kNotFound;
    case kWsaMessageSize: return errc::kTooLarge;
    // Also taken by 0 and by named codes such as kNotEnoughMemory, kDiskFull and kWsaWouldBlock;
    // to tell those apart, compare the code, not the kind.
    default: return errc::kOther;
  }
}

namespace {

// Linux's two BSD socket codes, which MinGW's errno.h lacks (the Windows C runtime never sets them).
#if defined(ESHUTDOWN) && defined(EHOSTDOWN)
constexpr int kErrnoShutdown = ESHUTDOWN;
constexpr int kErrnoHostDown = EHOSTDOWN;
#else
// Negative, since real errno values are positive and must not match these cases; unequal, since
// duplicate case labels do not compile.
constexpr int kErrnoShutdown = -1;
constexpr int kErrnoHostDown = -2;
#endif

}  // namespace

uint32_t FromErrno(int err) {
  using namespace win;
  switch (err) {
    case 0: return 0;
    case ENOENT: return kFileNotFound;
    case ENOTDIR: return kPathNotFound;
    case EACCES:
    case EPERM:
    // Windows, too, answers access denied when a directory is opened as a file.
    case EISDIR:
    case EROFS: return kAccessDenied;
    case EEXIST: return kAlreadyExists;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case EINVAL: return kInvalidParameter;
    case EPIPE: return kBrokenPipe;
    case ENOSPC: return kDiskFull;
    case ENOTEMPTY: return kDirNotEmpty;
    case EBUSY:
    case ETXTBSY: return kSharingViolation;
    case ENAMETOOLONG: return kFilenameTooLong;
    case ETIMEDOUT: return kTimeout;
    case ECANCELED: return kOperationAborted;
    case ENOTSUP: return kNotSupported;
    // EINTR, for example, becomes kWsaInterrupted here and then kCanceled in SystemKind.
    default: return SocketErrno(err);
  }
}

uint32_t SocketErrno(int err) {
  using namespace win;
  switch (err) {
    case 0: return 0;
    case EINTR: return kWsaInterrupted;
    case EBADF: return kWsaBadHandle;
    case EACCES:
    case EPERM: return kWsaAccess;
    case EINVAL: return kWsaInvalid;
    case EMFILE:
    case ENFILE: return kWsaTooManyOpen;
    // EWOULDBLOCK has the same value on Linux, so a label of its own would be a duplicate there.
    case EAGAIN: return kWsaWouldBlock;
    case EINPROGRESS:
    case EALREADY: return kWsaInProgress;
    case ENOTSOCK: return kWsaNotSocket;
    case EMSGSIZE: return kWsaMessageSize;
    case EAFNOSUPPORT: return kWsaAfNotSupported;
    case EADDRINUSE: return kWsaAddrInUse;
    case EADDRNOTAVAIL: return kWsaAddrNotAvail;
    case ENETDOWN: return kWsaNetDown;
    case ENETUNREACH: return kWsaNetUnreachable;
    case ENETRESET: return kWsaNetReset;
    case ECONNABORTED: return kWsaConnAborted;
    case ECONNRESET:
    case EPIPE: return kWsaConnReset;
    case ENOBUFS: return kWsaNoBuffers;
    case ENOTCONN: return kWsaNotConnected;
    case kErrnoShutdown: return kWsaShutdown;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnRefused;
    case kErrnoHostDown: return kWsaHostDown;
    case EHOSTUNREACH: return kWsaHostUnreachable;
    // The errno stays readable in the low bits: 5 gives 0xE0000005, which SystemKind classes as
    // kOther.
    default: return 0xE0000000u | static_cast<uint32_t>(err);  // no Windows twin: keep it distinct and visible
  }
}

}  // namespace base
