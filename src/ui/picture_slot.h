#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace tqr::viewer {
struct ViewerFrame;
}

namespace tqr::ui {

// The newest picture of a viewer session, waiting for its window to paint it.
// The session's thread puts, the window thread takes. A picture put while an
// older one still waits replaces it, so a slow window drops pictures rather
// than queueing them, and only a picture into an empty slot needs a paint
// posted. Closed when the window stops its session: later pictures are dropped.
class PictureSlot {
 public:
  using Clock = std::chrono::steady_clock;
  struct Taken {
    std::shared_ptr<const viewer::ViewerFrame> frame;  // null when the slot was empty
    Clock::time_point arrived;
  };

  // True when the slot was empty and open: the window must be woken to paint.
  bool put(std::shared_ptr<const viewer::ViewerFrame> frame);
  Taken take();
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<const viewer::ViewerFrame> latest_;
  Clock::time_point arrived_;
  bool open_ = true;
};

}  // namespace tqr::ui
