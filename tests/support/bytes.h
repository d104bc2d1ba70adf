#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Text as the bytes of a message payload.
namespace tqr::test {

inline std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

inline std::vector<unsigned char> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace tqr::test
