#include "update/Steps.hpp"

// Placeholder until the hand-over lands.
bool LaunchNextProgram(const UpdateContext&)
{
    return false;
}
