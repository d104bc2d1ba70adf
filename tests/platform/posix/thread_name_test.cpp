#include "platform/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tqr::platform {
namespace {

TEST(ThreadName, NamesTheCallingThreadCutToWhatLinuxKeeps) {
  std::string short_name, long_name;
  std::thread([&] {
    char buffer[32] = {};
    set_current_thread_name("TQRShowWindow");
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    short_name = buffer;
    set_current_thread_name("TQRViewerKeepalive");
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    long_name = buffer;
  }).join();
  EXPECT_EQ(short_name, "TQRShowWindow");
  EXPECT_EQ(long_name, "TQRViewerKeepal");
}

}  // namespace
}  // namespace tqr::platform
