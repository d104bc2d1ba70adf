// Windows-only: the Win32 clipboard calls, run under Wine.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace tqr::platform {
namespace {

TEST(Win32ClipboardTest, TextRoundTripsAndMovesTheSequence) {
  auto clipboard = SystemClipboard::create();
  const std::uint32_t before = clipboard->sequence();
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x98\x80 end";
  ASSERT_TRUE(clipboard->set_text(text));
  EXPECT_NE(clipboard->sequence(), before);
  EXPECT_EQ(clipboard->get_text(), text);
  EXPECT_FALSE(clipboard->has_image());

  // What the system holds is NUL-terminated UTF-16.
  ASSERT_TRUE(OpenClipboard(nullptr));
  HANDLE block = GetClipboardData(CF_UNICODETEXT);
  ASSERT_NE(block, nullptr);
  const auto* units = static_cast<const wchar_t*>(GlobalLock(block));
  EXPECT_EQ(std::wstring(units), L"caf\u00e9 \xD83D\xDE00 end");
  GlobalUnlock(block);
  CloseClipboard();

  ASSERT_TRUE(clipboard->set_text(""));
  EXPECT_EQ(clipboard->get_text(), "");
}

TEST(Win32ClipboardTest, BitmapsGoInAndComeOutAsPackedDibs) {
  auto clipboard = SystemClipboard::create();
  EXPECT_EQ(clipboard->image_format_for_set(), ClipboardImageFormat::dib);
  // A 2 x 2 24-bit bottom-up DIB.
  std::vector<std::uint8_t> dib(40, 0);
  const std::uint32_t fields[] = {40, 2, 2};
  std::memcpy(dib.data(), fields, sizeof fields);
  dib[12] = 1;
  dib[14] = 24;
  const std::uint32_t image_size = 16;
  std::memcpy(&dib[20], &image_size, 4);
  dib.insert(dib.end(), {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 9, 9, 9, 0, 0});
  ASSERT_TRUE(clipboard->set_image(dib));
  EXPECT_TRUE(clipboard->has_image());
  EXPECT_EQ(clipboard->get_text(), std::nullopt);
  const auto got = clipboard->get_image();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->format, ClipboardImageFormat::dib);
  // The system may hand back a block rounded up in size.
  ASSERT_GE(got->bytes.size(), dib.size());
  EXPECT_TRUE(std::equal(dib.begin(), dib.end(), got->bytes.begin()));
}

TEST(Win32ClipboardTest, ASetGivesUpWhileAnotherHolderKeepsTheClipboard) {
  auto clipboard = SystemClipboard::create();
  ASSERT_TRUE(clipboard->set_text("before"));
  std::atomic<bool> holding{false};
  std::atomic<bool> opened{false};
  // The holder opens the clipboard for a window of its own, as another
  // program would.
  std::thread holder([&] {
    HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    opened = OpenClipboard(owner) != 0;
    holding = true;
    Sleep(600);  // far longer than the 8 tries 20 ms apart
    if (opened) CloseClipboard();
    DestroyWindow(owner);
  });
  while (!holding) Sleep(1);
  ASSERT_TRUE(opened);
  const DWORD start = GetTickCount();
  EXPECT_FALSE(clipboard->set_text("during"));
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 100u);  // it did retry
  holder.join();
  EXPECT_EQ(clipboard->get_text(), "before");
  EXPECT_TRUE(clipboard->set_text("after"));
  EXPECT_EQ(clipboard->get_text(), "after");
}

}  // namespace
}  // namespace tqr::platform
