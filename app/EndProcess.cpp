/*
 * Flushes the C++ and C output streams, then ends without destructors or atexit handlers.
 */
#include "app/EndProcess.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

void EndProcess(int code)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}
