#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The access-unit cutting rules written the plain way: every feed rescans the
// whole retained buffer from its start. Slow, but obviously right; tests and
// the fuzz target hold the real parser, which scans only new bytes, to it.
namespace tqr::test {

class ReferenceAccessUnitParser {
 public:
  using Bytes = std::vector<std::uint8_t>;

  std::vector<Bytes> feed(std::span<const std::uint8_t> chunk) {
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i + 3 <= buffer_.size();) {
      if (buffer_[i] == 0 && buffer_[i + 1] == 0 && buffer_[i + 2] == 1) {
        positions.push_back(i > 0 && buffer_[i - 1] == 0 ? i - 1 : i);
        i += 3;
      } else {
        ++i;
      }
    }
    std::vector<Bytes> out;
    if (positions.size() < 2) return out;
    for (std::size_t k = 0; k + 1 < positions.size(); ++k) {
      accept(Bytes(buffer_.begin() + static_cast<std::ptrdiff_t>(positions[k]),
                   buffer_.begin() + static_cast<std::ptrdiff_t>(positions[k + 1])),
             out);
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(positions.back()));
    return out;
  }

  static int nal_type(const Bytes& unit) {
    std::size_t offset;
    if (unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1)
      offset = 4;
    else if (unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1)
      offset = 3;
    else
      return -1;
    return unit.size() <= offset ? -1 : (unit[offset] & 0x1F);
  }

 private:
  void accept(Bytes unit, std::vector<Bytes>& out) {
    if (nal_type(unit) == 9) {
      if (!current_.empty()) {
        Bytes done;
        for (auto& u : current_) done.insert(done.end(), u.begin(), u.end());
        out.push_back(std::move(done));
      }
      current_ = std::move(preamble_);
      preamble_.clear();
      current_.push_back(std::move(unit));
    } else if (!current_.empty()) {
      current_.push_back(std::move(unit));
    } else {
      preamble_.push_back(std::move(unit));
    }
  }

  Bytes buffer_;
  std::vector<Bytes> preamble_;
  std::vector<Bytes> current_;
};

}  // namespace tqr::test
