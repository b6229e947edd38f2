#pragma once
// A download test's world: a real nginx serving "www" (with "www/files") on loopback, the
// updater group saving into "game" with that nginx as its host, the update context and a
// listener that records progress.

#include "tests/common/Nginx.hpp"
#include "tests/common/RecordingListener.hpp"
#include "tests/common/TestDir.hpp"
#include "update/UpdateContext.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstdint>
#include <memory>
#include <string>

class HostedGroupTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        boost::filesystem::create_directories("www/files");
        m_nginx = std::make_unique<Nginx>("www");
        m_group = std::make_shared<FileGroup>();
        m_group->saveDir = "game";
        m_group->hosts = {m_nginx->hostPort()};
    }

    void TearDown() override
    {
        m_nginx.reset();
        TestDir::TearDown();
    }

    // Makes "files/<name>" a file of the group (or the one given), pending with that digest.
    std::shared_ptr<FileInfo> Pending(const std::string& name, const std::string& sha1, std::int64_t size,
                                      std::shared_ptr<FileGroup> group = nullptr)
    {
        auto file = std::make_shared<FileInfo>(FileInfo{name, "files/" + name, sha1, size});
        group = group ? group : m_group;
        group->files.push_back(file);
        m_context.pendingUpdates[name] = std::make_shared<UpdateFileInfo>(UpdateFileInfo{file, group});
        return file;
    }

    std::unique_ptr<Nginx> m_nginx;
    std::shared_ptr<FileGroup> m_group;
    UpdateContext m_context;
    RecordingListener m_listener;
};
