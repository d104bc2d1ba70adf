#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/screen.h"
#include "video/ffmpeg.h"

namespace tqr::platform {
class ChildProcess;
}

namespace tqr::host {

// The H.264 encoder's pictures, grabbed by the host when the screen changes
// and written to the encoder's standard input: a change goes out as soon as it
// is drawn instead of on the encoder's next tick, and a still screen costs one
// picture a second instead of 60. The pointer, which the grabs leave out, is
// drawn into each picture, and its moves (which change no pixel of the screen)
// send a picture too. The encoder makes a key picture every 60 pictures: when
// a viewer lost pictures and waits for one, the last picture goes out again
// at the full rate until it comes (want_key).
class PictureFeed {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many pictures a second, however fast the screen changes.
  static constexpr int MAX_FPS = 60;
  // How often the pointer is asked where it is.
  static constexpr std::chrono::microseconds POINTER_POLL{16'667};
  // A still screen sends its picture again this often: the encoder makes its
  // key pictures only with pictures, and the viewer gives up on a stream that
  // sends none for a few seconds.
  static constexpr std::chrono::seconds REFRESH{1};

  using CapturerFactory = std::function<std::unique_ptr<platform::ScreenCapturer>()>;
  using ChangesFactory =
      std::function<std::unique_ptr<platform::ScreenChanges>(std::function<void()>)>;

  // A feed when the system says when the screen changes and a first grab
  // works; nullptr otherwise (the encoder then grabs on its own ticks).
  // Blocks (it opens the display): call it on a worker.
  static std::unique_ptr<PictureFeed> create(const CapturerFactory& make_capturer,
                                             const ChangesFactory& make_changes);
  ~PictureFeed();
  PictureFeed(const PictureFeed&) = delete;
  PictureFeed& operator=(const PictureFeed&) = delete;

  // The encoder's input for this feed's pictures.
  video::GrabInput input() const;

  // Writes pictures to `encoder`'s standard input, the first at once, until
  // `stop` is set (and wake() called) or the encoder no longer reads; then
  // closes that input, so an encoder still running ends its output. The
  // screen changing size ends it too. Runs on a thread of its own, one run at
  // a time.
  void run(platform::ChildProcess& encoder, const std::atomic<bool>& stop);
  // Wakes a run waiting for the next change, to look at its `stop`.
  void wake();
  // While true, pictures go out at the full rate (the encoder's key picture
  // comes after a count of pictures, not a time). Any thread.
  void want_key(bool wanted) { key_wanted_ = wanted; }

 private:
  PictureFeed() = default;
  void on_change();
  // `fresh`: `image` is a new grab, to be converted again.
  void write_picture(platform::ChildProcess& encoder, const platform::BgraImage& image, bool fresh,
                     const std::optional<platform::PointerImage>& pointer);

  std::mutex mutex_;
  std::condition_variable woken_;
  bool changed_ = true;
  std::atomic<bool> key_wanted_{false};
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> picture_;    // the last grab in NV12, without the pointer
  std::vector<std::uint8_t> band_;       // the rows under the pointer, drawn over
  std::vector<std::uint8_t> band_nv12_;  // and in NV12
  std::unique_ptr<platform::ScreenCapturer> capturer_;
  // Last: it is gone before what its reports touch.
  std::unique_ptr<platform::ScreenChanges> changes_;
};

}  // namespace tqr::host
