#pragma once
// Client of the version server's TCP file service.
//
// One connection carries any number of exchanges, one after the other. Each exchange names a
// file and the digest text of the local copy (40 hex digits, or "unavailable"); the server
// answers with new content, which replaces the local file, or with none. All calls block the
// calling thread. Nothing here throws: failures are logged (GBK) and reported by the result.
//
// Calling order: openServiceConnection, connectService with one host after the other until one
// returns true, any number of fetchServiceFile, closeServiceConnection.

#include "support/Limits.hpp"

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

enum class FetchResult {
    Fetched = 0,   // the content was received and stands at the local path
    Failed = 1,    // any failure; the local file is untouched (see fetchServiceFile)
    NoContent = 2, // the server announced no content; the local file is not touched
};

// All endpoints of a host together get this long to accept the connection.
inline constexpr std::chrono::seconds kServiceConnectLimit{3};
// A response that sends no byte for this long fails its exchange.
inline constexpr std::chrono::seconds kServiceStallLimit{30};
inline constexpr unsigned char kServiceCommand = 0x0A;
inline constexpr unsigned char kServiceStatusOk = 0x0A;

// A private I/O service and one TCP socket. Owned by whoever opened it; not copyable.
class ServiceConnection {
public:
    ServiceConnection();
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // How long a response may go without a byte before its exchange fails. Tests shorten it.
    void setStallLimit(std::chrono::milliseconds limit);
    // The slowest response kept: fewer than bytes in any window of one exchange, and it fails
    // (a server that trickles a byte now and then would otherwise hold the run for ever).
    // Defaults: kFloorBytes in kFloorWindow. Tests shorten it.
    void setFloorRate(std::uint64_t bytes, std::chrono::milliseconds window);

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

std::unique_ptr<ServiceConnection> openServiceConnection();

// host is "name" or "name:port" ("[v6]:port"); without a port the service port 7455 is used.
// Tries every resolved endpoint within kServiceConnectLimit, then sends the greeting. False
// (logged) when the name does not resolve or no endpoint accepted in time; the connection may
// then be tried with another host.
bool connectService(ServiceConnection& connection, const std::string& host);

// Asks for the file name (narrow text) with the digest text of the local copy and stores new
// content at localPath, replacing it (through a temporary file beside it). Failed leaves
// localPath untouched. After a response that exceeded a bound or
// stalled, the connection is closed: its stream can no longer be read in step.
// When info is given it receives the answer's information text (at most kServiceInfoLimit
// bytes, as sent) once the answer's head (status 0x0A, the text, the content length within its
// bound) has arrived, whatever comes of the content; otherwise it is left empty. What the text
// says is the caller's to judge.
FetchResult fetchServiceFile(ServiceConnection& connection, const boost::filesystem::path& localPath,
                             const std::string& name, const std::string& digest, std::string* info = nullptr);

enum class HelloResult {
    Accepted, // status 0x0A, an information text and no content: the server took the hello
    Refused,  // any other status byte (nothing more is read, the connection stays usable), or an
              // answer with content, which is read to its end and dropped: a file, not a hello
    Failed,   // the exchange broke (logged as a fetch's would be); the connection may be closed
};

// Sends the hello (the whole request text, ServiceExtension's ComposeHello) as a request frame
// and reads the answer with a fetch's bounds and limits. On Accepted, info holds the answer's
// information text; otherwise it is empty. A refusal is not logged: the caller decides what it
// means.
HelloResult sendServiceHello(ServiceConnection& connection, const std::string& hello, std::string& info);

// Closes the socket; a failure to close is ignored.
void closeServiceConnection(ServiceConnection& connection);
