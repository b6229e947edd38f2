#pragma once
// Which file below the served directory a requested name means.
//
// Names arrive as GBK bytes with "/" or "\" between levels and are looked up as UTF-8 names, the
// same conversion the launcher uses for its own paths. A name never reaches outside the
// directory: absolute names and ".." levels are refused, and symbolic links are followed only
// as far as their final target lies inside it.

#include <boost/filesystem/path.hpp>

#include <string>

class PublishedDirectory {
public:
    // root must be an existing directory; throws boost::system::system_error otherwise.
    explicit PublishedDirectory(const boost::filesystem::path& root);
    ~PublishedDirectory();
    PublishedDirectory(const PublishedDirectory&) = delete;
    PublishedDirectory& operator=(const PublishedDirectory&) = delete;

    const boost::filesystem::path& root() const { return m_root; }
    // The directory, open for looking names up relative to it (O_PATH); owned by this object.
    int rootFd() const { return m_rootFd; }

    struct Opened {
        int fd = -1;                   // open for reading, owned by the caller; -1 when refused
        boost::filesystem::path path;  // where the file was found, for hashing it by name
        boost::filesystem::path below; // the same place relative to the directory (see rootFd)
        std::string refusal;           // why the name was refused, for the log
    };
    // Opens the file a name means, for reading and without blocking (a FIFO must not hold up
    // the service). The result is not yet known to be a regular file: check it on the fd.
    Opened open(const std::string& narrowName) const;

private:
    Opened openCanonical(const boost::filesystem::path& relative) const;

    boost::filesystem::path m_root; // canonical
    int m_rootFd = -1;
};

// The name as UTF-8 for the log. Bytes that are not GBK, and control characters, are written
// as \xNN, so that one exchange stays one line.
std::string NameForLog(const std::string& narrowName);
