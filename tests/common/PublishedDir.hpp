#pragma once
// A test directory with a folder "published": what a version server serves in the test.

#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <string>

class PublishedDirTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        boost::filesystem::create_directories(kPublished);
    }

    // Puts a file with these bytes into the published folder.
    static void Publish(const boost::filesystem::path& name, const std::string& bytes)
    {
        WriteFile(kPublished / name, bytes);
    }

    inline static const boost::filesystem::path kPublished = "published";
};
