// Memory streams through open_memstream.
#include "platform/memfile.h"

#include <cstdlib>

bool sys_memOpen(sys_memFile& m)
{
    m.f = open_memstream(&m.text, &m.size);
    return m.f != nullptr;
}

std::string sys_memClose(sys_memFile& m)
{
    std::string out;
    if (m.f) {
        // Closing flushes the stream and brings text and size up to date, so both are read only
        // afterwards.
        std::fclose(m.f);
        out.assign(m.text, m.size);
        std::free(m.text);
    }
    m = {};
    return out;
}
