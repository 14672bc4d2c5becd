// Randomness from BCryptGenRandom; buffered output flushed by its writers, in
// a console that understands ANSI sequences.
#include <windows.h>
#include <bcrypt.h>

#include "platform/error_win32.h"
#include "platform/system.h"

bool sys_random(void* out, std::size_t len)
{
    u8* p = static_cast<u8*>(out);
    while (len > 0) {
        ULONG n = len > 0x10000000 ? 0x10000000 : ULONG(len);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        p += n;
        len -= n;
    }
    return true;
}

// Every writer of standard output flushes after its line or its command's
// output, so full buffering costs nothing in order and saves a system call
// per piece of a line.
//
// A console window interprets the ANSI sequences of "cls" once its virtual
// terminal processing is on (Windows 10 and later), so the clear keeps its
// place among the lines around it.
void sys_outputInit()
{
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(h, &mode))
        SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool sys_threadPreferPromptWakeup() { return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0; }

// The processors of the process's affinity mask, fewer when the job it runs
// in caps its CPU rate (the rate is in hundredths of a percent of the whole
// machine).
unsigned sys_usableCores()
{
    DWORD_PTR mine = 0, all = 0;
    unsigned cores = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &all))
        for (; mine; mine &= mine - 1)
            ++cores;
    if (cores == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        cores = unsigned(info.dwNumberOfProcessors);
    }
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) && (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP)) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        unsigned capped = unsigned((u64(rate.CpuRate) * info.dwNumberOfProcessors + 9999) / 10000);
        if (capped && capped < cores)
            cores = capped;
    }
    return cores ? cores : 1;
}

bool sys_threadYieldToOthers(int) { return false; }

void sys_threadLetOthersRun() { SwitchToThread(); }

// SetThreadDescription came with Windows 10 (1607); older systems lack it.
void sys_threadName(const char* name)
{
    using describeFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe =
        reinterpret_cast<describeFn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!describe)
        return;
    wchar_t wide[16] = {};
    for (std::size_t i = 0; i < 15 && name[i]; ++i)
        wide[i] = wchar_t(static_cast<unsigned char>(name[i]));
    describe(GetCurrentThread(), wide);
}

void sys_exitNow(int status)
{
    // TerminateProcess skips the C runtime's flush at the end of the process,
    // which would wait for a full standard output pipe without end.
    TerminateProcess(GetCurrentProcess(), UINT(status));
    ExitProcess(UINT(status));
}

std::string win32_systemText(DWORD err)
{
    char text[512];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    return std::string(text, n);
}

std::string win32_errorText(DWORD err)
{
    std::string text = win32_systemText(err);
    return text.empty() ? "error " + std::to_string(err) : text;
}

std::string win32_socketErrorText(int err)
{
    std::string text = win32_systemText(DWORD(err));
    if (!text.empty())
        return text;
    // A system without the message texts (wine has none): the errors a bind,
    // an open or a look-up meets, named as POSIX names them.
    switch (err) {
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEACCES: return "Permission denied";
    case WSAEAFNOSUPPORT: return "Address family not supported by protocol";
    case WSAEMFILE: return "Too many open files";
    case WSAENOBUFS: return "No buffer space available";
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAHOST_NOT_FOUND: return "Name or service not known";
    case WSATRY_AGAIN: return "Temporary failure in name resolution";
    case WSANO_DATA: return "No address associated with hostname";
    default: return "error " + std::to_string(err);
    }
}
