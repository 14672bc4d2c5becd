// Randomness from getrandom, line-buffered output, scheduling hints.
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/system.h"

bool sys_random(void* out, std::size_t len)
{
    u8* p = static_cast<u8*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        len -= std::size_t(n);
    }
    return true;
}

void sys_outputInit() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

// The kernel's scheduling attributes (sched_setattr), for a thread of the
// default policy: its nice value kept, a slice of `sched_runtime` ns. A
// waking thread with a shorter slice than the one running may preempt it
// at once instead of waiting out that thread's slice (some milliseconds).
namespace {
struct schedAttr {
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime, sched_deadline, sched_period;
};
constexpr std::uint64_t PROMPT_SLICE_NS = 100000;  // the shortest the kernel takes
}  // namespace

bool sys_threadPreferPromptWakeup()
{
#ifdef SYS_sched_setattr
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    if (nice == -1 && errno != 0)
        return false;
    schedAttr a{};
    a.size = sizeof a;
    a.sched_policy = SCHED_OTHER;
    a.sched_nice = nice;
    a.sched_runtime = PROMPT_SLICE_NS;
    return syscall(SYS_sched_setattr, 0, &a, 0) == 0;
#else
    return false;
#endif
}

void sys_threadName(const char* name)
{
    char kept[16] = {};
    for (std::size_t i = 0; i < sizeof kept - 1 && name[i]; ++i)
        kept[i] = name[i];
    pthread_setname_np(pthread_self(), kept);
}

void sys_exitNow(int status) { std::_Exit(status); }
