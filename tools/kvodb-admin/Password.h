#pragma once

#include <iostream>
#include <string>

#include "platform/Terminal.h"

// Reads a password from in (standard input): at a terminal it asks for it without echo
// (twice when confirm is set, both must match); otherwise it takes the first line. Throws
// std::runtime_error when none can be read or the two differ.
std::string ReadPassword(const char* prompt, bool confirm,
    kvoplatform::Terminal& terminal = kvoplatform::DefaultTerminal(), std::istream& in = std::cin);
