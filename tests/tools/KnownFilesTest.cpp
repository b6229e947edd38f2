// The version server's table of names asked for before: an entry holds while its file is the
// same, and the table stays within its bound. What the server answers when a file changes under
// its name is tested on the program (tests/net/ServiceVersionServerTest.cpp).

#include "tools/version-server/KnownFiles.hpp"
#include "tools/version-server/PublishedFiles.hpp"

#include "tests/common/TestDir.hpp"

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

class KnownFilesTest : public TestDir {
protected:
    void SetUp() override
    {
        TestDir::SetUp();
        fs::create_directories("published");
        m_published = std::make_shared<const PublishedDirectory>(fs::canonical("published"));
    }

    // The file as the service opens it, below directory (default: "published").
    std::shared_ptr<const KnownFile> Open(const std::string& name,
                                          std::shared_ptr<const PublishedDirectory> directory = nullptr)
    {
        if (!directory) {
            directory = m_published;
        }
        const int fd = ::openat(directory->rootFd(), name.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            throw std::runtime_error("cannot open " + name);
        }
        return std::make_shared<const KnownFile>(fd, info, directory->root() / name, directory, name, name);
    }

    const PublishedDirectory* Dir() const { return m_published.get(); }

    std::shared_ptr<const PublishedDirectory> m_published;
};

TEST_F(KnownFilesTest, ANameIsFoundWhileItsFileIsTheSame)
{
    WriteFile("published/a.txt", "a");
    KnownFiles known(16);
    EXPECT_EQ(known.find(Dir(), "a.txt"), nullptr);
    const std::shared_ptr<const KnownFile> file = Open("a.txt");
    known.remember("a.txt", file);
    EXPECT_EQ(known.find(Dir(), "a.txt"), file);
    EXPECT_EQ(known.find(Dir(), "b.txt"), nullptr);

    // Another file under the name (renamed over it): forgotten, also once it is back.
    WriteFile("published/new.txt", "b");
    fs::rename("published/new.txt", "published/a.txt");
    EXPECT_EQ(known.find(Dir(), "a.txt"), nullptr);
    EXPECT_EQ(known.find(Dir(), "a.txt"), nullptr);
    known.remember("a.txt", Open("a.txt"));
    fs::remove("published/a.txt");
    EXPECT_EQ(known.find(Dir(), "a.txt"), nullptr);
}

// Two releases served at once ask the same names: each directory keeps its own file under them.
TEST_F(KnownFilesTest, TheSameNameInTwoDirectoriesIsTwoEntries)
{
    WriteFile("published/files.cfg", "live");
    WriteFile("beta/files.cfg", "beta");
    const auto beta = std::make_shared<const PublishedDirectory>(fs::canonical("beta"));
    KnownFiles known(16);
    const std::shared_ptr<const KnownFile> live = Open("files.cfg");
    const std::shared_ptr<const KnownFile> betaFile = Open("files.cfg", beta);
    known.remember("files.cfg", live);
    EXPECT_EQ(known.find(beta.get(), "files.cfg"), nullptr);
    known.remember("files.cfg", betaFile);
    EXPECT_EQ(known.find(Dir(), "files.cfg"), live);
    EXPECT_EQ(known.find(beta.get(), "files.cfg"), betaFile);
}

TEST_F(KnownFilesTest, TheDigestOfAVersionIsRecordedOnce)
{
    WriteFile("published/a.txt", "a");
    const std::shared_ptr<const KnownFile> file = Open("a.txt");
    EXPECT_EQ(file->digest(), nullptr);
    file->setDigest("86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
    file->setDigest("0000000000000000000000000000000000000000");
    ASSERT_NE(file->digest(), nullptr);
    EXPECT_EQ(*file->digest(), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");
}

// Names without end (one file under ever new spellings) cannot fill memory or keep descriptors
// open: a full table starts over, and what it dropped is closed once no exchange holds it.
TEST_F(KnownFilesTest, AFullTableStartsOverAndLetsGoOfItsFiles)
{
    WriteFile("published/a.txt", "a");
    KnownFiles known(4);
    const auto spelling = [](int slashes) {
        return "." + std::string(static_cast<std::size_t>(slashes), '/') + "a.txt";
    };
    std::vector<std::weak_ptr<const KnownFile>> first;
    for (int i = 1; i <= 4; ++i) {
        std::shared_ptr<const KnownFile> file = Open("a.txt");
        first.push_back(file);
        known.remember(spelling(i), std::move(file));
    }
    const std::shared_ptr<const KnownFile> held = first[0].lock(); // an exchange still sending it
    EXPECT_NE(known.find(Dir(), spelling(1)), nullptr);
    known.remember(spelling(5), Open("a.txt")); // one name more than the table holds
    EXPECT_EQ(known.find(Dir(), spelling(1)), nullptr);
    EXPECT_NE(known.find(Dir(), spelling(5)), nullptr);
    for (std::size_t i = 1; i < first.size(); ++i) {
        EXPECT_TRUE(first[i].expired()) << i;
    }
    ASSERT_FALSE(first[0].expired());
    EXPECT_EQ(::fcntl(held->fd(), F_GETFD), FD_CLOEXEC); // still open for its exchange

    // Remembering a name again replaces its entry without emptying the table.
    for (int i = 6; i <= 8; ++i) {
        known.remember(spelling(i), Open("a.txt"));
    }
    known.remember(spelling(5), Open("a.txt"));
    for (int i = 5; i <= 8; ++i) {
        EXPECT_NE(known.find(Dir(), spelling(i)), nullptr) << i;
    }
}

TEST(KnownFilesCapacity, AnEighthOfTheDescriptorsWithinBounds)
{
    struct Row {
        std::size_t limit;
        std::size_t capacity;
    };
    for (const Row& row : std::vector<Row>{{0, 16}, {64, 16}, {1024, 128}, {65536, 4096}, {1u << 30, 4096}}) {
        EXPECT_EQ(KnownFilesCapacity(row.limit), row.capacity) << row.limit;
    }
}

} // namespace
