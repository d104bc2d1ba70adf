#include "support/desktop/fake_desktop.h"

#include <functional>
#include <mutex>

namespace tqr::test {

struct FakeDesktop::State {
  mutable std::mutex mutex;
  int width = 0;
  int height = 0;
  std::vector<std::string> injected;
  std::uint32_t sequence = 1;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> image;
  std::uint8_t colour[3] = {0, 0, 0};
  int grabs = 0;
  bool reports_changes = false;
  std::vector<std::function<void()>*> watchers;  // of the streams' change reports alive now

  void record(std::string call) {
    std::lock_guard lock(mutex);
    injected.push_back(std::move(call));
  }
};

namespace {

using State = FakeDesktop::State;

class FakeInjector : public platform::InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool active() const override { return true; }
  std::optional<platform::ScreenSize> pointer_area() override {
    return platform::ScreenSize{state_->width, state_->height};
  }
  void move_pointer(int x, int y) override {
    state_->record("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void button(platform::MouseButton which, bool down) override {
    const char* name = which == platform::MouseButton::left    ? "left"
                       : which == platform::MouseButton::right ? "right"
                                                               : "middle";
    state_->record(std::string("button ") + name + (down ? " down" : " up"));
  }
  void wheel(int delta) override { state_->record("wheel " + std::to_string(delta)); }
  void key(int virtual_key, bool down) override {
    state_->record("key " + std::to_string(virtual_key) + (down ? " down" : " up"));
  }
  void unicode_text(std::u16string_view units) override {
    // Test text is ASCII and Latin-1: one unit per character is enough here.
    std::string text;
    for (const char16_t unit : units) {
      if (unit < 0x80) {
        text += static_cast<char>(unit);
      } else {
        text += static_cast<char>(0xC0 | (unit >> 6));
        text += static_cast<char>(0x80 | (unit & 0x3F));
      }
    }
    state_->record("text " + text);
  }

 private:
  std::shared_ptr<State> state_;
};

class FakeClipboard : public platform::SystemClipboard {
 public:
  explicit FakeClipboard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::uint32_t sequence() override {
    std::lock_guard lock(state_->mutex);
    return state_->sequence;
  }
  std::optional<std::string> get_text() override {
    std::lock_guard lock(state_->mutex);
    return state_->text;
  }
  bool set_text(std::string_view utf8) override {
    std::lock_guard lock(state_->mutex);
    state_->text = std::string(utf8);
    state_->image.reset();
    ++state_->sequence;
    return true;
  }
  bool has_image() override {
    std::lock_guard lock(state_->mutex);
    return state_->image.has_value();
  }
  std::optional<platform::ClipboardImageData> get_image() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->image) return std::nullopt;
    return platform::ClipboardImageData{platform::ClipboardImageFormat::png, *state_->image};
  }
  platform::ClipboardImageFormat image_format_for_set() const override {
    return platform::ClipboardImageFormat::png;
  }
  bool set_image(const std::vector<std::uint8_t>& bytes) override {
    std::lock_guard lock(state_->mutex);
    state_->image = bytes;
    state_->text.reset();
    ++state_->sequence;
    return true;
  }

 private:
  std::shared_ptr<State> state_;
};

class FakeCapturer : public platform::ScreenCapturer {
 public:
  explicit FakeCapturer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  platform::BgraImage grab() override {
    std::lock_guard lock(state_->mutex);
    ++state_->grabs;
    pixels_.resize(static_cast<std::size_t>(state_->width) * state_->height * 4);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) {
      pixels_[i] = state_->colour[2];
      pixels_[i + 1] = state_->colour[1];
      pixels_[i + 2] = state_->colour[0];
      pixels_[i + 3] = 0xFF;
    }
    return {pixels_.data(), state_->width, state_->height,
            static_cast<std::size_t>(state_->width) * 4};
  }
  platform::BgraImage grab_fallback() override { return grab(); }

 private:
  std::shared_ptr<State> state_;
  std::vector<std::uint8_t> pixels_;
};

// Tells a stream when set_colour changes the fake screen, as the DAMAGE watch
// does for the X display.
class FakeChanges : public platform::ScreenChanges {
 public:
  FakeChanges(std::shared_ptr<State> state, std::function<void()> changed)
      : state_(std::move(state)), changed_(std::move(changed)) {
    std::lock_guard lock(state_->mutex);
    state_->watchers.push_back(&changed_);
  }
  ~FakeChanges() override {
    std::lock_guard lock(state_->mutex);
    std::erase(state_->watchers, &changed_);
  }
  bool watching() const override { return true; }

 private:
  std::shared_ptr<State> state_;
  std::function<void()> changed_;
};

}  // namespace

FakeDesktop::FakeDesktop(int width, int height) : state_(std::make_shared<State>()) {
  state_->width = width;
  state_->height = height;
}

host::DesktopFactory FakeDesktop::factory() const {
  host::DesktopFactory factory;
  auto state = state_;
  factory.injector = [state] { return std::make_unique<FakeInjector>(state); };
  factory.clipboard = [state] { return std::make_unique<FakeClipboard>(state); };
  factory.capturer = [state] { return std::make_unique<FakeCapturer>(state); };
  factory.changes =
      [state](std::function<void()> changed) -> std::unique_ptr<platform::ScreenChanges> {
    {
      std::lock_guard lock(state->mutex);
      if (!state->reports_changes) return nullptr;
    }
    return std::make_unique<FakeChanges>(state, std::move(changed));
  };
  return factory;
}

std::vector<std::string> FakeDesktop::injected() const {
  std::lock_guard lock(state_->mutex);
  return state_->injected;
}

void FakeDesktop::set_clipboard_text(const std::string& text) {
  std::lock_guard lock(state_->mutex);
  state_->text = text;
  state_->image.reset();
  ++state_->sequence;
}

std::optional<std::string> FakeDesktop::clipboard_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

std::optional<std::vector<std::uint8_t>> FakeDesktop::clipboard_image() const {
  std::lock_guard lock(state_->mutex);
  return state_->image;
}

void FakeDesktop::set_colour(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::lock_guard lock(state_->mutex);
  state_->colour[0] = red;
  state_->colour[1] = green;
  state_->colour[2] = blue;
  for (auto* changed : state_->watchers) (*changed)();
}

void FakeDesktop::report_changes() {
  std::lock_guard lock(state_->mutex);
  state_->reports_changes = true;
}

int FakeDesktop::grabs() const {
  std::lock_guard lock(state_->mutex);
  return state_->grabs;
}

}  // namespace tqr::test
