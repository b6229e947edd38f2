#pragma once
// The one trust boundary for names from outside: file-list keys and directories, deletion
// orders, manifest names and save directories, package entries. Each becomes a path relative
// to a base directory (the game directory, the process's current directory; for package
// entries and manifest names, the directory they are unpacked or saved into) only through
// ConfineName, and a path is used for writing or deleting only when ResolvesBeneath holds.

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <string_view>

// What the name is meant to designate.
enum class NameUse {
    File,      // a file to write: never the base itself, never ends in a separator, "." or ".."
    Directory, // a directory to write into: empty (or ".") means the base itself
    Target,    // a file or directory to delete: anything below the base, never the base itself
};

enum class NameFault {
    None,
    Empty,        // nothing, or only "." levels, where a name is required
    TooLong,      // longer than kNameLimit
    ZeroByte,     // the file calls would see only the part before the zero
    NotGbk,       // bytes that are not GBK text name no file
    Absolute,     // a leading separator or a drive ("C:")
    ClimbsOut,    // a ".." level that leaves the base
    NotAFile,     // a file name that ends in a separator, "." or ".."
    LinkLeadsOut, // a directory on the way is a symbolic link that leads out of the base
    Reserved,     // the release key, the release state, or what the launcher keeps of itself (its
                  // id, the servers' offers), which only the operator or the launcher may change
    CaseTwin,     // Windows only: another name of the same list differs from it in case only, and
                  // so names the same file
    SpecialName,  // Windows only: a device ("CON", "NUL", "COM1"...), a stream ("a:b"), a
                  // trailing dot or space (which Windows strips) or a short name ("RELEAS~1.PUB")
};

// Turns a narrow (GBK) name into a relative path: "\" and "/" both separate levels, "" and "."
// levels vanish, ".." removes the level before it and must never leave the base. Only the
// level ".." itself climbs; "..maps" is an ordinary name. The result has only plain levels.
// Nothing on disk is consulted. False with the fault when the name is refused.
bool ConfineName(std::string_view narrow, NameUse use, boost::filesystem::path& relative, NameFault& fault);

// Whether the levels of relative that lead to it (all of them with includeLast, which a
// directory to write into needs; all but the last for a file or a deletion target, whose own
// level is never followed: it is replaced, created with O_NOFOLLOW or unlinked) resolve below
// base (empty: the current directory). A symbolic link on the way must stay inside. Levels that
// do not exist yet are fine: they will be made as real directories. relative must come from
// ConfineName, or be a join of such paths. The kernel checks the whole walk in one openat2 with
// RESOLVE_BENEATH; where it lacks openat2, the canonical paths are compared.
bool ResolvesBeneath(const boost::filesystem::path& base, const boost::filesystem::path& relative,
                     bool includeLast);

// ConfineName, then ResolvesBeneath below the current directory (fault LinkLeadsOut): the check
// a caller makes on a name before it writes or deletes through it. The release key, the
// release state and its digests, the installation id and the servers' offers are never a place to
// write or delete (fault Reserved), nor is a directory
// holding them a target: a server that could replace them could unsign every later release. A name that lives
// in a directory of its own (a manifest name in save_dir, a listed file in its directory) is confined below
// under, itself a confined path, and relative is the two joined.
bool ConfinePath(std::string_view narrow, NameUse use, boost::filesystem::path& relative, NameFault& fault,
                 const boost::filesystem::path& under = boost::filesystem::path());

// Whether path begins with the levels of prefix (compared as the file system compares names:
// case-insensitively on Windows).
bool PathStartsWith(const boost::filesystem::path& path, const boost::filesystem::path& prefix);
// Whether relative (to the game directory, plain levels) is the release key, the release state
// or its digests, or with orHolding a directory that holds one of them: places no name from
// outside may write or delete, whichever door it comes through (a listed file, a manifest name,
// a package entry).
bool IsReservedPlace(const boost::filesystem::path& relative, bool orHolding = false);

// Whether relative, a confined path of a list, names a file no earlier path of the list names in
// another spelling (seen holds them by PlaceKey). The same spelling twice is the same entry and
// passes; names that differ in case only pass on Linux, where they are two files, and fail on
// Windows (fault CaseTwin), where they would be written over each other.
bool NamesAnotherPlace(const boost::filesystem::path& relative,
                       std::map<std::string, boost::filesystem::path>& seen, NameFault& fault);

// Whether text from outside may go into a request line as it stands (a download host, a server
// path): at most kNameLimit bytes and no control byte, so that it cannot end the line and add
// headers or a second request of its own.
bool IsRequestText(std::string_view text);

// The fault in words: GBK for the run log, English for the operator tools.
const std::string& NameFaultGbk(NameFault fault);
const char* NameFaultText(NameFault fault);

// Logs one line naming the refused name and why: "拒绝不安全的名称:" name reason.
void LogRefusedName(const std::string& narrow, NameFault fault);
