// tarnwick-map: looks into map files, draws them, and builds them from an
// editable text form or a grayscale picture.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/cli.h"
#include "map/png.h"
#include "map/render.h"
#include "map/textmap.h"

namespace {

// Inspects, draws, prints and builds map files. main finds the command in a table that also names
// its options, and passes the split arguments to its function. The reading commands get a mapData
// from loadMap, while the two builders fill one from text or a picture and share writeMap, which
// validates before it writes. The grid is stored row by row, one byte a cell, with 255 for
// impassable. info still describes a file shorter than its header announces; render and text
// refuse it.
const char* const helpText = R"(usage: tarnwick-map COMMAND ...

Commands:
  info FILE [--maps N]        size, elevation histogram, warps and warnings
                              (--maps N: warn about targets not below N)
  render FILE OUT.png [--scale K] [--legend | --plain] [--absolute]
                              draw the map, K x K pixels a cell (1 to 64,
                              default 16): low ground dark, every step up
                              lighter, impassable cells black; steps that
                              stop a blast are brown lines, warps blue
                              outlines labelled with their target map
                              (inert records orange), as the status page
                              draws them; --legend adds a strip with each
                              elevation's shade and number; --absolute makes
                              the gray value of a cell its elevation (255,
                              impassable, white); --plain draws only those
                              grays, one pixel a cell, the picture build-png
                              reads back
  build SOURCE.txt OUT.esm [--maps N]
                              build a map file from the text form below
  build-png IN.png OUT.esm [--warps WARPS.txt] [--maps N]
                              build a map file from a grayscale picture: the
                              gray value of each pixel is the elevation of its
                              cell (255 impassable; a fully transparent pixel
                              is 255 too); warp lines come from WARPS.txt
  text FILE                   print a map file in the text form (any map
                              reads back to the same file with build)

Text form, one item a line:
  ; comment                   a whole line outside the grid
  char C VALUE                character C stands for elevation VALUE (0-255);
                              before the grid
  grid                        the rows follow, one a line, row 0 first,
  0001110#                    one character a cell, column 0 first, all rows
  end                         as long as the first, until the line "end"
  grid hex                    rows of two hexadecimal digits a cell instead
                              ("00ff1a"), for maps with more distinct
                              elevations than there are characters
  warp X Y to MAP TX TY [kind K]
                              a warp on the cell in column X, row Y to map MAP
                              at position (TX, TY); kind 1 (the default) fires,
                              any other kind is kept but never acts

  Characters: '0'-'9' are 0 to 9, 'a'-'z' 10 to 35, 'A'-'Z' 36 to 61 and
  '#' is 255 (impassable), unless a char line says otherwise. A blast crosses
  a step of at most 2 between neighbouring heights; a step of 3 or more stops it.
  build refuses a warp whose cell lies outside the grid, and with --maps N one
  whose target map is N or more.

Options: --version (first) prints the tool's version and the protocol
version; -h, --help prints this help.

Exit status: 0 on success, 1 when a file cannot be used (info: also when the
file is shorter than its header announces), 2 on a bad command line.
)";

constexpr std::size_t MAX_WARPS_LISTED = 100;     // info lists the first ones
// Limits the printing alone; the count above the list covers all warnings.
constexpr std::size_t MAX_WARNINGS_LISTED = 100;

// Reads and decodes a map file. For a short file the grid may hold fewer than width times height
// cells, so a caller that accepts one must check its index against grid.size(). rawOut and
// shortOut may be null when the caller does not need them.
mapData loadMap(const std::string& path, std::vector<u8>* rawOut = nullptr, bool* shortOut = nullptr)
{
    std::vector<u8> raw;
    std::string err;
    if (!tool_readFile(path, raw, err))
        tool_fail("cannot read %s: %s", path.c_str(), err.c_str());
    symMap sm{};
    bool isShort = false;
    symMap_loadBytes(&sm, raw.data(), raw.size(), &isShort);
    mapData m;
    m.width = sm.width;
    m.height = sm.height;
    m.grid = sm.grid;
    // What the server reads there; a file shorter than its grid keeps only
    // the cells it holds, so that a file that is no map costs no memory.
    if (!isShort)
        m.grid.resize(std::size_t(m.width) * m.height, 0);
    m.warps = sm.warps;
    // Moved out after the bytes were decoded, as raw is empty or unspecified from here on.
    if (rawOut)
        *rawOut = std::move(raw);
    if (shortOut)
        *shortOut = isShort;
    return m;
}

std::string readText(const std::string& path)
{
    std::vector<u8> raw;
    std::string err;
    if (!tool_readFile(path, raw, err))
        tool_fail("cannot read %s: %s", path.c_str(), err.c_str());
    return std::string(raw.begin(), raw.end());
}

// Gives 0 when the option is absent, which cmdInfo takes as "do not check the targets". A 0 typed
// by the user is refused, as it would read as no option at all.
u32 mapsOption(const toolArgs& a)
{
    const char* v = tool_option(a, "--maps");
    u32 n = 0;
    if (v && (!tool_parseU32(v, n) || n == 0))
        tool_usage("--maps takes a number of maps from 1 up, not '%s'", v);
    return n;
}

void needPositional(const toolArgs& a, std::size_t n, const char* usage)
{
    if (a.positional.size() != n)
        tool_usage("usage: tarnwick-map %s", usage);
}

void writeMap(const std::string& path, const mapData& m, u32 mapTotal, const std::string& source)
{
    std::string err;
    // Validation comes first, so a rejected map leaves an existing output file untouched. `source`
    // is the input file to name in the message.
    if (!map_validate(m, mapTotal, err))
        tool_fail("%s: %s", source.c_str(), err.c_str());
    if (!tool_writeFile(path, map_encode(m), err))
        tool_fail("cannot write %s: %s", path.c_str(), err.c_str());
    std::printf("%s: %u x %u, %s\n", path.c_str(), m.width, m.height,
                tool_count(m.warps.size(), "warp", "warps").c_str());
}

std::string describeWarp(const warp& w)
{
    std::string s = "tile (" + std::to_string(w.tileX) + ", " + std::to_string(w.tileY) + ")";
    // Kind 1 is the usual case and is left out, so a kind in the listing marks a warp that does
    // not act.
    if (w.kind != 1)
        s += " kind " + std::to_string(w.kind) + " (inert)";
    s += " -> map " + std::to_string(w.targetMap) + " at (" + tool_formatFloat(w.targetX) + ", " +
         tool_formatFloat(w.targetY) + ")";
    return s;
}

int cmdInfo(const toolArgs& a)
{
    needPositional(a, 1, "info FILE [--maps N]");
    u32 mapTotal = mapsOption(a);
    std::vector<u8> raw;
    bool isShort = false;
    mapData m = loadMap(a.positional[0], &raw, &isShort);

    std::vector<std::string> warnings;
    // Widened before the multiplication: width and height are 16-bit, and 65535 x 65535 does not
    // fit in an int.
    std::size_t cells = std::size_t(m.width) * m.height;
    // The header's warp count, read where the server reads it (0 past the end).
    std::size_t countAt = 4 + cells;
    // Two bytes, low byte first. Both must lie inside the file, hence countAt + 1.
    unsigned announcedWarps =
        countAt + 1 < raw.size() ? unsigned(raw[countAt] | (raw[countAt + 1] << 8)) : 0;
    // Four header bytes, the cells, two bytes of count, then the warp records. A 3 x 2 map has its
    // count at bytes 10 and 11 and takes 12 bytes without warps.
    std::size_t announced = 4 + cells + 2 + std::size_t(WARP_RECORD_SIZE) * announcedWarps;

    std::printf("file: %s (%s)\n", a.positional[0].c_str(), tool_count(raw.size(), "byte", "bytes").c_str());
    std::printf("size: %u x %u (%s)\n", m.width, m.height, tool_count(cells, "cell", "cells").c_str());
    if (isShort)
        warnings.push_back("the file holds " + std::to_string(raw.size()) +
                           " bytes, shorter than the " + std::to_string(announced) +
                           " its header announces: the server reads the missing cells as 0 and "
                           "drops the missing warps");
    else if (raw.size() > announced)
        warnings.push_back(tool_count(raw.size() - announced, "byte", "bytes") +
                           " after the last warp record " + (raw.size() - announced == 1 ? "is" : "are") +
                           " ignored");
    if (cells == 0)
        warnings.push_back("the map has no cells: every point of it is impassable");

    // An ordered map, so the elevations print in rising order and those that do not occur are left
    // out.
    std::map<int, std::size_t> histogram;
    for (u8 e : m.grid)
        ++histogram[e];
    // Zero for a whole file, because loadMap has sized its grid to the full cell count. For a
    // short one these cells get a line of their own, apart from cells stored as 0.
    std::size_t missing = cells - m.grid.size();  // a short file: read as 0
    std::printf("elevation:\n");
    for (const auto& [e, count] : histogram)
        std::printf("  %3d %9zu %s%s\n", e, count, count == 1 ? "cell" : "cells", e == 255 ? " (impassable)" : "");
    if (missing)
        std::printf("  %3d %9zu %s not in the file (read as 0)\n", 0, missing, missing == 1 ? "cell" : "cells");

    std::printf("warps: %zu\n", m.warps.size());
    // Runs over all warps, past the listing limit too, so that a warp that is not printed can
    // still give a warning.
    for (std::size_t i = 0; i < m.warps.size(); ++i) {
        const warp& w = m.warps[i];
        if (i < MAX_WARPS_LISTED)
            std::printf("  #%zu %s\n", i, describeWarp(w).c_str());
        else if (i == MAX_WARPS_LISTED)
            std::printf("  ... and %zu more\n", m.warps.size() - MAX_WARPS_LISTED);
        std::string id = "warp #" + std::to_string(i);
        // The bounds come first because the index is meaningful just inside the grid. The next
        // test compares it with grid.size() as well, since a short file may lack that cell.
        if (w.tileX >= m.width || w.tileY >= m.height)
            warnings.push_back(id + " tile (" + std::to_string(w.tileX) + ", " +
                               std::to_string(w.tileY) + ") lies outside the " +
                               std::to_string(m.width) + " x " + std::to_string(m.height) + " grid");
        else if (std::size_t(w.tileY) * m.width + w.tileX < m.grid.size() &&
                 m.grid[std::size_t(w.tileY) * m.width + w.tileX] == 255)
            warnings.push_back(id + " lies on an impassable cell");
        // Map numbers start at 0, so with 5 maps a target of 4 passes and 5 gives a warning.
        if (mapTotal && w.targetMap >= mapTotal)
            warnings.push_back(id + " targets map " + std::to_string(w.targetMap) +
                               ", beyond the " + std::to_string(mapTotal) + " maps");
        if (!std::isfinite(w.targetX) || !std::isfinite(w.targetY))
            warnings.push_back(id + " has a target position that is not a finite number");
    }
    if (warnings.empty()) {
        std::printf("warnings: none\n");
    } else {
        std::printf("warnings: %zu\n", warnings.size());
        for (std::size_t i = 0; i < warnings.size() && i < MAX_WARNINGS_LISTED; ++i)
            std::printf("  warning: %s\n", warnings[i].c_str());
        if (warnings.size() > MAX_WARNINGS_LISTED)
            std::printf("  ... and %zu more\n", warnings.size() - MAX_WARNINGS_LISTED);
    }
    // Left to the end so that the whole report is printed before the command fails with status 1.
    if (isShort)
        tool_fail("%s is shorter than its header announces: not a whole map file", a.positional[0].c_str());
    return 0;
}

int cmdRender(const toolArgs& a)
{
    needPositional(a, 2, "render FILE OUT.png [--scale K] [--legend | --plain] [--absolute]");
    // --plain wins here for the moment; the combination with --legend is refused next.
    renderStyle style = tool_hasFlag(a, "--plain") ? renderStyle::plain
                        : tool_hasFlag(a, "--legend") ? renderStyle::legend
                                                      : renderStyle::overlays;
    if (tool_hasFlag(a, "--plain") && tool_hasFlag(a, "--legend"))
        tool_usage("--plain draws only the grays; it takes no --legend");
    // The default stays when --scale is absent. With --plain, an explicit --scale 1 is accepted
    // because it changes nothing.
    i64 scale = style == renderStyle::plain ? 1 : 16;
    if (const char* v = tool_option(a, "--scale"); v && !tool_parseInt(v, 1, 64, scale))
        tool_usage("--scale takes a whole number from 1 to 64, not '%s'", v);
    if (style == renderStyle::plain && scale != 1)
        tool_usage("--plain draws one pixel a cell; it takes no --scale");
    bool isShort = false;
    mapData m = loadMap(a.positional[0], nullptr, &isShort);
    if (isShort)
        tool_fail("%s is shorter than its header announces: not a whole map file", a.positional[0].c_str());
    // A map with a width or height of 0 is a whole file but gives no picture.
    if (m.grid.empty())
        tool_fail("%s has no cells: nothing to draw", a.positional[0].c_str());
    // Computed in 64 bits, since the product can exceed 32. A map of 1024 x 1024 cells at scale 16
    // is exactly 2^28 pixels and passes; scale 17 does not. The test comes before map_render, so
    // no such picture is built.
    if (u64(m.width) * m.height * u64(scale * scale) > (u64(1) << 28))
        tool_fail("the picture would have more than 2^28 pixels: use a smaller --scale");
    std::string err;
    if (!png_writeRgb(a.positional[1], map_render(m, u32(scale), style, tool_hasFlag(a, "--absolute")), err))
        tool_fail("cannot write %s: %s", a.positional[1].c_str(), err.c_str());
    return 0;
}

int cmdBuild(const toolArgs& a)
{
    needPositional(a, 2, "build SOURCE.txt OUT.esm [--maps N]");
    // Taken before the source is read, so a bad option is reported first.
    u32 mapTotal = mapsOption(a);
    mapData m;
    std::string err;
    if (!textMap_parse(readText(a.positional[0]), m, err))
        tool_fail("%s: %s", a.positional[0].c_str(), err.c_str());
    writeMap(a.positional[1], m, mapTotal, a.positional[0]);
    return 0;
}

int cmdBuildPng(const toolArgs& a)
{
    needPositional(a, 2, "build-png IN.png OUT.esm [--warps WARPS.txt] [--maps N]");
    u32 mapTotal = mapsOption(a);
    mapData m;
    std::string err;
    u32 w = 0, h = 0;
    // Fills the grid of the map directly, one gray value a cell; the width and height follow
    // below.
    if (!png_readGray(a.positional[0], w, h, m.grid, err))
        tool_fail("%s: %s", a.positional[0].c_str(), err.c_str());
    m.width = u16(w);
    m.height = u16(h);
    std::string source = a.positional[0];
    // Without this option the map is built with no warps.
    if (const char* warps = tool_option(a, "--warps")) {
        if (!textMap_parseWarps(readText(warps), m.warps, err))
            tool_fail("%s: %s", warps, err.c_str());
        // From here on a validation message names the warps file instead of the picture.
        source = warps;
    }
    writeMap(a.positional[1], m, mapTotal, source);
    return 0;
}

int cmdText(const toolArgs& a)
{
    needPositional(a, 1, "text FILE");
    bool isShort = false;
    mapData m = loadMap(a.positional[0], nullptr, &isShort);
    // Refused before any output, because the grid may hold fewer cells than the width and height
    // announce.
    if (isShort)
        tool_fail("%s is shorter than its header announces: not a whole map file", a.positional[0].c_str());
    std::fputs(textMap_format(m).c_str(), stdout);
    return 0;
}

void printHelp()
{
    std::fputs(helpText, stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    tool_name = "tarnwick-map";
    if (tool_helpOrVersion(argc, argv, printHelp))
        return 0;
    std::string cmd = argv[1];
    // One row a command. options lists the names that take a value, flags those that stand alone.
    struct command {
        const char* name;
        std::vector<std::string> options;
        int (*run)(const toolArgs&);
        // The empty default lets a row without flags leave the field out.
        std::vector<std::string> flags = {};
    };
    const command commands[] = {
        {"info", {"--maps"}, cmdInfo},
        {"render", {"--scale"}, cmdRender, {"--legend", "--plain", "--absolute"}},
        {"build", {"--maps"}, cmdBuild},
        {"build-png", {"--maps", "--warps"}, cmdBuildPng},
        {"text", {}, cmdText},
    };
    // The arguments are split after the command is found, because each accepts its own options.
    for (const command& c : commands)
        if (cmd == c.name)
            return tool_finish(c.run(tool_splitArgs(argc, argv, 2, c.options, c.flags)));
    // Reached when no row matched, since a match returns from inside the loop.
    tool_usage("unknown command '%s'", cmd.c_str());
}
