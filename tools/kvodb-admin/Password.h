#pragma once

#include <string>

// Reads a password: at a terminal it asks for it without echo (twice when confirm is set,
// both must match); otherwise it takes the first line of standard input. Throws
// std::runtime_error when none can be read or the two differ.
std::string ReadPassword(const char* prompt, bool confirm);
