#include "support/Process.hpp"

bool IsMachine64Bit(std::string_view machine)
{
    // Every 64-bit architecture Linux runs on says "64" in its machine name, except these.
    return machine.find("64") != std::string_view::npos || machine == "s390x" || machine == "alpha";
}
