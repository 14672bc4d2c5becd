// server.db contents into the user load, then a save and a reload: the second
// save must give the same bytes as the first, every record must be found
// again by uid and by name, and a file of whole, well-marked records must come
// back as it was, but for the online bit, which a load clears.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "store/database.h"
#include "store/store_testing.h"
#include "accounts/user.h"
#include "core/config.h"
#include "fuzz_common.h"
#include "platform/system.h"

namespace {

std::string dir;

void check(bool ok, const char* what) { fuzz_check(ok, what); }

void writeBytes(const std::string& path, const u8* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "cannot write the input file");
    check(size == 0 || std::fwrite(data, 1, size, f) == size, "short write of the input file");
    std::fclose(f);
}

std::vector<u8> readBytes(const std::string& path)
{
    std::vector<u8> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    check(f != nullptr, "saved file missing");
    u8 buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

void checkRegistry(u32 expected)
{
    u32 count = 0;
    for (user* u = user_root; u; u = u->next, ++count) {
        check(u->uid == count, "uids in file order");
        check(user_find(u->uid) == u, "uid lookup");
        check(!(u->flags & USER_ONLINE) && !u->frequency, "loaded users are offline");
        user* first = user_findByName(u->name);
        check(first && first->uid <= u->uid && fuzz_sameName(first->name, u->name),
              "name lookup");
    }
    check(count == user_total && count == expected, "one user per record");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    // On tmpfs the fsync of every save costs nothing.
    std::string tmpl = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                       "/tarnwick-fuzz-userdb-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir = tmpl;
    std::atexit([] {
        for (const char* f : {"/in.db", "/a.db", "/b.db"})
            unlink((dir + f).c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size)
{
    const std::string in = dir + "/in.db", a = dir + "/a.db", b = dir + "/b.db";
    writeBytes(in, data, size);

    store_resetForTest();
    user_loadFrom(in.c_str());
    const u32 records = u32((size + USER_RECORD_SIZE - 1) / USER_RECORD_SIZE);
    checkRegistry(records);
    check(user_saveTo(a.c_str()), "first save");

    store_resetForTest();
    user_loadFrom(a.c_str());
    checkRegistry(records);
    check(user_saveTo(b.c_str()), "second save");
    store_resetForTest();

    const std::vector<u8> first = readBytes(a), second = readBytes(b);
    check(first.size() == std::size_t(records) * USER_RECORD_SIZE, "saved size");
    check(first == second, "save, load and save again changed the bytes");

    bool wellFormed = size % USER_RECORD_SIZE == 0;
    for (std::size_t r = 0; wellFormed && r < size; r += USER_RECORD_SIZE)
        wellFormed = data[r] == USER_RECORD_MARKER;
    if (wellFormed)
        for (std::size_t i = 0; i < size; ++i) {
            u8 want = i % USER_RECORD_SIZE == 1 ? u8(data[i] & ~USER_ONLINE) : data[i];
            check(first[i] == want, "a well-formed file did not come back as it was");
        }
    return 0;
}
