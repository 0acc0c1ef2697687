// Owners of system handles: a Windows HANDLE (kept as void*, so that no header needs <windows.h>) and a POSIX file
// descriptor. Each closes what it owns exactly once.
#pragma once

#include <memory>
#include <utility>

namespace handle {

// A Windows kernel handle. Null and INVALID_HANDLE_VALUE both count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(void* h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }

  void* get() const { return h_; }
  // -1 is the system's invalid handle value.
  bool valid() const {
    return h_ != nullptr && h_ != reinterpret_cast<void*>(-1);  // NOLINT(performance-no-int-to-ptr)
  }
  explicit operator bool() const { return valid(); }
  void* release() { return std::exchange(h_, nullptr); }
  void Reset(void* h = nullptr);

 private:
  void* h_ = nullptr;
};

// A POSIX file descriptor; -1 is empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Memory that the system allocated for us with LocalAlloc (security descriptors, SID texts), freed with LocalFree.
struct LocalFreer {
  void operator()(void* p) const;
};
using LocalPtr = std::unique_ptr<void, LocalFreer>;

}  // namespace handle
