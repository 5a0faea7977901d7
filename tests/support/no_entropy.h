// Runs code in a child process whose getrandom, open and openat calls fail.
#pragma once
#include <string>

namespace testkit {

// Runs `body` in such a child and returns what it wrote to the descriptor it
// is given ("seccomp failed" when the filter could not be installed).
std::string without_entropy(void (*body)(int fd));

}  // namespace testkit
