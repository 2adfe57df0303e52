/*
 * Fills a buffer of the requested size from the kernel, asking again until it is full.
 */
#include "TessaryCore/foundation/SecureRandom.hpp"

#include <sys/random.h>

#include <cerrno>

namespace tessary {

Bytes SecureRandom::data(std::size_t count) {
  Bytes out(count);
  std::size_t filled = 0;
  while (filled < count) {
    // One call may deliver fewer bytes than asked, so each pass continues at `filled`.
    ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int status = errno;
      secureWipe(out);
      throw Error<SecureRandomError>(SecureRandomError::generationFailed, std::nullopt, status);
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace tessary
