#include "platform/clipboard.h"

#include <windows.h>

#include <cstring>
#include <thread>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

namespace {

constexpr int OPEN_ATTEMPTS = 8;
constexpr auto OPEN_RETRY_DELAY = std::chrono::milliseconds(20);

// Takes the clipboard for this process: up to `attempts` tries 20 ms apart, to
// ride out brief holds by other programs. Every successful open is closed by
// the ClipboardSession that owns it, on every path.
bool open_clipboard(int attempts = OPEN_ATTEMPTS) {
  for (int i = 0; i < attempts; ++i) {
    if (OpenClipboard(nullptr)) return true;
    if (i + 1 < attempts) std::this_thread::sleep_for(OPEN_RETRY_DELAY);
  }
  return false;
}

class ClipboardSession {
 public:
  ClipboardSession() : open_(open_clipboard()) {}
  ~ClipboardSession() {
    if (open_) CloseClipboard();
  }
  ClipboardSession(const ClipboardSession&) = delete;
  ClipboardSession& operator=(const ClipboardSession&) = delete;
  bool is_open() const { return open_; }

 private:
  bool open_;
};

// Empties the clipboard and hands it one movable block holding `size` bytes
// of `data` in `format`. The block is freed here only when the system did not
// take it.
bool put(UINT format, const void* data, std::size_t size) {
  ClipboardSession session;
  if (!session.is_open()) return false;
  EmptyClipboard();
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return false;
  void* target = GlobalLock(block);
  if (!target) {
    GlobalFree(block);
    return false;
  }
  std::memcpy(target, data, size);
  GlobalUnlock(block);
  if (!SetClipboardData(format, block)) {
    GlobalFree(block);
    return false;
  }
  return true;
}

class WindowsClipboard final : public SystemClipboard {
 public:
  std::uint32_t sequence() override { return GetClipboardSequenceNumber(); }

  std::optional<std::string> get_text() override {
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    ClipboardSession session;
    if (!session.is_open()) return std::nullopt;
    HANDLE block = GetClipboardData(CF_UNICODETEXT);
    if (!block) return std::nullopt;
    const auto* text = static_cast<const wchar_t*>(GlobalLock(block));
    if (!text) return std::nullopt;
    // Up to the first NUL, and never past the block's end.
    const std::size_t limit = GlobalSize(block) / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < limit && text[length] != L'\0') ++length;
    std::string result = win32::narrow(std::wstring_view(text, length));
    GlobalUnlock(block);
    return result;
  }

  bool set_text(std::string_view utf8) override {
    const std::wstring wide = win32::widen(utf8);
    return put(CF_UNICODETEXT, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  }

  bool has_image() override { return IsClipboardFormatAvailable(CF_DIB) != 0; }

  std::optional<ClipboardImageData> get_image() override {
    if (!IsClipboardFormatAvailable(CF_DIB)) return std::nullopt;
    ClipboardSession session;
    if (!session.is_open()) return std::nullopt;
    HANDLE block = GetClipboardData(CF_DIB);
    if (!block) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(GlobalLock(block));
    if (!data) return std::nullopt;
    ClipboardImageData image{ClipboardImageFormat::dib,
                             std::vector<std::uint8_t>(data, data + GlobalSize(block))};
    GlobalUnlock(block);
    return image;
  }

  ClipboardImageFormat image_format_for_set() const override { return ClipboardImageFormat::dib; }

  bool set_image(const std::vector<std::uint8_t>& dib) override {
    return put(CF_DIB, dib.data(), dib.size());
  }
};

}  // namespace

std::unique_ptr<SystemClipboard> SystemClipboard::create() {
  return std::make_unique<WindowsClipboard>();
}

}  // namespace tqr::platform
