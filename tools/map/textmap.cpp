// The text map format, line by line:
//
//   ; a comment                  whole line, outside the grid
//   char C VALUE                 character C stands for elevation VALUE
//   grid                         the rows follow, one per line ...
//   00001111#                    ... one character per cell, column 0 first
//   end                          ... until this line
//   warp X Y to MAP TX TY [kind K]
//
// Every row has the same length. Without `char` lines the characters are
// '0'-'9' (0 to 9), 'a'-'z' (10 to 35), 'A'-'Z' (36 to 61) and '#' (255).
// "grid hex" starts rows of two hexadecimal digits a cell ("00ff1a"), the
// form for a map with more distinct elevations than there are characters.
#include "map/textmap.h"

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>

#include "common/cli.h"
#include "platform/bytes.h"

namespace {

std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s)
        w.push_back(s);
    return w;
}

// Drops the '\r' that a CRLF file leaves after getline, and trailing blanks, which would otherwise
// count as cells. Leading blanks stay.
std::string trimRight(std::string s)
{
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// textMap_parse asks this only outside the grid; inside it, a row that begins with ';' is read as
// cells.
bool isBlankOrComment(const std::string& line)
{
    std::size_t at = line.find_first_not_of(" \t\r");
    return at == std::string::npos || line[at] == ';';
}

// Always returns false, so a parser can set the message and leave in one return statement.
bool failAt(std::string& err, int n, const std::string& what)
{
    err = "line " + std::to_string(n) + ": " + what;
    return false;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The grid as rows of two hexadecimal digits a cell.
void formatHexGrid(std::ostringstream& out, const mapData& m)
{
    // Writes the high digit first, as the parser reads it: 26 becomes "1a". The closing "end" is
    // left to textMap_format.
    static const char digits[] = "0123456789abcdef";
    out << "grid hex\n";
    for (std::size_t j = 0; j < m.height; ++j) {
        for (std::size_t i = 0; i < m.width; ++i) {
            u8 v = m.grid[j * m.width + i];
            out << digits[v >> 4] << digits[v & 15];
        }
        out << "\n";
    }
}

// For errors that belong to no single line of the source, unlike failAt.
bool fail(std::string& err, const std::string& what)
{
    err = what;
    return false;
}

// "warp X Y to MAP TX TY [kind K]"
bool parseWarp(const std::vector<std::string>& w, warp& out, std::string& what)
{
    // The word count is tested first, so w[3] exists when it is compared, and w[7] is looked at
    // only in the nine-word form.
    if ((w.size() != 7 && w.size() != 9) || w[3] != "to" || (w.size() == 9 && w[7] != "kind")) {
        what = "a warp line reads: warp X Y to MAP TX TY [kind K]";
        return false;
    }
    // `kind` keeps this 1 when the line has no "kind K" part; formatWarps relies on that when it
    // leaves the part out.
    i64 tx, ty, kind = 1;
    u32 target;
    f32 fx, fy;
    // The range makes the u16 casts below lossless. Whether the tile lies inside the grid is not
    // known here, since warp lines may come before the grid; map_validate checks it.
    if (!tool_parseInt(w[1].c_str(), 0, 65535, tx) || !tool_parseInt(w[2].c_str(), 0, 65535, ty)) {
        what = "warp tile coordinates must be whole numbers from 0 to 65535";
        return false;
    }
    if (!tool_parseU32(w[4].c_str(), target)) {
        what = "warp target map must be a whole number from 0 to 4294967295";
        return false;
    }
    if (!tool_parseFloat(w[5].c_str(), fx) || !tool_parseFloat(w[6].c_str(), fy)) {
        what = "warp target position must be two finite numbers";
        return false;
    }
    if (w.size() == 9 && !tool_parseInt(w[8].c_str(), INT32_MIN, INT32_MAX, kind)) {
        what = "warp kind must be a 32-bit whole number";
        return false;
    }
    // `out` is assigned only after every field has parsed, so a failed line leaves it untouched.
    out = warp{i32(kind), u16(tx), u16(ty), target, fx, fy};
    return true;
}

void formatWarps(std::ostringstream& out, const mapData& m)
{
    for (const warp& w : m.warps) {
        out << "warp " << w.tileX << " " << w.tileY << " to " << w.targetMap << " "
            << tool_formatFloat(w.targetX) << " " << tool_formatFloat(w.targetY);
        if (w.kind != 1)
            out << " kind " << w.kind;
        out << "\n";
    }
}

}  // namespace

// Both directions use this mapping: textMap_parse fills its table from it and textMap_format
// inverts it. For example 'c' is 10 + 2 = 12 and 'C' is 36 + 2 = 38.
int textMap_defaultValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return 10 + (c - 'a');
    if (c >= 'A' && c <= 'Z')
        return 36 + (c - 'A');
    if (c == '#')
        return 255;
    return -1;
}

// Reads line by line in two modes: inside the grid each line is a row of cells, outside it the
// first word selects the kind of line. Cells are converted as they are read. Width and height are
// stored only at the very end, so after a failure `out` may hold some cells and warps but its size
// is still 0 x 0.
bool textMap_parse(const std::string& text, mapData& out, std::string& err)
{
    // Elevation of each character, indexed by its unsigned byte value; -1 marks one with no
    // meaning. Char lines overwrite entries.
    std::array<int, 256> value;
    for (int c = 0; c < 256; ++c)
        value[c] = textMap_defaultValue(char(c));
    out = mapData{};
    bool seenGrid = false, inGrid = false, hexGrid = false;
    std::size_t width = 0, rows = 0;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        // Must come before the blank and comment test, because ';' can be a cell character and a
        // blank row is an error here.
        if (inGrid) {
            std::string row = trimRight(line);
            if (row == "end") {
                inGrid = false;
                continue;
            }
            if (row.empty())
                return failAt(err, n, "empty grid row (the grid ends with a line \"end\")");
            // Checked before halving, which would silently drop the last digit: "00f" would count
            // as one cell.
            if (hexGrid && row.size() % 2)
                return failAt(err, n, "a hex row has two digits a cell");
            std::size_t cells = hexGrid ? row.size() / 2 : row.size();
            // The first row fixes the width that all later rows must match.
            if (rows == 0)
                width = cells;
            if (cells != width)
                return failAt(err, n, "row has " + std::to_string(cells) +
                                              " cells, the first row has " + std::to_string(width));
            if (width > 65535)
                return failAt(err, n, "a row may have at most 65535 cells");
            // Counts the row and checks it in one step. Like the width limit above, this keeps the
            // size within the u16 fields of mapData.
            if (++rows > 65535)
                return failAt(err, n, "a grid may have at most 65535 rows");
            if (hexGrid) {
                for (std::size_t i = 0; i < row.size(); i += 2) {
                    int hi = hexDigit(row[i]), lo = hexDigit(row[i + 1]);
                    if (hi < 0 || lo < 0)
                        return failAt(err, n, "'" + row.substr(i, 2) + "' is not two hexadecimal digits");
                    out.grid.push_back(u8(hi * 16 + lo));
                }
                continue;
            }
            for (char c : row) {
                // The cast matters where char is signed: a byte above 127 would otherwise be a
                // negative index.
                int v = value[u8(c)];
                if (v < 0)
                    return failAt(err, n, std::string("unknown elevation character '") + c + "'");
                out.grid.push_back(u8(v));
            }
            continue;
        }
        if (isBlankOrComment(line))
            continue;
        std::vector<std::string> w = words(line);
        if (w[0] == "char") {
            i64 v;
            // Rows are translated as soon as they are read, so a later char line could not affect
            // cells already stored.
            if (seenGrid)
                return failAt(err, n, "char lines must come before the grid");
            if (w.size() != 3 || w[1].size() != 1 || !tool_parseInt(w[2].c_str(), 0, 255, v))
                return failAt(err, n, "a char line reads: char C VALUE (VALUE 0 to 255)");
            // Replaces the default meaning, if there was one: after "char a 200" an 'a' is 200, no
            // longer 10. The last line for a character wins, and several characters may share an
            // elevation.
            value[u8(w[1][0])] = int(v);
        } else if (w[0] == "grid") {
            if (seenGrid)
                return failAt(err, n, "a map has only one grid");
            hexGrid = w.size() == 2 && w[1] == "hex";
            if (w.size() != 1 && !hexGrid)
                return failAt(err, n, "the rows start on the line after \"grid\" (or \"grid hex\")");
            seenGrid = inGrid = true;
        } else if (w[0] == "warp") {
            warp wp;
            std::string what;
            if (!parseWarp(w, wp, what))
                return failAt(err, n, what);
            // map_encode stores the number of warps in 16 bits, so 65535 is the most it can hold.
            if (out.warps.size() == 65535)
                return failAt(err, n, "a map may have at most 65535 warps");
            out.warps.push_back(wp);
        } else {
            return failAt(err, n, "unknown line \"" + w[0] + "\" (expected char, grid, warp or ;)");
        }
    }
    if (inGrid)
        return failAt(err, n, "the grid has no closing line \"end\"");
    // Also catches a grid that was opened and closed without a row, so a parsed map has at least
    // one cell.
    if (!seenGrid || rows == 0)
        return fail(err, "the source has no grid");
    out.width = u16(width);
    out.height = u16(rows);
    return true;
}

// Applies the same warp syntax and limit as textMap_parse. After a failure `out` keeps the warps
// of the lines before the bad one.
bool textMap_parseWarps(const std::string& text, std::vector<warp>& out, std::string& err)
{
    out.clear();
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (isBlankOrComment(line))
            continue;
        std::vector<std::string> w = words(line);
        warp wp;
        std::string what;
        if (w[0] != "warp")
            return failAt(err, n, "only warp lines and ; comments belong here");
        if (!parseWarp(w, wp, what))
            return failAt(err, n, what);
        if (out.size() == 65535)
            return failAt(err, n, "a map may have at most 65535 warps");
        out.push_back(wp);
    }
    return true;
}

// Gives each elevation in use a character: its default, then a spare, then a letter whose own
// elevation the map does not use. If even one elevation is left without, the whole grid is written
// in hex instead.
std::string textMap_format(const mapData& m)
{
    // Elevations without a default character get one of the characters that
    // the defaults leave free.
    static const char spare[] = "!$%&*+,-./:<=>?@[]^_`{|}~\"'()\\";
    // Character of each elevation, the inverse of the parser's table; 0 means none is assigned.
    std::array<char, 256> ch{};
    for (int c = 0; c < 256; ++c) {
        int v = textMap_defaultValue(char(c));
        if (v >= 0)
            ch[v] = char(c);
    }
    std::ostringstream out;
    out << "; " << m.width << " x " << m.height << "\n";
    // The char lines are collected apart from `out`, because only after the loop is it known
    // whether they are needed or the hex form replaces them.
    std::ostringstream chars;
    bool allHaveOne = true;
    std::size_t nextSpare = 0;
    bool used[256] = {};
    for (u8 v : m.grid)
        used[v] = true;
    for (int v = 0; v < 256; ++v) {
        if (!used[v] || ch[v])
            continue;
        // The - 1 leaves out the string's terminating zero, which must not become a cell
        // character.
        if (nextSpare >= sizeof spare - 1) {
            // More distinct unusual heights than spare characters: redefine
            // letters from the top of the alphabet, which this map uses least.
            for (char c = 'Z'; c >= 'A'; --c) {
                int dv = textMap_defaultValue(c);
                // A letter can be taken only if no cell needs its default elevation and it has not
                // been given away already. Clearing ch[dv] records the loan. With 61 unused, 'Z'
                // may stand for 200 through "char Z 200". The loop has already passed dv, at most
                // 61, since only elevations from 62 up lack a default.
                if (!used[dv] && ch[dv] == c) {
                    ch[dv] = 0;
                    ch[v] = c;
                    break;
                }
            }
        } else {
            ch[v] = spare[nextSpare++];
        }
        if (ch[v])
            chars << "char " << ch[v] << " " << v << "\n";
        else
            allHaveOne = false;
    }
    // Hex rows bypass the character table, so the collected char lines are dropped.
    if (!allHaveOne) {
        formatHexGrid(out, m);
        out << "end\n";
        formatWarps(out, m);
        return out.str();
    }
    out << chars.str() << "grid\n";
    for (std::size_t j = 0; j < m.height; ++j) {
        for (std::size_t i = 0; i < m.width; ++i)
            out << ch[m.grid[j * m.width + i]];
        out << "\n";
    }
    out << "end\n";
    formatWarps(out, m);
    return out.str();
}

// Layout, little-endian: width, height, the cells, the number of warps, then one record per warp.
// For a 3 x 2 map the cells start at byte 4, the count at 10 and the records at 12. The grid must
// hold exactly width * height bytes, since its length is not stored separately.
std::vector<u8> map_encode(const mapData& m)
{
    std::vector<u8> out(4 + m.grid.size() + 2 + WARP_RECORD_SIZE * m.warps.size());
    le16_write(&out[0], m.width);
    le16_write(&out[2], m.height);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!m.grid.empty())
        std::memcpy(&out[4], m.grid.data(), m.grid.size());
    u8* p = &out[4 + m.grid.size()];
    le16_write(p, u16(m.warps.size()));
    p += 2;
    for (const warp& w : m.warps) {
        // The cast keeps the bit pattern of a negative kind: -1 is stored as ff ff ff ff.
        le32_write(p, u32(w.kind));
        le16_write(p + 4, w.tileX);
        le16_write(p + 6, w.tileY);
        le32_write(p + 8, w.targetMap);
        lef32_write(p + 12, w.targetX);
        lef32_write(p + 16, w.targetY);
        p += WARP_RECORD_SIZE;
    }
    return out;
}

// Stops at the first bad warp and names it by its index, counted from 0 in file order, and its
// tile.
bool map_validate(const mapData& m, u32 mapTotal, std::string& err)
{
    for (std::size_t i = 0; i < m.warps.size(); ++i) {
        const warp& w = m.warps[i];
        std::string id = "warp #" + std::to_string(i) + " (tile " + std::to_string(w.tileX) + ", " +
                         std::to_string(w.tileY) + ")";
        // Tiles count from 0, so in a map 10 cells wide column 9 passes and column 10 is refused.
        if (w.tileX >= m.width || w.tileY >= m.height)
            return fail(err, id + " lies outside the " + std::to_string(m.width) + " x " +
                         std::to_string(m.height) + " grid");
        if (mapTotal && w.targetMap >= mapTotal)
            return fail(err, id + " targets map " + std::to_string(w.targetMap) + ", beyond the " +
                         std::to_string(mapTotal) + " maps of --maps");
    }
    return true;
}
