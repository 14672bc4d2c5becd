// Console hints: the words of a line checked against what each command needs.
#include "server/console_hint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/config.h"

namespace {

// One row for each command word. The word is matched exactly, case included, and the count is a
// minimum: extra words pass, apart from the check console_hint makes for setName.
struct commandUsage {
    const char* word;
    int words;  // words the command needs, its own included
    const char* usage;
};

// Every command word, in the order the console tries them.
constexpr commandUsage COMMANDS[] = {
    {"list", 2, "list <all/online/banned/map/*user*>"},
    {"ban", 2, "ban <user>"},
    {"unban", 2, "unban <user>"},
    {"freeze", 2, "freeze <user>"},
    {"unfreeze", 2, "unfreeze <user>"},
    {"setSeq", 3, "setSeq <user> <seq>"},
    {"setPass", 3, "setPass <user> <pass>"},
    {"setName", 3, "setName <user> <name>"},
    {"setMap", 3, "setMap <user> <map>"},
    {"setState", 3, "setState <user> <state>"},
    {"setExp", 3, "setExp <user> <exp>"},
    {"announce", 1, "announce <message>"},
    {"kick", 2, "kick <user>"},
    {"cls", 1, "cls"},
    {"save", 1, "save"},
    {"help", 1, "help"},
};

// The length test comes first, so the loop never reads past the end of `b`. The casts are needed
// because tolower is undefined for a negative char, which a byte above 127 can be.
bool sameIgnoringCase(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Splits as the console does, at spaces alone and within the first 255 characters, so a run of
// spaces gives no empty word. Unlike the console it keeps the words after the third, which the
// setName hint quotes.
std::vector<std::string> splitWords(const char* line)
{
    std::vector<std::string> words;
    std::string w;
    for (std::size_t i = 0; i < 255 && line[i]; ++i) {
        if (line[i] == ' ') {
            if (!w.empty())
                words.push_back(w);
            w.clear();
        } else {
            w += line[i];
        }
    }
    if (!w.empty())
        words.push_back(w);
    return words;
}

// The map number as the console reads it: leading white space, a sign, digits.
bool mapBeyondTotal(const std::string& value, long long& number)
{
    number = std::strtoll(value.c_str(), nullptr, 10);
    // Clamped to 32 bits and then made unsigned, as setMap itself does, so "-1" becomes map
    // 4294967295 and text without digits becomes map 0.
    u32 map = u32(i32(number < INT32_MIN ? INT32_MIN : number > INT32_MAX ? INT32_MAX : number));
    number = map;
    return map >= server_mapTotal;
}

// Edits (insert, delete, change, swap of two neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    // d[i][j] holds the edits between the first i characters of `a` and the first j of `b`; an
    // empty prefix costs the length of the other.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two crossed neighbours count as one edit: "abn" to "ban" costs 1 here, where two
            // changes would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The one command word within two edits of `word` (one for words of up to
// three letters), closer than every other; nullptr when there is none.
const char* nearestCommand(const std::string& word)
{
    const std::size_t most = word.size() <= 3 ? 1 : 2;
    const char* best = nullptr;
    // Starts one past the limit, so a word that far off can set `tie` but never `best`; a closer
    // word clears the tie again.
    std::size_t bestDistance = most + 1;
    bool tie = false;
    for (const commandUsage& c : COMMANDS) {
        std::size_t d = editDistance(word, c.word);
        if (d < bestDistance) {
            best = c.word;
            bestDistance = d;
            tie = false;
        } else if (d == bestDistance) {
            tie = true;
        }
    }
    // "setMxp" is one edit from both setMap and setExp, so neither is suggested.
    return best && !tie ? best : nullptr;
}

}  // namespace

std::string console_hint(const char* line)
{
    std::vector<std::string> words = splitWords(line);
    if (words.empty())
        return "";
    const commandUsage* command = nullptr;
    for (const commandUsage& c : COMMANDS)
        if (words[0] == c.word)
            command = &c;
    if (!command) {
        // Tried before the edit distance, which would miss "SETexp": its three wrong capitals
        // exceed the limit of two.
        for (const commandUsage& c : COMMANDS)
            if (sameIgnoringCase(words[0], c.word))
                return "hint: unknown command '" + words[0] + "' (command words are case-sensitive: " + c.word + ")";
        std::string hint = "hint: unknown command '" + words[0] + "'; 'help' lists the commands";
        if (const char* near = nearestCommand(words[0]))
            hint += std::string("; did you mean ") + near + "?";
        return hint;
    }
    // The checks below rely on this return: past it, setName and setMap have words[2].
    if (int(words.size()) < command->words)
        return std::string("hint: ") + command->word + " needs more words: " + command->usage;
    const std::string& what = words.size() > 1 ? words[1] : words[0];
    if (words[0] == "list" && what.find_first_of("*?[") != std::string::npos)
        return "hint: list takes one user name, not a pattern (in the help, *user* stands for a user's name "
               "or #uid); 'list all' shows every user";
    // Comes before the length check, so a long name followed by more words gets this hint alone.
    if (words[0] == "setName" && words.size() > 3)
        return "hint: setName takes one word as the name ('" + words[2].substr(0, 15) + "'); '" + words[3] +
               (words.size() > 4 ? " ..." : "") + "' was dropped (a name with spaces cannot be set here)";
    if (words[0] == "setName" && words[2].size() > 15)
        return "hint: a name holds 15 characters: '" + words[2].substr(0, 15) + "' is stored";
    long long map = 0;
    if (words[0] == "setMap" && mapBeyondTotal(words[2], map))
        return "hint: map " + std::to_string(map) + " is beyond the map total " + std::to_string(server_mapTotal) +
               " (maps 0 to " + std::to_string(server_mapTotal - 1) + "): the user is in no frequency now";
    return "";
}
