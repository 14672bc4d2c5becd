// tarnwick-map as an operator runs it: building maps from their text form and
// from pictures, looking into good and corrupt files, drawing them, and the
// demo world's maps rebuilt from their sources.
#ifdef TARNWICK_TOOLS
#include <gtest/gtest.h>
#include <sys/wait.h>
#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/tools.h"
#include "world/map.h"

namespace {

using e2e::Bytes;

// Feeds tarnwick-map sources, pictures and map files from a temporary directory that each
// MapToolTest gets for itself, then checks status, both output streams and the files written.
// Expected maps come from e2e::mapFile and not from the tool, so a build is compared with bytes
// made independently. Mistakes go through expectOneErrorLine, and pictures are read back with
// stb_image into a Picture and probed at chosen pixels. Status 1 means an input or output that
// failed, status 2 a mistaken command line. DemoWorldTest leaves the tool aside and loads the demo
// maps with symMap_load to check that they fit together.
class MapToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tools::built("tarnwick-map"))
            GTEST_SKIP() << "tarnwick-map is not built";
        dir = e2e::makeTempDir();
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp skipped the test; dir is then still empty and there is no
        // tree to remove.
        if (!dir.empty())
            e2e::removeTree(dir);
    }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    void writeText(const std::string& name, const std::string& text) const
    {
        e2e::writeFile(file(name), Bytes(text.begin(), text.end()));
    }
    std::string dir;
};

tools::Result mapTool(const std::vector<std::string>& args) { return tools::run("tarnwick-map", args); }

// One line on standard error, nothing on standard output.
void expectOneErrorLine(const tools::Result& r, int status, const std::string& part)
{
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, "");
    // This has to stop the helper before the newline check: for an empty string size() - 1 wraps
    // round to npos, which is also what find returns, so the check would pass. The assertion
    // leaves the helper alone, not the test that called it.
    ASSERT_FALSE(r.err.empty());
    // The first newline must be the last character, which means exactly one line, properly ended.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
}

// One source with each kind of elevation character: digits and letters by default (a is 10, Z is
// 61), # for 255, and ! given 200 by its char line. The two warps cover a line without a kind and
// one with it.
const char* const smallSource = "; a small map\n"
                                "char ! 200\n"
                                "grid\n"
                                "0a#\n"
                                "Z!9\n"
                                "end\n"
                                "warp 2 1 to 1 2.5 -3\n"
                                "warp 0 0 to 7 0.25 1 kind 2\n";

TEST_F(MapToolTest, BuildWritesTheMapFileByteForByte)
{
    writeText("small.txt", smallSource);
    tools::Result r = mapTool({"build", file("small.txt"), file("small.esm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, file("small.esm") + ": 3 x 2, 2 warps\n");
    EXPECT_EQ(r.err, "");
    // Cells run row by row, 0a# and then Z!9. The warp fields are kind, tile x, tile y, target
    // map, target x and target y; the first warp names no kind and is stored as 1.
    Bytes expected = e2e::mapFile(3, 2, {0, 10, 255, 61, 200, 9},
                                  {{1, 2, 1, 1, 2.5f, -3.0f}, {2, 0, 0, 7, 0.25f, 1.0f}});
    EXPECT_EQ(e2e::readFile(file("small.esm")), expected);

    // The text form of the built file builds the same bytes again.
    r = mapTool({"text", file("small.esm")});
    ASSERT_EQ(r.status, 0);
    writeText("again.txt", r.out);
    ASSERT_EQ(mapTool({"build", file("again.txt"), file("again.esm")}).status, 0);
    EXPECT_EQ(e2e::readFile(file("again.esm")), expected);
}

TEST_F(MapToolTest, InfoShowsSizeHistogramAndWarps)
{
    writeText("small.txt", smallSource);
    ASSERT_EQ(mapTool({"build", file("small.txt"), file("small.esm")}).status, 0);
    tools::Result r = mapTool({"info", file("small.esm")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 52 bytes are 6 beside the cells, 6 cells and 20 for each of the 2 warps. Elevations are
    // listed in rising order, not in grid order, and kind 2 is marked inert where kind 1 gets no
    // remark.
    EXPECT_EQ(r.out, "file: " + file("small.esm") + " (52 bytes)\n"
                     "size: 3 x 2 (6 cells)\n"
                     "elevation:\n"
                     "    0         1 cell\n"
                     "    9         1 cell\n"
                     "   10         1 cell\n"
                     "   61         1 cell\n"
                     "  200         1 cell\n"
                     "  255         1 cell (impassable)\n"
                     "warps: 2\n"
                     "  #0 tile (2, 1) -> map 1 at (2.5, -3)\n"
                     "  #1 tile (0, 0) kind 2 (inert) -> map 7 at (0.25, 1)\n"
                     "warnings: none\n");
}

TEST_F(MapToolTest, BuildRefusesBadSourcesWithTheLine)
{
    struct Case {
        const char* source;
        const char* options;
        const char* message;
    };
    // The options field is the value for --maps, or empty to leave the option out; without it a
    // target map has no upper bound, as the map 7 in smallSource shows. Maps count from 0, so with
    // --maps 3 the highest target is 2 and 3 is refused. Source lines count from 1, warps and
    // tiles from 0.
    const Case cases[] = {
        {"grid\n000\n00\nend\n", "", "line 3: row has 2 cells, the first row has 3"},
        {"grid\n0?0\nend\n", "", "line 2: unknown elevation character '?'"},
        {"grid\n000\n", "", "the grid has no closing line \"end\""},
        {"; nothing\n", "", "the source has no grid"},
        {"grid\n00\nend\nchar x 3\n", "", "line 4: char lines must come before the grid"},
        {"char x 256\ngrid\nx\nend\n", "", "line 1: a char line reads"},
        {"grid\n00\nend\nwarp 1 1 1 2 2\n", "", "line 4: a warp line reads"},
        {"grid\n00\nend\nwarp 0 0 to 1 nan 2\n", "", "line 4: warp target position"},
        {"grid\n00\nend\nwarp 2 0 to 1 1 1\n", "", "warp #0 (tile 2, 0) lies outside the 2 x 1 grid"},
        {"grid\n00\nend\nwarp 1 0 to 3 1 1\n", "3", "warp #0 (tile 1, 0) targets map 3, beyond the 3 maps"},
        {"grid\n00\nend\nteleport 1\n", "", "line 4: unknown line \"teleport\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        writeText("bad.txt", c.source);
        std::vector<std::string> args = {"build", file("bad.txt"), file("bad.esm")};
        if (*c.options) {
            args.push_back("--maps");
            args.push_back(c.options);
        }
        expectOneErrorLine(mapTool(args), 1, c.message);
        // All cases share the directory and the output name, so a single refused build that left a
        // file behind would also fail the cases after it.
        EXPECT_FALSE(e2e::fileExists(file("bad.esm")));
    }
}

TEST_F(MapToolTest, InfoWarnsAboutCorruptFiles)
{
    // With 6 bytes beside the cells, 12 cells and one warp of 20, the good map has 38 bytes. The
    // cut at 10 falls inside the grid, and the 18 announced there is 6 + 12, with no warp counted;
    // the cut of 5 at the end leaves 33 of 38.
    Bytes good = e2e::mapFile(4, 3, Bytes(12, 1), {{1, 1, 1, 2, 1.5f, 1.5f}});
    Bytes shortFile(good.begin(), good.begin() + 10);
    Bytes shortWarps(good.begin(), good.end() - 5);
    Bytes trailing = good;
    trailing.insert(trailing.end(), {1, 2, 3});
    Bytes cells(12, 1);
    // Cell (1, 1) in row order, y * width + x = 5: the tile the warp of the impassable case lies
    // on.
    cells[1 * 4 + 1] = 255;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* maps;
        std::vector<std::string> warnings;
    };
    // The one trailing case stands beside the three-byte one because the wording changes between
    // singular and plural. In the target case the warp leads to map 2 while --maps 2 allows just 0
    // and 1.
    const Case cases[] = {
        {"short grid", shortFile, "", {"the file holds 10 bytes, shorter than the 18 its header announces"}},
        {"short warp", shortWarps, "", {"the file holds 33 bytes, shorter than the 38 its header announces"}},
        {"one trailing", [&] { Bytes b = good; b.push_back(0); return b; }(), "",
         {"1 byte after the last warp record is ignored"}},
        {"trailing", trailing, "", {"3 bytes after the last warp record are ignored"}},
        {"target", good, "2", {"warp #0 targets map 2, beyond the 2 maps"}},
        {"outside", e2e::mapFile(4, 3, Bytes(12, 1), {{1, 4, 0, 0, 1, 1}, {1, 0, 3, 0, 1, 1}}), "",
         {"warp #0 tile (4, 0) lies outside the 4 x 3 grid", "warp #1 tile (0, 3) lies outside the 4 x 3 grid"}},
        {"impassable", e2e::mapFile(4, 3, cells, {{1, 1, 1, 0, 1, 1}}), "", {"warp #0 lies on an impassable cell"}},
        {"empty", e2e::mapFile(0, 3, {}), "", {"the map has no cells"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::writeFile(file("m.esm"), c.bytes);
        std::vector<std::string> args = {"info", file("m.esm")};
        if (*c.maps) {
            args.push_back("--maps");
            args.push_back(c.maps);
        }
        tools::Result r = mapTool(args);
        // A file shorter than its header announces is no whole map: status 1.
        const bool isShort = std::string(c.name).rfind("short", 0) == 0;
        // The expected status hangs on the case name: a name beginning with "short" asks for
        // status 1 and the message on standard error. The other warnings leave the status at 0, so
        // a new case must be named to match.
        EXPECT_EQ(r.status, isShort ? 1 : 0) << r.err;
        if (isShort) {
            EXPECT_NE(r.err.find("is shorter than its header announces: not a whole map file"), std::string::npos);
            EXPECT_EQ(mapTool({"text", file("m.esm")}).status, 1);
            EXPECT_EQ(mapTool({"text", file("m.esm")}).out, "") << "text prints nothing of a short file";
        }
        // The count is checked as well as the texts, so a warning too many fails the case too.
        EXPECT_NE(r.out.find("warnings: " + std::to_string(c.warnings.size()) + "\n"), std::string::npos)
            << r.out;
        for (const auto& w : c.warnings)
            EXPECT_NE(r.out.find("  warning: " + w), std::string::npos) << r.out;
    }
}

// A decoded picture, three bytes a pixel, rows from the top without padding. at() does no bounds
// check, so x and y must lie inside the picture; in one 80 pixels wide, (10, 20) starts at byte
// (20 * 80 + 10) * 3 = 4830.
struct Picture {
    u32 width = 0, height = 0;
    std::vector<u8> rgb;
    std::array<int, 3> at(u32 x, u32 y) const
    {
        const u8* p = &rgb[(std::size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

bool readPicture(const std::string& path, Picture& out)
{
    int w = 0, h = 0, channels = 0;
    // The last argument asks for three channels whatever the file holds, so gray pictures also
    // come back as RGB; channels receives the file's own count and is not needed here.
    stbi_uc* px = stbi_load(path.c_str(), &w, &h, &channels, 3);
    if (!px)
        return false;
    out.width = u32(w);
    out.height = u32(h);
    // The pixels belong to stb_image and must be copied before they are freed. A failed load
    // returns earlier and leaves out untouched.
    out.rgb.assign(px, px + std::size_t(w) * h * 3);
    stbi_image_free(px);
    return true;
}

TEST_F(MapToolTest, RenderDrawsShadingWallsStepsAndWarps)
{
    // Row 0: 0 1 255 4; row 1: 4 4 4 4 with a warp to map 7 on (3, 1).
    e2e::writeFile(file("m.esm"), e2e::mapFile(4, 2, {0, 1, 255, 4, 4, 4, 4, 4}, {{1, 3, 1, 7, 0.5f, 0.5f}}));
    // At scale 20 the 4 x 2 cells make 80 x 40 pixels, and cell (x, y) starts at pixel (20x, 20y).
    // The probe (10, 10) is thus the middle of cell (0, 0), and the warp on (3, 1) covers 60 to 79
    // across and 20 to 39 down.
    tools::Result r = mapTool({"render", file("m.esm"), file("m.png"), "--scale", "20", "--absolute"});
    ASSERT_EQ(r.status, 0) << r.err;
    Picture pic;
    ASSERT_TRUE(readPicture(file("m.png"), pic));
    EXPECT_EQ(pic.width, 80u);
    EXPECT_EQ(pic.height, 40u);
    using rgb = std::array<int, 3>;
    EXPECT_EQ(pic.at(10, 10), (rgb{0, 0, 0}));        // the gray is the elevation, whatever the map
    EXPECT_EQ(pic.at(70, 10), (rgb{4, 4, 4}));
    EXPECT_EQ(pic.at(30, 3), (rgb{1, 1, 1}));
    EXPECT_EQ(pic.at(50, 10), (rgb{255, 255, 255}));  // impassable
    // Pixel row 20 is the top row of the lower cell, so the step's colour replaces the gray 4 that
    // would otherwise stand there.
    EXPECT_EQ(pic.at(10, 20), (rgb{96, 48, 0}));      // the step from 0 to 4 below (0, 0)
    EXPECT_EQ(pic.at(60, 30), (rgb{40, 110, 255}));   // the warp's outline, blue as on the page
    EXPECT_EQ(pic.at(79, 39), (rgb{40, 110, 255}));
    EXPECT_EQ(pic.at(62, 22), (rgb{4, 4, 4}));  // inside the outline, beside the label
    int labelled = 0;                                 // the digit 7 inside the cell
    // The 14 x 14 square keeps 3 pixels clear of the cell's edge, so the outline is not counted as
    // part of the digit. A lower limit is enough and leaves the exact shape of the digit open.
    for (u32 y = 23; y < 37; ++y)
        for (u32 x = 63; x < 77; ++x)
            labelled += pic.at(x, y) == rgb{40, 110, 255};
    EXPECT_GT(labelled, 10);

    // Without --absolute the shades of the status page (its test compares
    // them with the page's own), and walls are black.
    ASSERT_EQ(mapTool({"render", file("m.esm"), file("c.png"), "--scale", "20"}).status, 0);
    Picture contrast;
    ASSERT_TRUE(readPicture(file("c.png"), contrast));
    EXPECT_EQ(contrast.at(10, 10), (rgb{50, 60, 50}));     // 0
    EXPECT_EQ(contrast.at(30, 3), (rgb{88, 98, 88}));      // 1
    EXPECT_EQ(contrast.at(70, 10), (rgb{145, 155, 145}));  // 4
    EXPECT_EQ(contrast.at(50, 10), (rgb{0, 0, 0}));        // impassable

    // A scale of 0 is a mistake on the command line and gives status 2. The two failures after it
    // lie in the input file and give 1; info accepts a map without cells with a warning, but there
    // is nothing to draw.
    expectOneErrorLine(mapTool({"render", file("m.esm"), file("x.png"), "--scale", "0"}), 2, "--scale");
    e2e::writeFile(file("empty.esm"), e2e::mapFile(0, 5, {}));
    expectOneErrorLine(mapTool({"render", file("empty.esm"), file("x.png")}), 1, "has no cells");
    expectOneErrorLine(mapTool({"render", file("missing.esm"), file("x.png")}), 1, "cannot read");
}

TEST_F(MapToolTest, TextRoundTripsEveryMap)
{
    // Every byte value once, twice over, and a few warps: no character form
    // has room for 256 values, so the hex form carries it.
    Bytes all;
    // 7 is odd and so shares no factor with 256: the first 256 steps reach each byte value once,
    // the next 256 repeat them. At k = 37, for example, 259 wraps to 3. The 512 values fill the 32
    // x 16 grid.
    for (int k = 0; k < 512; ++k)
        all.push_back(u8(k * 7));
    struct {
        const char* name;
        Bytes map;
    } cases[] = {
        {"every value", e2e::mapFile(32, 16, all, {{1, 31, 15, 2, 0.5f, 100.25f}, {3, 0, 0, 0, 1, 1}})},
        {"gradient of 100", [] {
             Bytes g;
             for (int k = 0; k < 100; ++k)
                 g.push_back(u8(k));
             return e2e::mapFile(10, 10, g);
         }()},
        {"defaults only", e2e::mapFile(3, 1, {0, 61, 255})},
    };
    for (const auto& c : cases) {
        e2e::writeFile(file("m.esm"), c.map);
        tools::Result t = mapTool({"text", file("m.esm")});
        ASSERT_EQ(t.status, 0) << c.name << ": " << t.err;
        writeText("m.txt", t.out);
        tools::Result b = mapTool({"build", file("m.txt"), file("again.esm")});
        ASSERT_EQ(b.status, 0) << c.name << ": " << b.err;
        // The whole file is compared, warps included, so target positions such as 100.25 must come
        // through the decimal text without loss.
        EXPECT_EQ(e2e::readFile(file("again.esm")), c.map) << c.name;
    }
    writeText("bad.txt", "grid hex\n0g\nend\n");
    expectOneErrorLine(mapTool({"build", file("bad.txt"), file("x.esm")}), 1, "line 2: '0g' is not two hexadecimal digits");
    // Three digits cannot be split into cells of two, so the row is refused for its length
    // although each character is a valid digit.
    writeText("odd.txt", "grid hex\n001\nend\n");
    expectOneErrorLine(mapTool({"build", file("odd.txt"), file("x.esm")}), 1, "line 2: a hex row has two digits a cell");
}

TEST_F(MapToolTest, NotAMapGetsBoundedOutputAndStatusOne)
{
    // A text file read as a map: its header claims a huge grid.
    writeText("notes.esm", std::string(4000, 'x'));
    // Two bytes of 'x' are 0x7878, or 30840, for width and height alike: about 951 million claimed
    // cells in a file of 4000 bytes. The tool has to notice the shortage before it prints or draws
    // by the header.
    tools::Result info = mapTool({"info", file("notes.esm")});
    EXPECT_EQ(info.status, 1);
    EXPECT_LT(info.out.size(), 4000u) << "a few lines, not one per claimed cell";
    EXPECT_NE(info.out.find("size: 30840 x 30840"), std::string::npos) << info.out;
    EXPECT_NE(info.err.find("not a whole map file"), std::string::npos);
    for (const char* cmd : {"text", "render"}) {
        std::vector<std::string> args = {cmd, file("notes.esm")};
        if (std::string(cmd) == "render")
            args.push_back(file("notes.png"));
        tools::Result r = mapTool(args);
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_FALSE(e2e::fileExists(file("notes.png")));
    }
}

TEST_F(MapToolTest, OutputThatCannotBeWrittenFails)
{
    if (!e2e::fileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    if (tools::windowsTools())
        GTEST_SKIP() << "a shell redirection to /dev/full is a POSIX test";
    // The text form of 4096 cells gives the tool plenty to write. On /dev/full writes fail with
    // "No space left on device", and the tool must report that instead of ending with status 0.
    e2e::writeFile(file("m.esm"), e2e::mapFile(64, 64, Bytes(4096, 3)));
    const std::string command =
        tools::path("tarnwick-map") + " text " + file("m.esm") + " >/dev/full 2>" + file("err.txt");
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code, so it must be taken apart: a normal
    // end with code 1 reads as 256 on Linux.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    Bytes err = e2e::readFile(file("err.txt"));
    EXPECT_NE(std::string(err.begin(), err.end()).find("tarnwick-map: cannot write standard output: No space left"),
              std::string::npos)
        << std::string(err.begin(), err.end());
}

TEST_F(MapToolTest, PlainRenderBuildsBackAndLegendNamesTheGrays)
{
    Bytes cells = {0, 1, 255, 4, 4, 4, 4, 200};
    e2e::writeFile(file("m.esm"), e2e::mapFile(4, 2, cells, {{1, 3, 1, 7, 0.5f, 0.5f}}));
    ASSERT_EQ(mapTool({"render", file("m.esm"), file("plain.png"), "--plain"}).status, 0);
    Picture plain;
    ASSERT_TRUE(readPicture(file("plain.png"), plain));
    EXPECT_EQ(plain.width, 4u);
    EXPECT_EQ(plain.height, 2u);
    // The very bytes the encoder makes here: a picture does not depend on the
    // platform that drew it.
    std::vector<u8> gray;
    // A plain render has one pixel a cell with the elevation in all three channels, so the 8 cells
    // become 24 bytes in rows of 12.
    for (u8 c : cells)
        gray.insert(gray.end(), {c, c, c});
    int len = 0;
    unsigned char* encoded = stbi_write_png_to_mem(gray.data(), 4 * 3, 4, 2, 3, &len);
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(e2e::readFile(file("plain.png")), Bytes(encoded, encoded + len));
    // stb_image_write allocates the encoded picture with malloc by default and hands it to the
    // caller, who must free it.
    std::free(encoded);
    tools::Result b = mapTool({"build-png", file("plain.png"), file("back.esm")});
    ASSERT_EQ(b.status, 0) << b.err;
    // The warp of m.esm is missing from the expected map because a plain picture holds elevations
    // and nothing else.
    EXPECT_EQ(e2e::readFile(file("back.esm")), e2e::mapFile(4, 2, cells)) << "warps come from --warps only";

    // At scale 8 the map is 32 x 16 pixels, narrower than its legend, so the legend sets the
    // width: 5 swatches of 32 make 160. The elevation 4 fills four cells but gets one swatch.
    ASSERT_EQ(mapTool({"render", file("m.esm"), file("legend.png"), "--scale", "8", "--legend", "--absolute"}).status, 0);
    Picture legend;
    ASSERT_TRUE(readPicture(file("legend.png"), legend));
    // 5 distinct elevations: one row of 5 swatches, 32 pixels each, below the map.
    EXPECT_EQ(legend.width, 160u);
    EXPECT_EQ(legend.height, 16u + 32u);
    using rgb = std::array<int, 3>;
    const int elevations[] = {0, 1, 4, 200, 255};
    for (int k = 0; k < 5; ++k) {
        int g = elevations[k];
        // Swatch k is probed at its middle column, 8 pixels below the map: for k = 3 that is (112,
        // 24), where elevation 200 must show. Swatches run in rising order of elevation.
        EXPECT_EQ(legend.at(u32(32 * k + 16), 16 + 8), (rgb{g, g, g})) << g;
    }
    // With contrast the swatches show the shades the map is drawn in.
    ASSERT_EQ(mapTool({"render", file("m.esm"), file("legend.png"), "--scale", "8", "--legend"}).status, 0);
    ASSERT_TRUE(readPicture(file("legend.png"), legend));
    const rgb shades[] = {{50, 60, 50}, {88, 98, 88}, {145, 155, 145}, {236, 246, 236}, {0, 0, 0}};  // 0, 1, 4, 200, 255
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(legend.at(u32(32 * k + 16), 16 + 8), shades[k]) << k;
    expectOneErrorLine(mapTool({"render", file("m.esm"), file("x.png"), "--plain", "--scale", "4"}), 2, "--plain");
    expectOneErrorLine(mapTool({"render", file("m.esm"), file("x.png"), "--plain", "--legend"}), 2, "--plain");
}

// A picture of `channels` bytes a pixel: 1 gray, 3 RGB, 4 RGBA.
bool writePicture(const std::string& path, int w, int h, int channels, const std::vector<u8>& px)
{
    // The last argument is the row length in bytes, without padding. stb does not know the size of
    // px, so it must hold at least w * h * channels bytes.
    return stbi_write_png(path.c_str(), w, h, channels, px.data(), w * channels) != 0;
}

TEST_F(MapToolTest, BuildPngTakesGrayValuesAsElevations)
{
    ASSERT_TRUE(writePicture(file("g.png"), 3, 2, 1, {0, 7, 255, 128, 2, 254}));
    writeText("warps.txt", "; gates\nwarp 1 1 to 2 4.5 5.5\n");
    tools::Result r = mapTool({"build-png", file("g.png"), file("g.esm"), "--warps", file("warps.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(e2e::readFile(file("g.esm")), e2e::mapFile(3, 2, {0, 7, 255, 128, 2, 254}, {{1, 1, 1, 2, 4.5f, 5.5f}}));

    // Gray pixels of a colour picture are taken; transparent ones are walls.
    ASSERT_TRUE(writePicture(file("c.png"), 2, 1, 4, {9, 9, 9, 255, 1, 2, 3, 0}));
    // The second pixel, 1 2 3, is not gray, yet it is accepted because its alpha is 0:
    // transparency is decided first and yields 255. The opaque pixel (200, 0, 0) below is refused.
    ASSERT_EQ(mapTool({"build-png", file("c.png"), file("c.esm")}).status, 0);
    EXPECT_EQ(e2e::readFile(file("c.esm")), e2e::mapFile(2, 1, {9, 255}));

    ASSERT_TRUE(writePicture(file("red.png"), 2, 1, 3, {9, 9, 9, 200, 0, 0}));
    expectOneErrorLine(mapTool({"build-png", file("red.png"), file("red.esm")}), 1,
                       "pixel (1, 0) is not gray");
    writeText("not.png", "not a picture");
    expectOneErrorLine(mapTool({"build-png", file("not.png"), file("x.esm")}), 1, "not.png");
}

TEST_F(MapToolTest, CommandLineMistakesGetOneLineAndStatusTwo)
{
    expectOneErrorLine(mapTool({}), 2, "no command given");
    expectOneErrorLine(mapTool({"draw", "x"}), 2, "unknown command 'draw'");
    expectOneErrorLine(mapTool({"info"}), 2, "usage: tarnwick-map info FILE");
    // --scale belongs to render, so info does not know it. The test creates no file a, and status
    // 2 instead of 1 shows that options are judged before the file is read.
    expectOneErrorLine(mapTool({"info", "a", "--scale", "2"}), 2, "unknown option --scale");
    expectOneErrorLine(mapTool({"info", "a", "--maps"}), 2, "option --maps needs a value");
    tools::Result help = mapTool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("warp X Y to MAP TX TY [kind K]"), std::string::npos);
}

// ---- the demo world ------------------------------------------------------------

const std::string demo = std::string(TARNWICK_SOURCE_DIR) + "/data/demo";

TEST_F(MapToolTest, DemoMapsRebuildFromTheirSourcesToTheCommittedFiles)
{
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        std::string src = demo + "/map/" + std::to_string(n) + ".txt";
        std::string out = file(std::to_string(n) + ".esm");
        tools::Result r = mapTool({"build", src, out, "--maps", "3"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The built files are kept beside their sources, so a change to a .txt file needs its .esm
        // rebuilt with it, or this comparison fails.
        EXPECT_EQ(e2e::readFile(out), e2e::readFile(demo + "/map/" + std::to_string(n) + ".esm"));
    }
}

TEST(DemoWorldTest, ThreeMapsJoinedByWarpsThatLandOnOpenGround)
{
    EXPECT_EQ(e2e::readFile(demo + "/server.dat"), e2e::serverDat(10101, 1, 3));
    // The array holds as many maps as server.dat announces above; the two must change together. A
    // load that succeeded answers -1 here, not 0.
    std::array<symMap, 3> maps{};
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(symMap_load(&maps[n], (demo + "/map/" + std::to_string(n) + ".esm").c_str()), -1);
    // New users start on map 0 at (3, 3), on open ground.
    EXPECT_NE(symMap_getElevation(&maps[0], 3.0f, 3.0f), 255);
    for (int n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        std::array<bool, 3> reaches{};
        for (const warp& w : maps[n].warps) {
            ASSERT_EQ(w.kind, 1);
            // This must stand before the next line: the target map is an index into arrays of
            // three, and the assertion leaves the test before a larger number is used.
            ASSERT_LT(w.targetMap, 3u);
            reaches[w.targetMap] = true;
            // Adding 0.5 takes the middle of the tile, so tile 2 is looked up at 2.5. A warp on a
            // wall could not be walked onto.
            EXPECT_NE(symMap_getElevation(&maps[n], w.tileX + 0.5f, w.tileY + 0.5f), 255);
            // Both edges of a tile count as part of it in the check below: a warp on tile (4, 2)
            // rules out landings with x from 4 to 5 and y from 2 to 3, borders included.
            const symMap& to = maps[w.targetMap];
            EXPECT_NE(symMap_getElevation(&to, w.targetX, w.targetY), 255);
            // Landing on a warp would carry the user on at its first move.
            for (const warp& t : to.warps)
                EXPECT_FALSE(t.tileX <= w.targetX && w.targetX <= t.tileX + 1 && t.tileY <= w.targetY &&
                             w.targetY <= t.tileY + 1);
        }
        // Each map must lead directly to both others and hold no warp to itself.
        for (int m = 0; m < 3; ++m)
            EXPECT_EQ(reaches[m], m != n) << "warp to map " << m;
    }
    // The arenas have steps that stop a blast (more than 2), the town need not.
    for (int n = 1; n < 3; ++n) {
        // The limits start the wrong way round so that the first open cell sets both. Walls are
        // left out, as their 255 would make the range large on flat ground; a map of nothing but
        // walls ends at -255 and fails.
        int lo = 255, hi = 0;
        for (u8 e : maps[n].grid)
            if (e != 255) {
                lo = std::min<int>(lo, e);
                hi = std::max<int>(hi, e);
            }
        EXPECT_GT(hi - lo, 2) << "map " << n;
    }
}

}  // namespace
#endif
