// A small program the platform tests start as a child process: it echoes its
// arguments, fills its output streams, exits with a chosen status, sleeps,
// holds the single-instance guard and reports on stdout what happens to it, or
// takes its parent's console as the program does. On Windows it is built twice,
// for the console and for the GUI subsystem.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.h"
#include "platform/console.h"
#include "platform/folders.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/wide_text.h"
#endif

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Holds the guard and obeys commands from stdin, one per line.
int guard(const std::string& mutex_name, const std::string& event_name) {
  tqr::app::SingleInstance instance(mutex_name, event_name);
  if (!instance.acquire(false)) {
    say("refused");
    return 0;
  }
  say("acquired");
  instance.watch_show_requests([] { say("show"); });
  std::string command;
  while (std::getline(std::cin, command)) {
    if (!command.empty() && command.back() == '\r') command.pop_back();
    if (command == "ping") {
      say("pong");
    } else if (command == "close") {
      instance.close();
      instance.close();
      say("closed");
    } else if (command == "abandon") {
      std::_Exit(0);  // no close, no destructors: the system must release the guard
    }
  }
  return 0;
}

// A later start: acquire, report, close twice as the entry point and the
// application both may, and end.
int start(const std::string& mutex_name, const std::string& event_name, bool show) {
  tqr::app::SingleInstance instance(mutex_name, event_name);
  say(instance.acquire(show) ? "acquired" : "refused");
  instance.close();
  instance.close();
  return 0;
}

// What the program does first: take the parent's console, then write to both
// streams through each layer that the program writes through.
int console_output() {
  tqr::platform::attach_parent_console();
  std::printf("printf reached standard output\n");
  std::cout << "std::cout reached standard output" << std::endl;
  std::cerr << "std::cerr reached standard error" << std::endl;
  std::cout << "standard error seen: " << (tqr::platform::has_console_stderr() ? "yes" : "no")
            << std::endl;
  return 0;
}

#ifdef _WIN32
// Starts `program` the way Windows starts a GUI program from a console window
// (not attached to this console, no standard streams), waits for it, then
// prints what this console shows, one line per row. Wine would otherwise hand
// the program both the console and the streams, which Windows never does.
int console_parent(const std::string& program, const std::string& mode) {
  std::wstring command =
      L"\"" + tqr::platform::win32::widen(program) + L"\" " + tqr::platform::win32::widen(mode);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three left empty
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &process)) {
    say("could not start the program");
    return 1;
  }
  WaitForSingleObject(process.hProcess, 30000);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) {
    say("no console");
    return 1;
  }
  for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
    std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, text.data(), static_cast<DWORD>(text.size()), {0, row},
                                &read);
    text.resize(read);
    while (!text.empty() && text.back() == L' ') text.pop_back();
    if (!text.empty()) say(tqr::platform::win32::narrow(text));
  }
  CloseHandle(console);
  return 0;
}
#endif

}  // namespace

int run(const std::vector<std::string>& argv) {
  const int argc = static_cast<int>(argv.size());
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) say(hex(argv[static_cast<std::size_t>(i)]));
    return 0;
  }
  if (mode == "streams" && argc == 3) {
    const long total = std::atol(argv[2].c_str());
    const std::string out_chunk(1000, 'o');
    const std::string err_chunk(1000, 'e');
    for (long written = 0; written < total; written += 1000) {
      std::fwrite(out_chunk.data(), 1, out_chunk.size(), stdout);
      std::fwrite(err_chunk.data(), 1, err_chunk.size(), stderr);
    }
    return 0;
  }
  if (mode == "exit" && argc == 3) {
    std::fputs("bye", stderr);
    return std::atoi(argv[2].c_str());
  }
  if (mode == "sleep" && argc == 3) {
    say("sleeping");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2].c_str())));
    return 0;
  }
  if (mode == "echo") {
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    return 0;
  }
  if (mode == "guard" && argc == 4) return guard(argv[2], argv[3]);
  if (mode == "console") return console_output();
#ifdef _WIN32
  if (mode == "console-parent" && argc == 4) return console_parent(argv[2], argv[3]);
#endif
  if (mode == "start" && (argc == 4 || argc == 5)) {
    return start(argv[2], argv[3], argc == 5 && argv[4] == "show");
  }
  return 64;
}

#ifdef _WIN32
// The wide entry point sees the arguments exactly as the parent passed them; the
// narrow one would see them through the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(tqr::platform::win32::narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv, argv + argc));
}
#endif
