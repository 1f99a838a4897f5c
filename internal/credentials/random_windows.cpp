/*
 * Fills a buffer with random bytes from the Windows system generator.
 */
#include "internal/credentials/credentials.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace kelvo::credentials {

Status randomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a 32-bit ULONG, so a larger buffer is filled in several pieces.
    auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are errors.
    if (st < 0) return fail(errorf("reading the system's random generator: status {:#x}", static_cast<ULONG>(st)));
    done += n;
  }
  return {};
}

}  // namespace kelvo::credentials
