// The viewer's small pieces on their own: the reconnection schedule, the
// outgoing queue and file list, pictures decoded for the window, and the
// Tailscale check of the peer.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_tailscale.h"
#include "support/jpeg_picture.h"
#include "support/temp_dir.h"
#include "viewer/authentication.h"
#include "viewer/bounded_wait.h"
#include "viewer/event_queue.h"
#include "viewer/frame.h"
#include "viewer/outgoing_files.h"
#include "viewer/remote_client_session.h"
#include "viewer/session_errors.h"
#include "viewer/wait_schedule.h"

namespace tqr::viewer {
namespace {

TEST(ViewerSchedule, WaitsDoubleFromTwoSecondsUpToThirty) {
  const std::pair<int, double> cases[] = {{1, 2},  {2, 4},  {3, 8},  {4, 16},
                                          {5, 30}, {6, 30}, {40, 30}};
  for (const auto& [attempt, wait] : cases) {
    EXPECT_EQ(reconnect_delay_seconds(attempt), wait) << attempt;
  }
}

// Runs end one after another; each line is one run's end and the wait that follows.
TEST(ViewerSchedule, CountsFromTheLastStableRunAndWaitsBrieflyAfterIt) {
  const struct {
    const char* what;
    bool stable;
    bool restart_before;  // the H.264 decoder failed in this run
    double seconds;
    int attempt;
  } steps[] = {
      {"first failure", false, false, 2, 1},
      {"second", false, false, 4, 2},
      {"third", false, false, 8, 3},
      {"fourth", false, false, 16, 4},
      {"fifth", false, false, 30, 5},
      {"sixth stays at the top", false, false, 30, 6},
      {"a stable run: the short wait", true, false, 0.3, 1},
      {"then the schedule from its start", false, false, 4, 2},
      {"a decoder failure starts the count again", false, true, 2, 1},
      {"and on from there", false, false, 4, 2},
      {"stable again", true, false, 0.3, 1},
  };
  WaitSchedule schedule;
  for (const auto& step : steps) {
    if (step.restart_before) schedule.restart();
    const auto wait = schedule.after_run(step.stable);
    EXPECT_DOUBLE_EQ(wait.seconds, step.seconds) << step.what;
    EXPECT_EQ(wait.attempt, step.attempt) << step.what;
    EXPECT_EQ(schedule.attempt(), step.attempt) << step.what;
  }
}

TEST(ViewerFiles, WaitInOrderUntilDeliveredAndRememberACutOffStart) {
  OutgoingFiles files;
  ASSERT_TRUE(files.add("a.bin", "a.bin"));
  ASSERT_TRUE(files.add("b.bin", "b.bin"));
  auto first = files.front();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "a.bin");
  EXPECT_FALSE(files.mark_started(first->key));  // a first start
  // A run ended in the middle: the file is still first, and known as started.
  first = files.front();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->started);
  EXPECT_TRUE(files.mark_started(first->key));  // started again: from its start
  files.remove(first->key);
  ASSERT_TRUE(files.front());
  EXPECT_EQ(files.front()->name, "b.bin");
  for (std::size_t i = files.size(); i < OUTGOING_FILES_CAPACITY; ++i) {
    ASSERT_TRUE(files.add("c.bin", "c.bin"));
  }
  EXPECT_FALSE(files.add("d.bin", "d.bin"));
  files.clear();
  EXPECT_EQ(files.size(), 0u);
  EXPECT_FALSE(files.front());
}

// A file sent whole waits for the host's word; the next one goes meanwhile.
// Only the host's "complete" for its id delivers it; a new run sends it again.
TEST(ViewerFiles, AFileSentWholeStaysUntilTheHostSavedIt) {
  OutgoingFiles files;
  ASSERT_TRUE(files.add("a.bin", "a.bin"));
  ASSERT_TRUE(files.add("b.bin", "b.bin"));
  const auto a = files.front();
  ASSERT_TRUE(a);
  files.mark_started(a->key);
  files.sent_whole(a->key, "1111");
  ASSERT_TRUE(files.front());
  EXPECT_EQ(files.front()->name, "b.bin");
  EXPECT_EQ(files.size(), 2u);
  EXPECT_FALSE(files.saved("2222"));
  EXPECT_FALSE(files.saved(""));
  files.send_unconfirmed_again();  // the run ended before the host said so
  ASSERT_TRUE(files.front());
  EXPECT_EQ(files.front()->name, "a.bin");
  EXPECT_TRUE(files.mark_started(a->key));  // "again from the start"
  files.sent_whole(a->key, "3333");
  EXPECT_FALSE(files.saved("1111"));  // the earlier run's id is gone
  EXPECT_TRUE(files.saved("3333"));
  EXPECT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front()->name, "b.bin");
}

TEST(ViewerQueue, AClosedQueueDropsItsItemsAndTakesNoMore) {
  EventQueue queue;
  ASSERT_TRUE(queue.try_push(InputItem{protocol::KeyEvent{"shift", true}}));
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.try_push(InputItem{protocol::KeyEvent{"shift", false}}));
  EXPECT_FALSE(queue.pop(std::chrono::seconds(5)));  // at once, not after the wait
}

TEST(ViewerQueue, HoldsAtMost256AndFilesWaitInOrderBehindOtherItems) {
  EventQueue queue;
  ASSERT_TRUE(queue.try_push(FileItem{"a.bin"}));
  ASSERT_TRUE(queue.try_push(InputItem{protocol::KeyEvent{"x", true}}));
  ASSERT_TRUE(queue.try_push(FileItem{"b.bin"}));
  ASSERT_TRUE(queue.try_push(PingItem{1.5}));
  for (std::size_t i = queue.size(); i < EVENT_QUEUE_CAPACITY; ++i) {
    ASSERT_TRUE(queue.try_push(KeepaliveItem{}));
  }
  EXPECT_FALSE(queue.try_push(StopItem{}));
  EXPECT_EQ(queue.size(), EVENT_QUEUE_CAPACITY);
  // Between a file's chunks the sender takes what is not a file...
  auto first = queue.pop_non_file();
  ASSERT_TRUE(first && std::holds_alternative<InputItem>(*first));
  auto second = queue.pop_non_file();
  ASSERT_TRUE(second && std::holds_alternative<PingItem>(*second));
  // ...and the files stay first, in their order.
  auto next = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(next && std::holds_alternative<FileItem>(*next));
  EXPECT_EQ(std::get<FileItem>(*next).path, "a.bin");
  next = queue.pop(std::chrono::milliseconds(0));
  ASSERT_TRUE(next && std::holds_alternative<FileItem>(*next));
  EXPECT_EQ(std::get<FileItem>(*next).path, "b.bin");
  EventQueue empty;
  EXPECT_FALSE(empty.pop(std::chrono::milliseconds(10)));
  EXPECT_FALSE(empty.pop_non_file());
}

std::vector<std::uint8_t> jpeg_of(int width, int height, std::uint8_t r, std::uint8_t g,
                                  std::uint8_t b) {
  return test::encode_jpeg_picture(width, height, {r, g, b});
}

TEST(ViewerFrames, JpegBecomesBgrxRowsTopDown) {
  const auto frame = decode_jpeg_frame(jpeg_of(33, 17, 200, 100, 20));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 33);
  EXPECT_EQ(frame->height, 17);
  ASSERT_EQ(frame->pixels.size(), 33u * 17u * 4u);
  const std::uint8_t* p = frame->pixels.data() + frame->stride() * 8 + 16 * 4;
  EXPECT_NEAR(p[0], 20, 4);   // blue
  EXPECT_NEAR(p[1], 100, 4);  // green
  EXPECT_NEAR(p[2], 200, 4);  // red
  EXPECT_EQ(p[3], 255);
  EXPECT_THROW(decode_jpeg_frame(std::vector<std::uint8_t>{'x', 'y', 'z'}), ConnectionError);
}

// Pictures a hostile or broken host sends, each followed by a good one, which
// must come out whole: no failure reaches the next picture.
TEST(ViewerFrames, ABrokenPictureIsRefusedAndTheNextOneDecodes) {
  const auto good = jpeg_of(33, 17, 200, 100, 20);
  std::vector<std::uint8_t> unknown_marker = good;
  unknown_marker.insert(unknown_marker.begin() + 2, {0xff, 0x02, 0x00, 0x04, 0x00, 0x00});
  std::vector<std::uint8_t> garbage_after_start{0xff, 0xd8};
  for (int i = 0; i < 200; ++i) garbage_after_start.push_back(static_cast<std::uint8_t>(i * 37));
  const struct {
    const char* what;
    std::vector<std::uint8_t> jpeg;
  } cases[] = {
      {"not a JPEG", {'x', 'y', 'z'}},
      {"unknown marker after the start", unknown_marker},
      {"width over 65,500", test::with_claimed_size(good, 65535, 17)},
      {"garbage after the start", garbage_after_start},
      // Decodes with a warning only, its missing part grey: not a picture to show.
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() * 2 / 3)},
      {"no end marker", std::vector<std::uint8_t>(good.begin(), good.end() - 2)},
  };
  JpegDecoder decoder;
  for (const auto& c : cases) {
    EXPECT_THROW(decoder.decode(c.jpeg), ConnectionError) << c.what;
    std::shared_ptr<const ViewerFrame> frame;
    ASSERT_NO_THROW(frame = decoder.decode(good)) << "after " << c.what;
    ASSERT_TRUE(frame) << c.what;
    EXPECT_EQ(frame->width, 33) << c.what;
    const std::uint8_t* p = frame->pixels.data() + frame->stride() * 8 + 16 * 4;
    EXPECT_NEAR(p[2], 200, 4) << c.what;
  }
}

TEST(ViewerFrames, APictureLargerThanTheScreenIsRefusedFromItsHeader) {
  // A few hundred bytes that claim 16384 x 16384 pixels (1 GiB of BGRX).
  const auto small = jpeg_of(16, 16, 10, 20, 30);
  const struct {
    const char* what;
    int limit_width, limit_height;
    int width, height;
    bool refused;
  } cases[] = {
      {"16384 square on a full HD host", 1920, 1080, 16384, 16384, true},
      {"one column too wide", 1920, 1080, 1921, 16, true},
      {"one row too tall", 1920, 1080, 16, 1081, true},
      {"over 8K whatever the host says", 20000, 20000, 7681, 16, true},
      {"the screen itself", 16, 16, 16, 16, false},
  };
  for (const auto& c : cases) {
    JpegDecoder decoder;
    decoder.set_limit(c.limit_width, c.limit_height);
    const auto jpeg = test::with_claimed_size(small, c.width, c.height);
    if (c.refused) {
      try {
        decoder.decode(jpeg);
        ADD_FAILURE() << c.what;
      } catch (const ConnectionError& e) {
        EXPECT_STREQ(e.what(), "Remote frame is larger than the remote screen") << c.what;
      }
      EXPECT_EQ(decoder.buffers_allocated(), 0u) << c.what;
    } else {
      EXPECT_NO_THROW(decoder.decode(jpeg)) << c.what;
    }
  }
}

TEST(ViewerFrames, BuffersOfReleasedPicturesAreReused) {
  const auto jpeg = jpeg_of(64, 48, 1, 2, 3);
  JpegDecoder decoder;
  // The window keeps the newest picture while the next one is decoded.
  auto shown = decoder.decode(jpeg);
  for (int i = 0; i < 20; ++i) shown = decoder.decode(jpeg);
  EXPECT_LE(decoder.buffers_allocated(), 2u);
  // Pictures of another size need buffers of their own.
  shown = decoder.decode(jpeg_of(32, 48, 1, 2, 3));
  EXPECT_EQ(decoder.buffers_allocated(), 3u);
}

}  // namespace
}  // namespace tqr::viewer

namespace tqr::viewer {
namespace {

// A name look-up the system never answers (a slow DNS server) must not hold a
// connection attempt past its limit nor a stop. The look-up stands in as work
// that blocks until the test lets it go, after the wait has given up.
TEST(ViewerBoundedWait, WorkThatNeverEndsIsLeftAtTheDeadlineOrAtAStop) {
  using namespace std::chrono_literals;
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened_changed;
    bool opened = false;
    bool finished = false;
  };
  const auto blocked_work = [](std::shared_ptr<Gate> gate) {
    return std::function<int()>([gate] {
      std::unique_lock lock(gate->mutex);
      gate->opened_changed.wait(lock, [&] { return gate->opened; });
      gate->finished = true;
      return 1;
    });
  };
  const auto release = [](Gate& gate) {
    {
      std::lock_guard lock(gate.mutex);
      gate.opened = true;
    }
    gate.opened_changed.notify_all();
  };
  const struct {
    const char* what;
    std::chrono::milliseconds limit;
    bool stop_soon;
    std::string kind;
    std::string message;
  } cases[] = {
      {"the limit passes", 200ms, false, "TimeoutError", "timed out"},
      {"a stop comes first", 60s, true, "ConnectionError", "Connection cancelled"},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      if (!c.stop_soon) return;
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    try {
      wait_bounded(blocked_work(gate), started + c.limit, [&] { return stop.load(); });
      ADD_FAILURE() << c.what << ": the wait returned a result";
    } catch (const ConnectionError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what;
      EXPECT_STREQ(e.what(), c.message.c_str()) << c.what;
    }
    stopper.join();
    {
      std::lock_guard lock(gate->mutex);
      EXPECT_FALSE(gate->finished) << c.what << ": the wait outlasted the work it gave up on";
    }
    release(*gate);
  }
  // Work that ends in time gives its result or its error.
  EXPECT_EQ(wait_bounded<int>([] { return 7; }, std::chrono::steady_clock::now() + 60s, {}), 7);
  try {
    wait_bounded<int>([]() -> int { throw ConnectionError("OSError", "no such host", 2); },
                      std::chrono::steady_clock::now() + 60s, {});
    ADD_FAILURE() << "the work's error was lost";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_EQ(e.code(), 2);
  }
}

// Only a peer that is someone else ends the session for good; a look-up that
// failed for a while (the daemon restarting after sleep, a slow answer) is a
// connection error, retried on the schedule. The CLI is the test's own fake.
TEST(ViewerTailscaleCheck, OnlySomeoneElseIsARejectionAndAFailedLookUpIsRetried) {
  const std::string peer = "100.101.102.103";
  const std::string whois_key = "whois-" + peer;
  enum class Outcome { passes, retried, rejected };
  const struct {
    const char* what;
    std::function<void(test::FakeTailscale&)> arrange;
    Outcome outcome;
  } cases[] = {
      {"the expected device", [](test::FakeTailscale&) {}, Outcome::passes},
      {"status fails", [](test::FakeTailscale& f) { f.set_failure("status", 1, "not running"); },
       Outcome::retried},
      {"whois fails", [&](test::FakeTailscale& f) { f.set_failure(whois_key, 1, "no peer"); },
       Outcome::retried},
      {"whois answers too late", [&](test::FakeTailscale& f) { f.set_delay(whois_key, 6); },
       Outcome::retried},
      {"another device of the owner",
       [&](test::FakeTailscale& f) {
         auto whois = test::whois_answer(peer);
         whois["Node"]["StableID"] = "nOTHER";
         f.set_whois(peer, whois);
       },
       Outcome::rejected},
      {"someone else's device",
       [&](test::FakeTailscale& f) {
         auto whois = test::whois_answer(peer);
         whois["Node"]["User"] = 999;
         whois["UserProfile"]["ID"] = 999;
         f.set_whois(peer, whois);
       },
       Outcome::rejected},
  };
  peers::DeviceProfile profile;
  profile.name = "Laptop";
  profile.auth_mode = "Tailscale";
  profile.stable_id = "nPEER";
  for (const auto& c : cases) {
    test::FakeTailscale fake;
    fake.set_status(test::status_answer());
    fake.set_whois(peer, test::whois_answer(peer));
    c.arrange(fake);
    Outcome got = Outcome::passes;
    std::string message;
    try {
      check_tailscale_peer(peer, profile);
    } catch (const Rejection& e) {
      got = Outcome::rejected;
      message = e.what();
    } catch (const ConnectionError& e) {
      got = Outcome::retried;
      message = e.what();
      EXPECT_EQ(e.kind(), "ConnectionError") << c.what;
    }
    EXPECT_EQ(got, c.outcome) << c.what << ": " << message;
    if (got == Outcome::retried) {
      EXPECT_EQ(message.rfind("Tailscale could not confirm the remote device: ", 0), 0u) << message;
    }
  }
}

}  // namespace
}  // namespace tqr::viewer
