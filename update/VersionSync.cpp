#include "update/Steps.hpp"

#include "support/Log.hpp"

// Placeholder until the version-server client lands; the driver treats it as an unreachable
// server.
bool SyncVersionServerFiles(UpdateContext&)
{
    LogLine("SyncVersionServerFiles: not built yet");
    return false;
}
