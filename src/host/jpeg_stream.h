#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>

#include "platform/screen.h"

namespace tqr::host {

class ClientConnection;
struct StreamTotals;

// Read once from the configuration when a stream starts.
struct JpegStreamSettings {
  int fps = 12;
  int max_width = 1920;
  int jpeg_quality = 82;
  // The stream's capturer, made on a worker; the system's when empty.
  std::function<std::unique_ptr<platform::ScreenCapturer>()> make_capturer;
  // What tells the stream that the screen changed (made on a worker); empty,
  // or a null result, and the stream grabs on every tick.
  std::function<std::unique_ptr<platform::ScreenChanges>(std::function<void()>)> make_changes;
};

// "client-video" for JPEG: captures and encodes on the worker pool, sends each
// picture as MSG_FRAME, adapts width, quality and rate to how long sends take,
// and paces itself to the active frame rate. Where the system tells when the
// screen changes, the stream grabs only then (a change after a still moment is
// grabbed as it happens, not on the next tick) and once a second otherwise.
// A picture equal to the last one sent is not encoded again; the last JPEG is
// then sent again once a second (JpegStreamAdapter::resend_due), so the client
// still sees the stream alive, and the first change goes out at once. Only what is sent counts in
// the totals and the adaptation. Runs until cancelled or a send fails; a capture the system refuses
// is retried without end.
boost::asio::awaitable<void> stream_frames(ClientConnection& connection, StreamTotals& totals,
                                           const JpegStreamSettings& settings,
                                           boost::asio::thread_pool& workers);

}  // namespace tqr::host
