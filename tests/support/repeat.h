#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tqr::test {

// `unit` written `count` times in a row ("é" 100 times, "[{" 40 times).
inline std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace tqr::test
