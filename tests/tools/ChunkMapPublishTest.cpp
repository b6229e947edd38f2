/*
 * Runs release-tool as a separate process on a scratch tree and checks the chunk maps it
 * publishes. Each file in the manifest that is kChunkMapMinFileBytes or larger must get a map
 * beside its served copy, and that map must agree with the manifest and with the served bytes. A
 * later publish must rewrite maps that are missing or damaged. A map that cannot be written must
 * stop the publish before any manifest, history, release or channel exists. Prune must free each
 * map together with its file.
 */
#include "support/ChunkMap.hpp"
#include "support/Limits.hpp"
#include "support/Text.hpp"
#include "tests/common/RandomBytes.hpp"
#include "tests/common/TestDir.hpp"
#include "update/ConfigFiles.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

namespace fs = boost::filesystem;

namespace {

class ChunkMapPublish : public TestDir {
protected:
    // Runs the tool through the shell with both streams sent to files, then joins them in m_output
    // so every failure message shows the whole output. Returns the exit code, or -1 when the
    // process did not exit normally.
    int RunReleaseTool(const std::string& arguments)
    {
        const std::string command =
            std::string(LAUNCHER_BINARY_DIR) + "/bin/release-tool " + arguments + " >stdout.txt 2>stderr.txt";
        const int status = std::system(command.c_str());
        // Stdout comes first, then stderr, so a search for a message finds it whichever stream the
        // tool used.
        m_output = ReadFile("stdout.txt") + ReadFile("stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The manifest's files by name (UTF-8).
    std::map<std::string, FileInfo> Manifest()
    {
        UpdateContext context;
        // A manifest that fails to read is recorded as a failure with the log, but the test goes
        // on with whatever the context holds.
        EXPECT_TRUE(ReadLauncherInfo("out/version/launcher_info.cfg", context)) << ReadLogUtf8();
        std::map<std::string, FileInfo> byName;
        // Without a file group the map stays empty, so the callers' size and path checks fail
        // instead of dereferencing null.
        if (context.fileGroup) {
            for (const auto& file : context.fileGroup->files) {
                // Names are narrowed to UTF-8 so tests can index by plain literals such as
                // "changed.pak".
                byName[NarrowToUtf8(file->name)] = *file;
            }
        }
        return byName;
    }

    // Every file below the download tree, relative to it.
    static std::vector<std::string> Served()
    {
        std::vector<std::string> paths;
        // Directories are walked but not listed: only regular files count as served.
        for (fs::recursive_directory_iterator it("out/http"), end; it != end; ++it) {
            if (fs::is_regular_file(it->status())) {
                // generic_string uses forward slashes, so the entries compare equal to manifest
                // paths such as "files/ab/<sha1>" on any platform.
                paths.push_back(it->path().lexically_relative("out/http").generic_string());
            }
        }
        // Sorted so two listings compare with == whatever order the directory iteration returns.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Combined stdout and stderr of the most recent RunReleaseTool call.
    std::string m_output;
};

TEST_F(ChunkMapPublish, EveryDownloadOfAMebibyteOrMoreHasItsMapBesideIt)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/archive.pak", RandomBytes(3 << 20, 1));
    // The size exactly at the threshold gets a map, because the rule is >=; one byte less does
    // not.
    WriteFile("game/exactly.pak", RandomBytes(kChunkMapMinFileBytes, 2));
    WriteFile("game/just-under.pak", RandomBytes(kChunkMapMinFileBytes - 1, 3));
    WriteFile("game/assets/big.tex", RandomBytes(2 << 20, 4)); // a package of over 2 MiB
    WriteFile("game/assets/small.txt", "small");
    // With --package assets the assets directory is published as one package, so the manifest
    // holds five entries: four loose files and the package.
    ASSERT_EQ(RunReleaseTool("publish game out --host h --package assets"), 0) << m_output;
    EXPECT_NE(m_output.find("3 chunk map(s) written"), std::string::npos) << m_output;

    const std::map<std::string, FileInfo> manifest = Manifest();
    ASSERT_EQ(manifest.size(), 5u);
    std::size_t maps = 0;
    for (const auto& [name, file] : manifest) {
        const fs::path served = fs::path("out/http") / file.path;
        const fs::path mapPath = served.string() + kChunkMapSuffix;
        // The same threshold rule the tool applies, taken from the manifest size: archive.pak and
        // exactly.pak qualify, and so does the package because it holds the 2 MiB texture.
        const bool wanted = static_cast<std::uint64_t>(file.size) >= kChunkMapMinFileBytes;
        // Checked in both directions: a small file that has a map fails just like a large file
        // without one.
        ASSERT_EQ(fs::exists(mapPath), wanted) << name;
        if (!wanted) {
            continue;
        }
        ++maps;
        ChunkMap map;
        std::string why;
        const std::string bytes = ReadFile(mapPath);
        ASSERT_TRUE(ParseChunkMap(bytes, map, why)) << name << ": " << why;
        // The map's size must stay within the bound computed for the file's size.
        EXPECT_LE(bytes.size(), MaxChunkMapBytes(file.size)) << name;
        // What the map says agrees with the manifest and with the bytes the hosts serve.
        EXPECT_EQ(map.fileSize, static_cast<std::uint64_t>(file.size)) << name;
        EXPECT_EQ(map.sha1, file.sha1) << name;
        ChunkMap fromServed;
        ASSERT_TRUE(ChunkFile(served, fromServed));
        // Chunking the served copy again must give byte-identical serialized output, so the map
        // describes exactly the bytes the hosts serve.
        EXPECT_EQ(bytes, SerializeChunkMap(fromServed)) << name;
    }
    EXPECT_EQ(maps, 3u); // archive.pak, exactly.pak, assets.zelt
    // Nothing half-written is left for the hosts to serve.
    for (const std::string& path : Served()) {
        // After a successful publish no path with ".partial" in it may remain under the download
        // tree.
        EXPECT_EQ(path.find(".partial"), std::string::npos) << path;
    }
}

// A release published before maps existed, or a map lost or damaged on the hosts: the next publish
// writes what is missing although the files themselves are already there.
TEST_F(ChunkMapPublish, MissingOrDamagedMapsAreWrittenForFilesAlreadyOnTheHosts)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/one.pak", RandomBytes(2 << 20, 5));
    WriteFile("game/two.pak", RandomBytes(2 << 20, 6));
    ASSERT_EQ(RunReleaseTool("publish game out --host h"), 0) << m_output;
    const std::vector<std::string> first = Served();
    std::map<std::string, std::string> maps;
    for (const std::string& path : first) {
        // Maps are picked out by their suffix; both 2 MiB paks qualify, so two are expected.
        if (fs::path(path).extension() == kChunkMapSuffix) {
            maps[path] = ReadFile(fs::path("out/http") / path);
        }
    }
    ASSERT_EQ(maps.size(), 2u);
    auto it = maps.begin();
    // The first map in sorted order is deleted outright.
    fs::remove(fs::path("out/http") / it->first);
    ++it;
    // The second map loses its last byte, so its contents are damaged rather than missing.
    WriteFile(fs::path("out/http") / it->first, it->second.substr(0, it->second.size() - 1));

    ASSERT_EQ(RunReleaseTool("publish game out --host h"), 0) << m_output;
    // Both maps are rewritten even though the files they describe are already served.
    EXPECT_NE(m_output.find("2 chunk map(s) written"), std::string::npos) << m_output;
    EXPECT_EQ(Served(), first);
    for (const auto& [path, bytes] : maps) {
        // The rewritten maps must be byte-identical to those the first publish wrote.
        EXPECT_EQ(ReadFile(fs::path("out/http") / path), bytes) << path;
    }
    ASSERT_EQ(RunReleaseTool("publish game out --host h"), 0) << m_output;
    // A third publish with every map intact writes none.
    EXPECT_NE(m_output.find("0 chunk map(s) written"), std::string::npos) << m_output;
}

// A map that cannot be written stops the publish before the manifest: launchers never see a
// release whose maps are not all in place.
TEST_F(ChunkMapPublish, AMapThatCannotBeWrittenStopsThePublishBeforeTheManifest)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    const std::string bytes = RandomBytes(2 << 20, 7);
    WriteFile("game/one.pak", bytes);
    // The map is computed in process only to learn the file's SHA-1, which gives the served path
    // "files/<first two characters>/<sha1>".
    const ChunkMap map = ChunkBuffer(bytes.data(), bytes.size());
    // A directory where the map belongs.
    fs::create_directories("out/http/files/" + map.sha1.substr(0, 2) + "/" + map.sha1 + kChunkMapSuffix +
                           "/x");
    // The directory blocks the map's path, so the tool must fail with exit code 1.
    EXPECT_EQ(RunReleaseTool("publish game out --host h"), 1) << m_output;
    EXPECT_NE(m_output.find("cannot write the chunk map"), std::string::npos) << m_output;
    EXPECT_FALSE(fs::exists("out/version/launcher_info.cfg"));
    EXPECT_FALSE(fs::exists("out/history"));
    // No release either: its number stays free, and no channel names it.
    EXPECT_FALSE(fs::exists("out/releases"));
    EXPECT_FALSE(fs::exists("out/channels"));
}

TEST_F(ChunkMapPublish, PruneKeepsAndFreesEachMapWithItsFile)
{
    WriteFile("game/updater/Updater.exe", "#!/bin/sh\n");
    WriteFile("game/kept.pak", RandomBytes(2 << 20, 8));
    WriteFile("game/changed.pak", RandomBytes(2 << 20, 9));
    ASSERT_EQ(RunReleaseTool("publish game out --host h"), 0) << m_output;
    // Recorded before the file changes, so the test can later name the old served path that prune
    // must free.
    const std::string oldSha1 = Manifest()["changed.pak"].sha1;
    WriteFile("game/changed.pak", RandomBytes(2 << 20, 10));
    ASSERT_EQ(RunReleaseTool("publish game out --host h"), 0) << m_output;
    // A map whose file is gone for another reason goes too.
    WriteFile("out/http/files/ab/ab00000000000000000000000000000000000000.map", "orphan");

    // Keeping one release leaves the old changed.pak unreferenced.
    ASSERT_EQ(RunReleaseTool("prune out --keep 1"), 0) << m_output;
    const std::string oldPath = "files/" + oldSha1.substr(0, 2) + "/" + oldSha1;
    // The two spaces after the path stop this from matching the ".map" line, whose text begins
    // with the same path.
    EXPECT_NE(m_output.find("freed " + oldPath + "  "), std::string::npos) << m_output;
    EXPECT_NE(m_output.find("freed " + oldPath + ".map  "), std::string::npos) << m_output;
    std::vector<std::string> expected;
    for (const auto& [name, file] : Manifest()) {
        expected.push_back(file.path);
        // What should remain is each file of the latest manifest plus a map for each that meets
        // the threshold; the old file, its map and the orphan map must be gone.
        if (static_cast<std::uint64_t>(file.size) >= kChunkMapMinFileBytes) {
            expected.push_back(file.path + kChunkMapSuffix);
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Served(), expected);
}

} // namespace
