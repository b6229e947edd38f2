/*
 * Maps a launcher's narrow name to an open file under one canonical root directory, never outside
 * it. open() first screens the name as text, refusing zero bytes, undecodable names, absolute
 * names and ".." levels, and rebuilds a relative path without "." or empty levels. It then has the
 * kernel resolve that path with openat2 against the root's O_PATH descriptor. Only when the kernel
 * answers EXDEV, ENOSYS or EPERM does openCanonical resolve links itself and check the target with
 * IsBelow before opening it. A refusal comes back as an Opened with fd -1 and a reason.
 */
#include "tools/version-server/PublishedFiles.hpp"

#include "support/Text.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. O_NOCTTY keeps a terminal
// device from becoming the controlling terminal. O_CLOEXEC keeps the descriptor out of child
// processes.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Compares whole path elements, not characters. With root /srv/out, the path /srv/output/a fails
// at "output" against "out", /srv/out/a passes, and /srv/out itself fails because nothing follows
// the root's last element. Both paths must be canonical, so that no "." or ".." element can fake a
// match.
bool IsBelow(const fs::path& root, const fs::path& candidate)
{
    auto rootLevel = root.begin();
    auto level = candidate.begin();
    for (; rootLevel != root.end(); ++rootLevel, ++level) {
        if (level == candidate.end() || *level != *rootLevel) {
            return false;
        }
    }
    return level != candidate.end(); // the directory itself is not a file below it
}

PublishedDirectory::Opened Refused(const std::string& reason)
{
    PublishedDirectory::Opened result;
    result.refusal = reason;
    return result;
}

} // namespace

// The root is canonicalized first, so m_root holds no links or dots; IsBelow and every result path
// rely on that. O_PATH opens the directory only as an anchor for relative lookups.
PublishedDirectory::PublishedDirectory(const fs::path& root) : m_root(fs::canonical(root))
{
    m_rootFd = ::open(m_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), m_root.string());
    }
}

PublishedDirectory::~PublishedDirectory()
{
    ::close(m_rootFd);
}

PublishedDirectory::Opened PublishedDirectory::open(const std::string& narrowName) const
{
    // A zero byte would end the name early once it is passed as a C string, so a longer name could
    // open a shorter one.
    if (narrowName.find('\0') != std::string::npos) {
        return Refused("name holds a zero byte");
    }
    fs::path requested;
    try {
        requested = PathFromNarrow(narrowName);
    } catch (const boost::system::system_error&) {
        return Refused("name is not GBK text");
    }
    if (requested.has_root_directory() || requested.has_root_name()) {
        return Refused("absolute name");
    }
    fs::path relative;
    // "a/./b" becomes "a/b". A ".." level is refused outright rather than resolved, even where it
    // would stay inside the root.
    for (const fs::path& level : requested) {
        if (level == "..") {
            return Refused("name leaves the directory");
        }
        if (level == "." || level.empty()) {
            continue;
        }
        relative /= level;
    }
    if (relative.empty()) {
        return Refused("empty name");
    }

    // The kernel resolves the name and refuses any step out of the directory, in one call. It
    // also refuses links to absolute paths, even where they lead back inside; those, and kernels
    // without openat2, take the slower way through the canonical path.
    open_how how{};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, m_rootFd, relative.c_str(), &how, sizeof(how));
    if (fd >= 0) {
        Opened result;
        result.fd = static_cast<int>(fd);
        result.path = m_root / relative;
        result.below = relative;
        return result;
    }
    // Both errors mean the path does not exist below the root, and both give the same refusal.
    if (errno == ENOENT || errno == ENOTDIR) {
        return Refused("not found");
    }
    // Only these three errors take the slower canonical route; any other error ends here with its
    // text.
    if (errno != EXDEV && errno != ENOSYS && errno != EPERM) {
        return Refused(std::strerror(errno));
    }
    return openCanonical(relative);
}

// Resolves every link and dot of root/relative, then accepts only a target strictly below the
// root. The check and the open are two separate steps, and the file is opened again by its
// resolved name.
PublishedDirectory::Opened PublishedDirectory::openCanonical(const fs::path& relative) const
{
    boost::system::error_code ec;
    const fs::path resolved = fs::canonical(m_root / relative, ec);
    if (ec) {
        return Refused(ec == boost::system::errc::no_such_file_or_directory ? "not found" : ec.message());
    }
    if (!IsBelow(m_root, resolved)) {
        return Refused("link leads out of the directory");
    }
    Opened result;
    result.fd = ::open(resolved.c_str(), kOpenFlags);
    if (result.fd < 0) {
        return Refused(std::strerror(errno));
    }
    result.path = resolved;
    // below is computed from the resolved target, so it names where a link led rather than the
    // name that was asked for.
    result.below = resolved.lexically_relative(m_root);
    return result;
}

std::string NameForLog(const std::string& narrowName)
{
    return NarrowToUtf8(PrintableNarrow(narrowName));
}
