/*
 * Keeps a download's host, paths and file name in shared InnerData, and reports each received byte
 * count to an optional listener and pacer, both skipped when null.
 */
#include "net/FileDownloader.hpp"

#include <boost/thread/thread.hpp>

namespace vodrin {

FileDownloader::FileDownloader(const std::string& host, const std::string& remotePath,
                               const std::string& fileName, const boost::filesystem::path& localPath)
    : m_data(std::make_shared<InnerData>())
{
    m_data->host = host;
    m_data->remotePath = remotePath;
    m_data->localPath = localPath;
    m_data->fileName = fileName;
}

void FileDownloader::notifyReceived(std::uint64_t count)
{
    // When the running boost thread has been asked to stop, this throws before the count is
    // reported.
    boost::this_thread::interruption_point();
    if (m_data->listener != nullptr) {
        m_data->listener->onDataReceived(count);
    }
    if (m_data->pace != nullptr) {
        m_data->pace->pace(count);
    }
}

} // namespace vodrin
