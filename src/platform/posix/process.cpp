#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace tqr::platform {

namespace {

std::system_error errno_error(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw errno_error(errno, "Could not create a pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_null(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw errno_error(errno, "Could not open /dev/null");
  return Fd(fd);
}

std::size_t read_some(int fd, char* buffer, std::size_t size) {
  if (fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw errno_error(errno, "Could not read from the child process");
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// RAII wrappers for the spawn attribute objects.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};
struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

}  // namespace

struct ChildProcess::Impl {
  pid_t pid = -1;
  Fd input;
  Fd output;
  Fd error;
  std::mutex mutex;  // guards `reaped`, `exit_code` and the closing of `input`
  bool reaped = false;
  int exit_code = 0;
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, ChildStreams streams)
    : impl_(std::make_unique<Impl>()) {
  // The child's ends of the three standard streams.
  Pipe in_pipe, out_pipe, err_pipe;
  Fd child_in, child_out, child_err;
  if (streams.input) {
    in_pipe = make_pipe();
    child_in = std::move(in_pipe.read);
  } else {
    child_in = open_null(O_RDONLY);
  }
  if (streams.output) {
    out_pipe = make_pipe();
    child_out = std::move(out_pipe.write);
  } else {
    child_out = open_null(O_WRONLY);
  }
  if (streams.error) {
    err_pipe = make_pipe();
    child_err = std::move(err_pipe.write);
  } else {
    child_err = open_null(O_WRONLY);
  }

  SpawnActions actions;
  // dup2 onto 0, 1 and 2 clears close-on-exec there. Everything else is closed
  // in the child: our own descriptors are close-on-exec, but Asio's sockets are
  // not, and a child holding the listening socket would keep the port taken
  // after the host stops.
  posix_spawn_file_actions_adddup2(&actions.actions, child_in.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.actions, child_out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, child_err.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  SpawnAttributes attributes;
  // Its own process group, so that kill() reaches any helper the child starts.
  // Signal mask and a possibly ignored SIGPIPE are reset to the defaults.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);
  posix_spawnattr_setsigmask(&attributes.attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
  posix_spawnattr_setflags(&attributes.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program_text = program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program_text);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // posix_spawnp searches PATH only for a name without "/", as the shell would.
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program_text.c_str(), &actions.actions,
                                &attributes.attributes, argv.data(), environ);
  if (rc != 0) throw errno_error(rc, "Could not start " + program_text);

  impl_->pid = pid;
  impl_->input = std::move(in_pipe.write);
  impl_->output = std::move(out_pipe.read);
  impl_->error = std::move(err_pipe.read);
}

ChildProcess::~ChildProcess() {
  kill();
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->reaped) {
      int status = 0;
      while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
      }
      impl_->reaped = true;
      impl_->exit_code = decode_status(status);
    }
  }
}

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
  return read_some(impl_->output.get(), buffer, size);
}

std::size_t ChildProcess::read_error(char* buffer, std::size_t size) {
  return read_some(impl_->error.get(), buffer, size);
}

void ChildProcess::write_input(const char* data, std::size_t size) {
  const int fd = impl_->input.get();
  if (fd < 0) throw errno_error(EPIPE, "The child's input is closed");
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end this
  // whole process. Block it on this thread for the write and consume one that
  // the write left pending, so the failure arrives as EPIPE instead.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (failure == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) throw errno_error(failure, "Could not write to the child process");
}

std::size_t ChildProcess::grow_input_pipe(std::size_t bytes) {
  const int fd = impl_->input.get();
  if (fd < 0) return 0;
  // The limit for unprivileged users is /proc/sys/fs/pipe-max-size (1 MiB by
  // default); halve the request until the system takes it.
  for (std::size_t want = bytes; want >= 4096; want /= 2) {
    if (::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(want, 1u << 30))) >= 0)
      break;
  }
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

void ChildProcess::close_input() {
  std::lock_guard lock(impl_->mutex);
  impl_->input.reset();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->reaped) return impl_->exit_code;
      int status = 0;
      const pid_t rc = ::waitpid(impl_->pid, &status, WNOHANG);
      if (rc == impl_->pid) {
        impl_->reaped = true;
        impl_->exit_code = decode_status(status);
        return impl_->exit_code;
      }
      if (rc < 0 && errno != EINTR) {
        // Someone else reaped it (a SIGCHLD handler set to ignore): report it as gone.
        impl_->reaped = true;
        impl_->exit_code = -1;
        return impl_->exit_code;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void ChildProcess::kill() {
  std::lock_guard lock(impl_->mutex);
  // Only while the child is unreaped is its id surely still ours.
  if (impl_->reaped) return;
  if (::kill(-impl_->pid, SIGKILL) != 0) ::kill(impl_->pid, SIGKILL);
}

void ChildProcess::terminate() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reaped) return;
  // The child leads its own group, so the group's signal reaches it too; the
  // child alone only when it left the group. Never both: a second SIGTERM
  // that comes late may find a child that has already finished its orderly
  // shutdown and put the default action back, and would kill it.
  if (::kill(-impl_->pid, SIGTERM) != 0) ::kill(impl_->pid, SIGTERM);
}

}  // namespace tqr::platform
