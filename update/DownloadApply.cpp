#include "update/Steps.hpp"

#include "support/Log.hpp"

// Placeholder until the HTTP downloader lands.
bool DownloadAndApply(UpdateContext&, vodrin::FileDownloadListener&)
{
    LogLine("DownloadAndApply: not built yet");
    return false;
}
