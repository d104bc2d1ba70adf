/*
 * Passes frames between two threads through one locked slot that put overwrites, take empties and
 * close shuts for good.
 */
#include "ui/picture_slot.h"

#include "app/latency_trace.h"
#include "viewer/frame.h"

namespace tqr::ui {

bool PictureSlot::put(std::shared_ptr<const viewer::ViewerFrame> frame) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  const bool was_empty = !latest_;
  latest_ = std::move(frame);
  arrived_ = Clock::now();
  app::trace_stage("posted");
  return was_empty;
}

PictureSlot::Taken PictureSlot::take() {
  std::lock_guard lock(mutex_);
  // With an empty slot `arrived` holds whatever an earlier put left, so it counts only beside a
  // non-null frame.
  Taken taken{std::move(latest_), arrived_};
  latest_.reset();
  return taken;
}

void PictureSlot::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  latest_.reset();
}

}  // namespace tqr::ui
