#include "core/platform/random_bytes.h"

#include <errno.h>
#include <sys/random.h>

#include <random>

namespace zarnel {

void fillRandom(unsigned char* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Kernels without getrandom: random_device reads the same pool.
      std::random_device device;
      for (; filled < size; ++filled) bytes[filled] = static_cast<unsigned char>(device());
    }
  }
}

}  // namespace zarnel
