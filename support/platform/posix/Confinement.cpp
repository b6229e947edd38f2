#include "support/Confinement.hpp"

#include "support/platform/NameRules.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace {

// An open file descriptor that closes itself.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// For kernels without openat2 (before 5.6) or where a sandbox refuses it: resolve what exists
// and compare. Racy against someone swapping links meanwhile, which only a local user could do.
bool CanonicalBeneath(const fs::path& base, const fs::path& walk)
{
    boost::system::error_code ec;
    const fs::path root = fs::canonical(base.empty() ? fs::path(".") : base, ec);
    if (ec) {
        return false;
    }
    const fs::path resolved = fs::weakly_canonical(root / walk, ec);
    return !ec && PathStartsWith(resolved, root);
}

} // namespace

bool ResolvesBeneath(const fs::path& base, const fs::path& relative, bool includeLast)
{
    const fs::path walk = includeLast ? relative : relative.parent_path();
    if (walk.empty()) {
        return true;
    }
    Descriptor root(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        // No base, nothing below it to reach: whatever is done there fails on its own.
        return true;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const Descriptor found(
        static_cast<int>(::syscall(SYS_openat2, root.get(), walk.c_str(), &how, sizeof(how))));
    if (found.get() >= 0) {
        return true;
    }
    switch (errno) {
    case ENOENT:  // the rest is missing and will be made as directories
    case ENOTDIR: // a file stands in the way: making the directory fails, nothing is followed
        return true;
    case ENOSYS:
    case EPERM:
        return CanonicalBeneath(base, walk);
    default: // EXDEV (a link or ".." leads out, an absolute link), ELOOP, EAGAIN...
        return false;
    }
}

NameFault PlatformLevelFault(const std::string&)
{
    return NameFault::None;
}

bool SameLevel(const fs::path& a, const fs::path& b)
{
    return a == b;
}

std::string PlaceKey(const fs::path& relative)
{
    return relative.generic_string();
}
