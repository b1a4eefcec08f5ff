#ifndef ZARNEL_CORE_PLATFORM_RANDOM_BYTES_H_
#define ZARNEL_CORE_PLATFORM_RANDOM_BYTES_H_

#include <cstddef>

namespace zarnel {

// Fills bytes with size bytes from the kernel's random pool (getrandom,
// else std::random_device). Thread-safe; never fails.
void fillRandom(unsigned char* bytes, size_t size);

}  // namespace zarnel

#endif  // ZARNEL_CORE_PLATFORM_RANDOM_BYTES_H_
