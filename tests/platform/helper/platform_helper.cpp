// A small program the platform tests start as a child process: it echoes its
// arguments, fills its output streams, exits with a chosen status, sleeps, or
// holds the single-instance guard and reports on stdout what happens to it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/single_instance.h"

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
  if (mode == "start" && (argc == 4 || argc == 5)) {
    return start(argv[2], argv[3], argc == 5 && argv[4] == "show");
  }
  return 64;
}

#ifdef _WIN32
// The wide entry point sees the arguments exactly as the parent passed them; the
// narrow one would see them through the ANSI code page.
std::string utf8_from_utf16(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) {
    char32_t c = static_cast<char16_t>(*text);
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[1]) - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8_from_utf16(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv, argv + argc));
}
#endif
