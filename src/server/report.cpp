// Start-up and shutdown lines on standard error.
#include "server/report.h"

#include <filesystem>
#include <system_error>

#include "store/store.h"
#include "accounts/user.h"
#include "core/config.h"
#include "core/events.h"
#include "platform/file.h"
#include "world/map.h"
#include "core/owner.h"

namespace fs = std::filesystem;

namespace {

// Tells the operator what loading and saving did by comparing the files on disk with what is held
// in memory. The config, map and account reports therefore have to run after their data is loaded,
// as they load nothing themselves. report_maps collects findings and prints a summary first, with
// report_mapProblems supplying the checks for a single map. report_accounts goes beyond reporting:
// it has a file with corrupted records copied aside, which must happen before the first save. The
// two save reports take the outcome as a flag and ask the world's owner for the account count.
constexpr int MAX_MAP_LINES = 10;  // warnings shown before "and N more"

// Normalises by text alone, without following links: "a/../server.db" in /srv becomes
// /srv/server.db. If the current directory cannot be found, the path is returned as given, so a
// message can still be printed.
std::string absolutePath(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    return ec ? path : p.lexically_normal().string();
}

}  // namespace

// Works from its arguments alone and prints nothing; the texts lack a subject because report_maps
// puts the file's path in front of them.
std::vector<std::string> report_mapProblems(const symMap& map, std::uintmax_t fileSize, u32 mapTotal)
{
    std::vector<std::string> problems;
    // Widened before multiplying so that the product is computed in the large type. A map of 100 x
    // 50 has 5000 cells, so its file needs 5006 bytes before the first warp record.
    std::uintmax_t cells = std::uintmax_t(map.width) * map.height;
    std::uintmax_t announced = 4 + cells + 2 + std::uintmax_t(map.warpCount) * WARP_RECORD_SIZE;
    if (fileSize < 4 + cells + 2) {
        problems.push_back("is shorter than its header announces (" + report_count(fileSize, "byte", "bytes") +
                           " for " + std::to_string(map.width) + " x " + std::to_string(map.height) +
                           " cells; missing cells read 0)");
        // The file ends before any warp record could begin, so the size comparison with the warp
        // count and the checks of single warps would add nothing useful.
        return problems;
    }
    if (fileSize < announced)
        problems.push_back("is shorter than its header announces (" + report_count(fileSize, "byte", "bytes") +
                           ", " + std::to_string(announced) + " for its " +
                           report_count(map.warpCount, "warp", "warps") + "; missing warps are inert)");
    else if (fileSize > announced)
        problems.push_back("has " + report_count(fileSize - announced, "byte", "bytes") +
                           " after its warps (ignored)");
    if (cells == 0)
        problems.push_back("has no cells: every step on this map is refused");
    for (std::size_t i = 0; i < map.warps.size(); ++i) {
        const warp& w = map.warps[i];
        // Maps are numbered from 0, so with a total of 5 the last valid target is 4. The grid test
        // is the else branch, which limits a warp to one warning, and warps of another kind are
        // not checked.
        if (w.kind == WARP_KIND && w.targetMap >= mapTotal)
            problems.push_back("warp " + std::to_string(i) + " leads to map " + std::to_string(w.targetMap) +
                               ", beyond the map total " + std::to_string(mapTotal));
        else if (w.kind == WARP_KIND && (w.tileX >= map.width || w.tileY >= map.height))
            problems.push_back("warp " + std::to_string(i) + " stands outside the grid (" +
                               std::to_string(w.tileX) + ", " + std::to_string(w.tileY) + ")");
    }
    return problems;
}

void report_config(const char* path)
{
    // The error_code overloads keep a file system failure from throwing, so a report cannot stop
    // the start.
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) {
        // current_path clears ec when it succeeds, so the test below concerns this call and not
        // the status call before it.
        const fs::path here = fs::current_path(ec);
        report_line("server.dat: none in %s, so the defaults: UDP port %u, protocol version %u, %u map%s",
                    ec ? "." : here.string().c_str(), unsigned(server_port), unsigned(server_version),
                    unsigned(server_mapTotal), server_mapTotal == 1 ? "" : "s");
        return;
    }
    std::uintmax_t size = fs::is_regular_file(st) ? fs::file_size(path, ec) : 0;
    // The regular-file test is repeated because size is set to 0 for anything else, and a
    // directory of that name would otherwise be reported as a file of 0 bytes.
    if (!ec && fs::is_regular_file(st) && size < 10)
        report_line("warning: server.dat holds %s of 10; the fields it lacks keep their defaults",
                    report_count(size, "byte", "bytes").c_str());
}

// Sorts the map numbers into loaded, missing and warned about. Missing files are named in the
// summary line, while the warnings follow it, so the counts are read first.
void report_maps()
{
    std::vector<std::string> missing, warnings;
    u32 loaded = 0;
    for (u32 n = 0; n < server_mapTotal; ++n) {
        std::string path = game_mapPath(n);
        std::error_code ec;
        fs::file_status st = fs::status(path, ec);
        if (!fs::exists(st)) {
            missing.push_back(path);
            continue;
        }
        if (fs::is_directory(st)) {
            warnings.push_back(path + " is a directory; map " + std::to_string(n) + " stays empty");
            continue;
        }
        std::uintmax_t size = fs::file_size(path, ec);
        const symMap* map = game_mapAt(n);
        // A file whose size cannot be read, or whose map is not in memory, is neither counted nor
        // listed; it shows only as a gap between loaded and the total.
        if (ec || !map)
            continue;
        ++loaded;
        for (const std::string& p : report_mapProblems(*map, size, server_mapTotal))
            warnings.push_back(path + " " + p);
    }
    std::string line = "maps: " + std::to_string(loaded) + " of " + std::to_string(server_mapTotal) + " loaded";
    if (!missing.empty()) {
        line += "; missing (empty maps): ";
        // With 13 files missing, ten are named and the line ends in "and 3 more"; the warnings
        // below are capped the same way.
        for (std::size_t i = 0; i < missing.size() && i < MAX_MAP_LINES; ++i)
            line += (i ? ", " : "") + missing[i];
        if (missing.size() > MAX_MAP_LINES)
            line += " and " + std::to_string(missing.size() - MAX_MAP_LINES) + " more";
    }
    // Passed as an argument and not as the format, since a path may contain a percent sign.
    report_line("%s", line.c_str());
    if (loaded == 0 && server_mapTotal > 0)
        report_line("warning: no map file in %s: every map is empty (is this the world's folder? -C DIR names it)",
                    absolutePath("map").c_str());
    for (std::size_t i = 0; i < warnings.size() && i < MAX_MAP_LINES; ++i)
        report_line("warning: %s", warnings[i].c_str());
    if (warnings.size() > MAX_MAP_LINES)
        report_line("warning: and %s more map warnings", std::to_string(warnings.size() - MAX_MAP_LINES).c_str());
}

void report_accounts()
{
    const std::string& path = user_storePath();
    // Checked before the file's existence, because after a failed read the accounts in memory may
    // be just part of the file and must not be announced as loaded.
    if (const int err = user_loadError()) {
        const std::string read = user_total == 0 ? std::string("no account loaded")
                                                 : report_count(user_total, "account", "accounts") +
                                                       " read before the failure";
        report_line("accounts: %s could not be read (%s): %s, and every save is refused so that it is never "
                    "replaced",
                    absolutePath(path).c_str(), sys_fileErrorText(err).c_str(), read.c_str());
        return;
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        report_line("accounts: none yet (%s does not exist; the first save creates it)", absolutePath(path).c_str());
        return;
    }
    std::string line = "accounts: " + report_count(user_total, "account", "accounts") + " loaded from " +
                       absolutePath(path);
    if (user_loadCorrupted > 0)
        line += " (" + report_count(user_loadCorrupted, "record", "records") +
                " with a corrupted marker, loaded as they stand)";
    report_line("%s", line.c_str());
    if (user_loadCorrupted == 0)
        return;
    std::string copy;
    bool already = false;
    // Fills in copy and already as well as returning the error. The error is tested first, so
    // already counts only when the call succeeded.
    const int err = user_keepCorruptCopy(copy, already);
    if (err)
        report_line("warning: could not copy %s aside to %s: %s", absolutePath(path).c_str(),
                    absolutePath(copy).c_str(), sys_fileErrorText(err).c_str());
    else if (already)
        report_line("%s as it is was already copied to %s; not copied again", absolutePath(path).c_str(),
                    absolutePath(copy).c_str());
    else
        report_line("copied %s as it was to %s before any save replaces it", absolutePath(path).c_str(),
                    absolutePath(copy).c_str());
}

// Returns the text instead of printing it, and unlike report_saved includes the reason for a
// failure. The account count is fetched through world_run only after a successful save; a failure
// does not wait on the owner.
std::string report_saveNote(bool ok)
{
    const std::string path = absolutePath(user_storePath());
    if (ok)  // the registry is the world's: its count is asked of the owner
        return "saved " + report_count(world_run([] { return user_total; }), "account", "accounts") + " to " + path;
    return "error: the save failed (" + user_saveFailure() + "); " + path + " keeps its previous contents";
}

// Uses world_run on success, so it must be called while the owner can still answer, before the
// world is shut down.
void report_saved(bool ok)
{
    std::string path = absolutePath(user_storePath());
    if (ok)
        report_line("saved %s to %s", report_count(world_run([] { return user_total; }), "account", "accounts").c_str(),
                    path.c_str());
    else
        report_line("the exit save failed; %s keeps its previous contents", path.c_str());
}
