// The INFO files that come from the version server ("files.cfg", "delete_config.txt",
// "launcher_info.cfg"), read from a file holding the input. The reader's own exceptions are the
// documented way to refuse a file; anything else that escapes, and every sanitizer report, is a
// finding. "#include" must be refused before the INFO reader sees it: the seeds include
// "/dev/zero", so a form of the directive that slipped through would hang until the timeout.

#include "fuzz/FuzzScratch.hpp"

#include "update/ConfigFiles.hpp"

#include <boost/property_tree/exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>

namespace pt = boost::property_tree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const boost::filesystem::path path = fuzz::Scratch() / "from-server.cfg";
    fuzz::WriteBytes(path, data, size);

    try {
        (void)ReadFlatConfig(path);
    } catch (const pt::ptree_error&) {
    } catch (const boost::system::system_error&) {
    }

    UpdateContext context;
    try {
        if (ReadLauncherInfo(path, context)) {
            fuzz::Require(!context.updaterProgram.empty(), "accepted without an updater name");
            fuzz::Require(!context.fileGroup->hosts.empty(), "accepted without a host");
            for (const std::string& host : context.fileGroup->hosts) {
                fuzz::Require(!host.empty(), "an empty host was kept");
            }
            for (const auto& file : context.fileGroup->files) {
                fuzz::Require((!file->name.empty() && !file->path.empty()) || file->size != 0,
                              "a file entry without name, path and size was kept");
            }
        }
    } catch (const pt::ptree_error&) {
    } catch (const boost::system::system_error&) {
    }
    boost::system::error_code ignored;
    boost::filesystem::remove(path, ignored);
    return 0;
}
