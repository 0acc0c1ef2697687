// Opening the service's control pipe, and making sure that the other end is the service and not an impostor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "os/pipes/pipes.hpp"

namespace transport {

using base::Result;
using base::Status;

inline constexpr std::string_view kPipeName = R"(\\.\pipe\kvelo-vpn)";
// Generic read plus the write-data right: interactive users may not create pipe instances, which generic write
// would ask for.
inline constexpr uint32_t kAccess = 0x80000002;
inline constexpr int kBusyRetries = 40;

// The service runs in session 0 and its pipe is owned by the local system account or the Administrators group. The
// first failure decides; every refusal has the kind "access denied".
Status CheckServer(const Result<uint32_t>& session, const Result<std::string>& owner);

// Opens the pipe (retrying while every instance is busy, for about 2 s) and checks its server; a refused server's
// handle is closed before anything is written to it.
Result<pipes::ConnPtr> Open(const base::Context& ctx, const std::string& name = std::string(kPipeName));

}  // namespace transport
