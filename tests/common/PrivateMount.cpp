#include "tests/common/PrivateMount.hpp"

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>

namespace {

// Why this program has no mount namespace of its own; empty when it has one.
std::string PrivateNamespaceFault()
{
    if (::unshare(CLONE_NEWNS) != 0) {
        return std::string("no mount namespace of its own: ") + std::strerror(errno);
    }
    // Mounts made here must not reach the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("the mounts cannot be made private: ") + std::strerror(errno);
    }
    return {};
}

// Entered before main, while the program has a single thread.
const std::string kNamespaceFault = PrivateNamespaceFault();

} // namespace

ChildResult RunWithTmpfs(const boost::filesystem::path& directory, std::size_t bytes,
                         const std::function<std::string()>& body)
{
    if (!kNamespaceFault.empty()) {
        return {true, kNamespaceFault};
    }
    boost::system::error_code ignored;
    boost::filesystem::create_directories(directory, ignored);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return {true, std::string("no tmpfs can be mounted here: ") + std::strerror(errno)};
    }
    std::string text;
    try {
        text = body();
    } catch (...) {
        (void)::umount2(directory.c_str(), MNT_DETACH);
        throw;
    }
    if (::umount2(directory.c_str(), MNT_DETACH) != 0) {
        text += std::string("the tmpfs could not be unmounted: ") + std::strerror(errno) + "\n";
    }
    return {false, text};
}
