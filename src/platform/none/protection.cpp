#include "platform/protection.h"

#include <system_error>

namespace tqr::platform {

namespace {
[[noreturn]] void no_service() {
  throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                          "no per-user data protection on this system");
}
}  // namespace

std::vector<unsigned char> protect_bytes(std::span<const unsigned char>) {
  no_service();
}

std::vector<unsigned char> unprotect_bytes(std::span<const unsigned char>) {
  no_service();
}

}  // namespace tqr::platform
