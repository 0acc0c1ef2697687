// The control channel's transport, and the pipes of child processes.
// (The namespace is "pipes": "pipe" is taken by the POSIX function.)
//
// Windows: a named pipe (byte mode, overlapped, remote clients rejected), whose first instance claims the name, with
// a security descriptor from SDDL; every read, write and accept is cancellable through its Context (CancelIoEx).
// Natively: a Unix-domain socket at a path, whose callers are known by SO_PEERCRED; a name of the Windows form
// \\.\pipe\NAME becomes the socket NAME in $ORV_PIPE_DIR, else in the folder orv-pipes of the temporary folder,
// which the server makes its own and refuses when another user has it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"
#include "os/handle/handle.hpp"
#include "os/security/security.hpp"

namespace pipes {

using base::Result;
using base::Status;

// One connection, seen from either end. CloseWrite on a duplex pipe only ends our writes: named pipes have no
// half-close, so the peer learns nothing until Close.
class Conn : public base::Stream {
 public:
  // Who is at either end, from the system (GetNamedPipeClientProcessId and its siblings; natively SO_PEERCRED).
  // A process id names whoever has it now, not the client that connected, so it is for display only.
  virtual Result<uint32_t> ClientProcessId() const = 0;
  // The client's own token, bound to the connection: on Windows the token the client connected with, taken by
  // impersonating it on the calling thread at the level it allowed (ImpersonateNamedPipeClient, OpenThreadToken,
  // RevertToSelf); natively the credentials the socket recorded at connect. Never a look-up by process id.
  virtual Result<security::Token> ClientToken() const = 0;
  virtual Result<uint32_t> ServerProcessId() const = 0;
  virtual Result<uint32_t> ServerSessionId() const = 0;
  // The owner of the pipe object, as a SID in text form: the server's owner unless its descriptor names another.
  virtual Result<std::string> OwnerSid() const = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

struct ListenOptions {
  std::string name;  // \\.\pipe\NAME (natively also a socket path)
  std::string sddl;  // the pipe's security descriptor; empty for the system's default
  uint32_t bufferSize = 65536;
};

// A listening pipe. The first instance is created by Listen, so that a name already taken fails at once
// (Windows: access denied, 5); another instance is ready whenever Accept returns.
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client; kClosed after Close, the context's error when it ends first. One caller at a time.
  virtual Result<ConnPtr> Accept(const base::Context& ctx) = 0;
  // Ends a pending and every later Accept. Connections already accepted go on.
  virtual void Close() = 0;
  virtual std::string Name() const = 0;
};

Result<std::unique_ptr<Listener>> Listen(const ListenOptions& options);

// Connects to a listening pipe, waiting while all its instances are busy, until the context ends. A name that no
// server holds fails at once with kNotFound.
Result<ConnPtr> Dial(const base::Context& ctx, const std::string& name);

// One attempt to open a pipe as a client with the given access rights (Windows' desired access), overlapped and at
// the identification level, without waiting: the system's error as it is, all instances busy (231) included. Natively
// one connect, whose full backlog is the busy error.
Result<ConnPtr> OpenOnce(const std::string& name, uint32_t access);

// One pipe for a child process's standard input or output: the parent's end is a cancellable stream, the child's
// end a handle (Windows) or descriptor (natively) that the child inherits and the parent closes once it has started.
// For the parent's write end (a child's input), CloseWrite closes it, so that the child reads the end of its input.
enum class ChildSide { kReads, kWrites };
struct ChildPipe {
  base::StreamPtr parent;
  handle::Handle childHandle;
  handle::Fd childFd;
};
Result<ChildPipe> ForChild(ChildSide side);

}  // namespace pipes
