#include "platform/input.h"

namespace tqr::platform {

namespace {

class NoInjector final : public InputInjector {
 public:
  bool active() const override { return false; }
  std::optional<ScreenSize> pointer_area() override { return std::nullopt; }
  void move_pointer(int, int) override {}
  void button(MouseButton, bool) override {}
  void wheel(int) override {}
  void key(int, bool) override {}
  void unicode_text(std::u16string_view) override {}
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::create() {
  return std::make_unique<NoInjector>();
}

}  // namespace tqr::platform
