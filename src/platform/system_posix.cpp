// Randomness from getrandom, line-buffered output, scheduling hints.
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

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

namespace {
// The processors the process may be scheduled on.
unsigned affinityCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return unsigned(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
    return unsigned(CPU_COUNT(&set));
}

// The tightest cpu.max of the process's control group and its parents
// (cgroup v2); 0 when none limits it.
unsigned cgroupCores()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(groups, line))
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
    if (path.empty() || path[0] != '/')
        return 0;
    unsigned least = 0;
    for (;;) {
        std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
        std::string limit;
        if (max && std::getline(max, limit))
            if (unsigned n = sys_coresOfCpuMax(limit.c_str()); n && (!least || n < least))
                least = n;
        if (path == "/")
            return least;
        path.erase(std::max<std::size_t>(path.rfind('/'), 1));
    }
}
}  // namespace

unsigned sys_usableCores()
{
    unsigned cores = std::max(1u, affinityCores());
    unsigned limit = cgroupCores();
    return limit ? std::min(cores, limit) : cores;
}

bool sys_threadYieldToOthers(int steps)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, id_t(getpid()));  // the main thread's: a thread inherits its maker's
    if (nice == -1 && errno != 0)
        return false;
    return setpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)), std::min(nice + steps, 19)) == 0;
}

void sys_threadLetOthersRun() { sched_yield(); }

void sys_threadName(const char* name)
{
    char kept[16] = {};
    for (std::size_t i = 0; i < sizeof kept - 1 && name[i]; ++i)
        kept[i] = name[i];
    pthread_setname_np(pthread_self(), kept);
}

void sys_exitNow(int status) { std::_Exit(status); }
