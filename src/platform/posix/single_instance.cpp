#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tqr::platform {

namespace {

std::system_error errno_error(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

// The user's runtime folder: XDG_RUNTIME_DIR when set, else a folder of this
// user's own under /tmp, which must be a real folder owned by us and closed to
// everyone else (so no other user can plant or hold our lock).
std::filesystem::path runtime_folder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    return xdg;
  }
  const uid_t uid = ::getuid();
  const std::filesystem::path folder = "/tmp/tarvok-quest-remote-" + std::to_string(uid);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw errno_error(errno, "Could not create " + folder.string());
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0)
    throw errno_error(errno, "Could not inspect " + folder.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
    throw errno_error(EPERM, folder.string() + " is not a private folder of this user");
  }
  return folder;
}

// "Local\TarvokQuestRemoteHost.ShowWindow" becomes "TarvokQuestRemoteHost.ShowWindow".
std::filesystem::path object_path(const std::string& name, const char* suffix) {
  const auto slash = name.find_last_of('\\');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  return runtime_folder() / (base + suffix);
}

}  // namespace

bool instance_guard_supported() {
  return true;
}

struct ShowSignal::Impl {
  // Opened for reading and writing: this process counts as a writer, so the FIFO
  // never reports end of stream, and bytes written by a later start wait in the
  // pipe until a wait takes them, as long as any copy keeps it open.
  int fifo = -1;
  int wake_read = -1;  // private pipe: written by wake() only
  int wake_write = -1;
};

ShowSignal::ShowSignal(const std::string& name) : impl_(std::make_unique<Impl>()) {
  const auto path = object_path(name, ".fifo");
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    throw errno_error(errno, "Could not create " + path.string());
  }
  impl_->fifo = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (impl_->fifo < 0) throw errno_error(errno, "Could not open " + path.string());
  struct stat info {};
  if (::fstat(impl_->fifo, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    ::close(impl_->fifo);
    throw errno_error(EINVAL, path.string() + " is not a FIFO");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(impl_->fifo);
    throw errno_error(error, "Could not create a pipe");
  }
  impl_->wake_read = fds[0];
  impl_->wake_write = fds[1];
}

ShowSignal::~ShowSignal() {
  ::close(impl_->wake_write);
  ::close(impl_->wake_read);
  ::close(impl_->fifo);
}

void ShowSignal::set() {
  // A full pipe (EAGAIN) means plenty of signals are already waiting: they merge.
  const char byte = 1;
  while (::write(impl_->fifo, &byte, 1) < 0 && errno == EINTR) {
  }
}

ShowWait ShowSignal::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{impl_->wake_read, POLLIN, 0}, {impl_->fifo, POLLIN, 0}};
  const int ms = static_cast<int>(std::max<long long>(0, timeout.count()));
  const int rc = ::poll(fds, 2, ms);
  if (rc < 0) return errno == EINTR ? ShowWait::timed_out : ShowWait::failed;
  if (rc == 0) return ShowWait::timed_out;
  if (fds[0].revents != 0) return ShowWait::woken;  // left unread: later waits end too
  if ((fds[1].revents & POLLIN) == 0) return ShowWait::failed;
  // Take every signal set since the last wait: together they are one request.
  char buffer[256];
  while (::read(impl_->fifo, buffer, sizeof buffer) > 0) {
  }
  return ShowWait::signalled;
}

void ShowSignal::wake() {
  const char byte = 1;
  while (::write(impl_->wake_write, &byte, 1) < 0 && errno == EINTR) {
  }
}

struct InstanceLock::Impl {
  int fd = -1;
  bool already_exists = false;
};

InstanceLock::InstanceLock(const std::string& name) : impl_(std::make_unique<Impl>()) {
  const auto path = object_path(name, ".lock");
  impl_->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl_->fd < 0) throw errno_error(errno, "Could not open " + path.string());
  // The lock goes with the open file, so it ends when this copy closes it or exits,
  // however it exits; the file itself stays, and is never deleted (deleting a lock
  // file under a waiting opener would let two copies hold "the" lock).
  int rc;
  while ((rc = ::flock(impl_->fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int error = errno;
    if (error != EWOULDBLOCK) {
      ::close(impl_->fd);
      throw errno_error(error, "Could not lock " + path.string());
    }
    impl_->already_exists = true;
  }
}

InstanceLock::~InstanceLock() {
  ::close(impl_->fd);
}

bool InstanceLock::already_exists() const {
  return impl_->already_exists;
}

// The running copy raises its own window when its watcher takes the signal; a
// later start has no window of another process to reach here.
bool show_window_titled(const std::string&) {
  return false;
}

}  // namespace tqr::platform
