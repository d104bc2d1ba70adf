#pragma once

namespace tqr::platform {

// Whether standard output is a console that a person reads (a terminal), rather
// than a pipe, a file or no stream at all (a windowed start). What is printed
// only for that person (the pairing key of a headless host) goes out only then.
// Linux: descriptor 1 is a terminal (isatty).
// Windows: the C runtime's stdout descriptor is a character device (_isatty).
// Elsewhere: false; there is no way to ask, and a secret must not end up in a
// file by guesswork.
bool stdout_is_console();

}  // namespace tqr::platform
