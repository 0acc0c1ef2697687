// System error codes. Both targets speak Windows codes: the native target maps errno onto them, so that errors are
// classified the same way everywhere, and never by their (localised) text.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace base::win {
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameTooLong = 206;
inline constexpr uint32_t kPipeBusy = 231;
inline constexpr uint32_t kNoData = 232;
inline constexpr uint32_t kPipeNotConnected = 233;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kPipeConnected = 535;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kIoPending = 997;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceAlreadyRunning = 1056;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kServiceExists = 1073;
inline constexpr uint32_t kNotFound = 1168;
inline constexpr uint32_t kCancelled = 1223;
inline constexpr uint32_t kTimeout = 1460;

inline constexpr uint32_t kWsaInterrupted = 10004;
inline constexpr uint32_t kWsaBadHandle = 10009;
inline constexpr uint32_t kWsaAccess = 10013;
inline constexpr uint32_t kWsaInvalid = 10022;
inline constexpr uint32_t kWsaTooManyOpen = 10024;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWsaInProgress = 10036;
inline constexpr uint32_t kWsaNotSocket = 10038;
inline constexpr uint32_t kWsaMessageSize = 10040;
inline constexpr uint32_t kWsaAfNotSupported = 10047;
inline constexpr uint32_t kWsaAddrInUse = 10048;
inline constexpr uint32_t kWsaAddrNotAvail = 10049;
inline constexpr uint32_t kWsaNetDown = 10050;
inline constexpr uint32_t kWsaNetUnreachable = 10051;
inline constexpr uint32_t kWsaNetReset = 10052;
inline constexpr uint32_t kWsaConnAborted = 10053;
inline constexpr uint32_t kWsaConnReset = 10054;
inline constexpr uint32_t kWsaNoBuffers = 10055;
inline constexpr uint32_t kWsaNotConnected = 10057;
inline constexpr uint32_t kWsaShutdown = 10058;
inline constexpr uint32_t kWsaTimedOut = 10060;
inline constexpr uint32_t kWsaConnRefused = 10061;
inline constexpr uint32_t kWsaHostDown = 10064;
inline constexpr uint32_t kWsaHostUnreachable = 10065;
inline constexpr uint32_t kWsaHostNotFound = 11001;
inline constexpr uint32_t kWsaTryAgain = 11002;
inline constexpr uint32_t kWsaNoRecovery = 11003;
inline constexpr uint32_t kWsaNoData = 11004;
}  // namespace base::win

namespace base {

// The kind that a Windows code stands for (kOther for codes without one).
const ErrorKind& SystemKind(uint32_t code);

// The Windows code for an errno value; sockets use SocketErrno, where errno means what WSA codes mean.
uint32_t FromErrno(int err);
uint32_t SocketErrno(int err);

// The last system error of the calling thread as an Error: GetLastError() on Windows, errno elsewhere, with the
// system's text for it, prefixed by what failed ("CreateFileW").
Error LastSystemError(std::string what);
// The same for a code at hand (a Windows code on both targets).
Error SystemError(std::string what, uint32_t code);

}  // namespace base
