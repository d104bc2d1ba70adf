#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace tqr::platform {

namespace {

// True when the handle leads to a pipe, a file, a console or a device.
bool leads_somewhere(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Points one stream of the C runtime, its descriptor and the system's standard
// handle at the console.
void write_to_console(FILE* stream, int descriptor, DWORD standard_handle) {
  // The usual way; the Windows runtimes reopen a stream that has no descriptor.
  if (_wfreopen(L"CONOUT$", L"w", stream) != nullptr) {
    SetStdHandle(standard_handle, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
    return;
  }
  // Wine's runtime refuses to reopen such a stream. Give the descriptor the
  // console, then give the stream its descriptor back; the second step needs
  // the msvcrt stream layout that MinGW compiles against.
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int opened = _open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_TEXT);
  if (opened < 0) {
    CloseHandle(console);
    return;
  }
  if (_dup2(opened, descriptor) == 0) {
    SetStdHandle(standard_handle, reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)));
#if defined(__MINGW32__) && !defined(_UCRT)
    stream->_file = descriptor;
    clearerr(stream);
#endif
  }
  _close(opened);
}

}  // namespace

void attach_parent_console() {
  const bool output_missing = !leads_somewhere(GetStdHandle(STD_OUTPUT_HANDLE));
  const bool error_missing = !leads_somewhere(GetStdHandle(STD_ERROR_HANDLE));
  if (!output_missing && !error_missing) return;
  // ERROR_ACCESS_DENIED: the process has a console already (Wine hands GUI
  // programs their parent's console), which serves as well.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (output_missing) write_to_console(stdout, 1, STD_OUTPUT_HANDLE);
  if (error_missing) write_to_console(stderr, 2, STD_ERROR_HANDLE);
}

bool stdout_is_console() {
  // A windowed start has no stdout descriptor (-2); _isatty would report an
  // invalid parameter for it rather than say no.
  const int fd = ::_fileno(stdout);
  // A character device: the console window the program was started from.
  return fd >= 0 && ::_isatty(fd) != 0;
}

}  // namespace tqr::platform
