#include "platform/clipboard.h"

namespace tqr::platform {

namespace {

class NoClipboard final : public SystemClipboard {
 public:
  std::uint32_t sequence() override { return 0; }
  std::optional<std::string> get_text() override { return std::nullopt; }
  bool set_text(std::string_view) override { return false; }
  bool has_image() override { return false; }
  std::optional<ClipboardImageData> get_image() override { return std::nullopt; }
  ClipboardImageFormat image_format_for_set() const override { return ClipboardImageFormat::dib; }
  bool set_image(const std::vector<std::uint8_t>&) override { return false; }
};

}  // namespace

std::unique_ptr<SystemClipboard> SystemClipboard::create() {
  return std::make_unique<NoClipboard>();
}

}  // namespace tqr::platform
