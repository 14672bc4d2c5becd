// POSIX: the mode bits and the owner.
#include "platform/access.h"
#include "platform/platform_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Takes owner, group and mode from one stat call and names the first match, testing owner, then
// group, then others. A root-owned file of mode 0775 with gid 100 yields "its group (gid 100)".
bool sys_accessOthersMayChange(const std::string& path, std::string& who, std::string& err)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = std::strerror(errno);
        return false;
    }
    // Emptied after stat succeeds, so "" left at the end means none of the three tests matched.
    who.clear();
    if (st.st_uid != 0 && st.st_uid != geteuid())
        who = "its owner (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & S_IWGRP) && st.st_gid != 0)
        who = "its group (gid " + std::to_string(st.st_gid) + ")";
    else if (st.st_mode & S_IWOTH)
        who = "every user";
    return true;
}

bool sys_accessOthersInSddlForTest(const char*, std::string&, std::string& err)
{
    err = "security descriptors are Windows'";
    return false;
}
