#ifndef ZARNEL_CORE_PLATFORM_UNIQUE_FD_H_
#define ZARNEL_CORE_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace zarnel {

// Owns one file descriptor and closes it when destroyed. Not thread-safe.
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  UniqueFD(UniqueFD&& other) noexcept : fd_(other.release()) {}
  UniqueFD& operator=(UniqueFD&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (failures ignored: nothing can be done).
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_UNIQUE_FD_H_
