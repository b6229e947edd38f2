#pragma once
// A pending file rebuilt from what is already on the disk plus the chunks that changed: the
// host's chunk map of the new file says which chunks it is made of; chunks found in the local
// copy (for a package: the previous release's package, which is the local copy) are copied, the
// rest are fetched with range requests into a side file, and the new file is then written in
// order from local data only, hashed as it is written.
//
// The temporary file of a download ("NAME.tmp") is in one of three states: a prefix of the new
// file (a continued download, or a rebuild that was cut: both write the file in order), or the
// whole verified package waiting to be unpacked. Its length is never trusted: its prefix is
// checked chunk by chunk against the map and cut back to the last chunk that matches. The side
// file ("NAME.tmp.ranges") lives only while one rebuild runs.

#include "net/FileDownloader.hpp"
#include "net/MultiRangeReader.hpp"
#include "update/UpdateContext.hpp"

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// What the hosts told this run about maps and ranges: a host without maps is not asked again,
// a host that merges or refuses several ranges at once gets one range per request. Safe from
// several threads.
class DeltaHostNotes {
public:
    bool hasNoMaps(const std::string& host);
    void setNoMaps(const std::string& host);
    bool singleRangesOnly(const std::string& host);
    void setSingleRangesOnly(const std::string& host);

private:
    std::mutex m_mutex;
    std::set<std::string> m_noMaps;
    std::set<std::string> m_singleOnly;
};

struct DeltaPlan;

// The plans of one pass, by manifest name; made before the first byte is fetched.
struct DeltaPass {
    std::map<std::string, std::shared_ptr<DeltaPlan>> plans;
    // Sums over the plans: bytes copied from local files and bytes to fetch.
    std::uint64_t reusedBytes = 0;
    std::uint64_t fetchBytes = 0;
    // What the pass writes beyond the files it replaces (side files), for the space check.
    std::uint64_t sideBytes = 0;
    // Files whose maps were asked for (0: nothing was planned).
    std::size_t plannedFiles = 0;
};

// For each pending file of at least the map threshold whose first host may have maps: fetches
// the map and chunks the local copy and the temporary file. A file without a usable map gets no
// plan and is downloaded whole, as before (one log line says why).
// onPlanning, when set, hears how many files are planned before the first map is asked for.
void PlanDeltas(const std::vector<std::shared_ptr<UpdateFileInfo>>& jobs, HostOrder& hostOrder,
                DeltaHostNotes& notes, DeltaPass& pass,
                const std::function<void(std::size_t files)>& onPlanning = nullptr);

enum class DeltaOutcome {
    Done,        // the verified file stands at the temporary path
    Whole,       // nothing usable was done: download the file whole
    HostFailed,  // the host failed while answering (the whole download goes on with the next)
    LocalFailed, // a local file could not be written
};

// Rebuilds the file of plan at its temporary path (NAME.tmp), verified against sha1 and, when
// not null, sha256. A digest mismatch deletes the temporary file and answers Whole.
DeltaOutcome RebuildFromPlan(const FileInfo& file, const boost::filesystem::path& localPlace, DeltaPlan& plan,
                             DeltaHostNotes& notes, vodrin::FileDownloadListener& progress,
                             vodrin::TransferPace* pace, const std::string* sha256);

// The host a plan was made with (its map's host): the host its ranges are asked from.
const std::string& PlanHost(const DeltaPlan& plan);
// Whether the temporary file is in the plan's hands (cut back to its matching chunks already).
std::uint64_t PlanKeptBytes(const DeltaPlan& plan);
// The bytes a plan reuses and fetches (for the log and the status total).
std::uint64_t PlanFetchBytes(const DeltaPlan& plan);
