#pragma once

namespace tqr::platform {

// Gives a program built for the Windows GUI subsystem the console it was
// started from, so that --version, --help, --diagnostics, --self-test and
// --headless print where the user typed them. Windows starts such a program
// without a console and without standard streams, whoever starts it; a
// windowed start (the tray at logon, Explorer) must stay without a console
// window, and a program built for the console subsystem would always open one.
//
// Windows: standard output and standard error that already lead somewhere (a
// pipe or a file the parent redirected them to) are kept; each missing one is
// pointed at the parent's console (AttachConsole(ATTACH_PARENT_PROCESS), then
// CONOUT$) for the system handle, the C runtime's stream and so std::cout and
// std::cerr. Without a parent console nothing changes. Elsewhere this does
// nothing: the streams are inherited as they are.
//
// Call it first thing in main, before anything writes to either stream.
void attach_parent_console();

// Whether standard output is a console that a person reads (a terminal), rather
// than a pipe, a file or no stream at all (a windowed start). What is printed
// only for that person (the pairing key of a headless host) goes out only then.
// Linux: descriptor 1 is a terminal (isatty).
// Windows: the C runtime's stdout descriptor is a character device (_isatty).
// Elsewhere: false; there is no way to ask, and a secret must not end up in a
// file by guesswork.
bool stdout_is_console();

}  // namespace tqr::platform
