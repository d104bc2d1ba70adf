#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "platform/win32/wide_text.h"

namespace tqr::platform {

namespace {

std::system_error last_error(const std::string& what) {
  return std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring widen(const std::string& text) {
  std::wstring wide = win32::widen(text);
  if (wide.empty() && !text.empty()) throw last_error("Invalid UTF-8 in a child process argument");
  return wide;
}

// Quotes one argument so that the child's C runtime (CommandLineToArgvW rules)
// splits it back into exactly the same text: backslashes are literal except
// before a quote, where they and the quote are escaped.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(*it);
  }
  quoted.push_back(L'"');
  return quoted;
}

struct Pipe {
  Handle read;
  Handle write;
};

// Both ends start inheritable; the caller makes its own end private.
Pipe make_pipe(SECURITY_ATTRIBUTES& inheritable) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, 0)) throw last_error("Could not create a pipe");
  return Pipe{Handle(read), Handle(write)};
}

void make_private(const Handle& handle) {
  if (!SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, 0)) {
    throw last_error("Could not prepare a pipe");
  }
}

std::size_t read_some(HANDLE handle, char* buffer, std::size_t size) {
  if (handle == nullptr) return 0;
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(handle, buffer, chunk, &n, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return 0;
    throw std::system_error(static_cast<int>(error), std::system_category(),
                            "Could not read from the child process");
  }
  return n;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      throw last_error("Could not prepare the child process");
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      throw last_error("Could not prepare the child process");
    }
  }
  ~AttributeList() { DeleteProcThreadAttributeList(list_); }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

struct ChildProcess::Impl {
  Handle process;
  Handle input;
  Handle output;
  Handle error;
  std::mutex mutex;  // guards `exited` and `exit_code`
  bool exited = false;
  int exit_code = 0;
};

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, ChildStreams streams)
    : impl_(std::make_unique<Impl>()) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING, 0,
                                 nullptr));
  if (!null_device) throw last_error("Could not open the null device");

  Pipe in_pipe, out_pipe, err_pipe;
  if (streams.input) {
    in_pipe = make_pipe(inheritable);
    make_private(in_pipe.write);
  }
  if (streams.output) {
    out_pipe = make_pipe(inheritable);
    make_private(out_pipe.read);
  }
  if (streams.error) {
    err_pipe = make_pipe(inheritable);
    make_private(err_pipe.read);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = streams.input ? in_pipe.read.get() : null_device.get();
  startup.StartupInfo.hStdOutput = streams.output ? out_pipe.write.get() : null_device.get();
  startup.StartupInfo.hStdError = streams.error ? err_pipe.write.get() : null_device.get();

  // Only these handles reach the child, even while other threads start
  // children of their own with inheritable pipes.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                   startup.StartupInfo.hStdError}) {
    if (std::find(inherited.begin(), inherited.end(), h) == inherited.end()) inherited.push_back(h);
  }
  AttributeList attributes(inherited);
  startup.lpAttributeList = attributes.get();

  // The program token is quoted whole (paths hold no quotes); CreateProcessW
  // then searches for it as Windows does when no application name is given.
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  for (const auto& arg : args) command_line += L" " + quote_argument(widen(arg));

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    throw last_error("Could not start " + program.string());
  }
  CloseHandle(info.hThread);
  impl_->process = Handle(info.hProcess);
  impl_->input = std::move(in_pipe.write);
  impl_->output = std::move(out_pipe.read);
  impl_->error = std::move(err_pipe.read);
}

ChildProcess::~ChildProcess() {
  kill();
  WaitForSingleObject(impl_->process.get(), INFINITE);
}

std::size_t ChildProcess::read_output(char* buffer, std::size_t size) {
  return read_some(impl_->output.get(), buffer, size);
}

std::size_t ChildProcess::read_error(char* buffer, std::size_t size) {
  return read_some(impl_->error.get(), buffer, size);
}

void ChildProcess::write_input(const char* data, std::size_t size) {
  HANDLE handle = impl_->input.get();
  if (handle == nullptr) {
    throw std::system_error(ERROR_BROKEN_PIPE, std::system_category(),
                            "The child's input is closed");
  }
  while (size > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(handle, data, chunk, &written, nullptr)) {
      throw last_error("Could not write to the child process");
    }
    data += written;
    size -= written;
  }
}

std::size_t ChildProcess::grow_input_pipe(std::size_t) {
  // CreatePipe fixed the buffer; the system grows it as a write needs.
  DWORD out = 0;
  DWORD in = 0;
  if (!impl_->input || !GetNamedPipeInfo(impl_->input.get(), nullptr, &out, &in, nullptr)) return 0;
  return out;
}

void ChildProcess::close_input() {
  impl_->input.reset();
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  const DWORD rc = WaitForSingleObject(impl_->process.get(), static_cast<DWORD>(ms));
  if (rc != WAIT_OBJECT_0) return std::nullopt;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->exited) {
    DWORD code = 0;
    GetExitCodeProcess(impl_->process.get(), &code);
    impl_->exited = true;
    impl_->exit_code = static_cast<int>(code);
  }
  return impl_->exit_code;
}

void ChildProcess::kill() {
  // The process handle keeps the id from being reused, so this is safe at any time.
  std::lock_guard lock(impl_->mutex);
  if (!impl_->exited) TerminateProcess(impl_->process.get(), 1);
}

void ChildProcess::terminate() {
  kill();
}

}  // namespace tqr::platform
