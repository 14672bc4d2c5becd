// The server as a Windows service. "service install" registers this program
// with the service control manager (automatic start, its own process, the
// options after "service run"); run by the manager, the process reports
// start-pending, then running once notify_send("READY=1") says the port is
// bound, stop-pending on a stop or shut-down control (which asks the server
// to stop as Ctrl+C does) and stopped, with the exit status, when it ends.
// A service has no console: standard input is NUL, and standard output and
// standard error are pipes that a thread each copies into a log file.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/error_win32.h"
#include "platform/logfile.h"
#include "platform/private_win32.h"
#include "platform/service.h"

const bool sys_serviceAvailable = true;
const char* const sys_serviceName = "tarnwick";

namespace {

const wchar_t* const NAME = L"tarnwick";
const wchar_t* const DISPLAY_NAME = L"Tarnwick game server";
constexpr u64 LOG_LIMIT = u64(16) << 20;  // bytes in one log file
constexpr int LOG_KEEP = 4;               // older files: NAME.1 to NAME.4

SERVICE_STATUS_HANDLE statusHandle = nullptr;
std::mutex statusLock;
DWORD checkPoint = 0;
int (*serviceBody)() = nullptr;
const char* logNames[2] = {nullptr, nullptr};
std::atomic<bool> ended{false};
std::atomic<int> exitStatus{0};

// The copiers of standard output and standard error into their logs.
std::mutex pumpLock;
std::condition_variable pumpDone;
int pumpsRunning = 0;

std::wstring widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? std::size_t(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

// One argument as CommandLineToArgvW and the C runtime split it back.
std::wstring quoted(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

void report(DWORD state, DWORD waitHint = 0)
{
    std::lock_guard<std::mutex> guard(statusLock);
    if (!statusHandle)
        return;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    const int status = exitStatus.load();
    if (state == SERVICE_STOPPED && status != 0) {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = DWORD(status);
    }
    s.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++checkPoint;
    s.dwWaitHint = waitHint;
    SetServiceStatus(statusHandle, &s);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, 30000);
        win32_stopRequest();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Points `stream` and the standard handle `which` at a new pipe whose other
// end a thread copies into the log `path`.
bool redirect(std::FILE* stream, DWORD which, const char* path)
{
    auto* log = new sys_logFile;
    HANDLE readEnd, writeEnd;
    if (sys_logOpen(*log, path, LOG_LIMIT, LOG_KEEP) != 0 || !CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)) {
        sys_logClose(*log);
        delete log;
        return false;
    }
    // A process without a console starts with no valid standard streams:
    // NUL gives the stream a descriptor, which then becomes the pipe.
    const int writeFd = _open_osfhandle(intptr_t(writeEnd), _O_WRONLY | _O_TEXT);
    if (writeFd < 0 || !std::freopen("NUL", "w", stream) || _dup2(writeFd, _fileno(stream)) != 0) {
        CloseHandle(readEnd);
        sys_logClose(*log);
        delete log;
        return false;
    }
    _close(writeFd);
    SetStdHandle(which, HANDLE(_get_osfhandle(_fileno(stream))));
    {
        std::lock_guard<std::mutex> guard(pumpLock);
        ++pumpsRunning;
    }
    std::thread([readEnd, log] {
        char buf[8192];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
            sys_logWrite(*log, buf, n);
        sys_logClose(*log);
        CloseHandle(readEnd);
        std::lock_guard<std::mutex> guard(pumpLock);
        --pumpsRunning;
        pumpDone.notify_all();
    }).detach();
    return true;
}

void startLogs()
{
    if (std::freopen("NUL", "r", stdin))
        SetStdHandle(STD_INPUT_HANDLE, HANDLE(_get_osfhandle(_fileno(stdin))));
    redirect(stdout, STD_OUTPUT_HANDLE, logNames[0]);
    redirect(stderr, STD_ERROR_HANDLE, logNames[1]);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void endAtExit() { win32_serviceEnd(exitStatus.load()); }

void WINAPI serviceMain(DWORD, LPWSTR*)
{
    statusHandle = RegisterServiceCtrlHandlerExW(NAME, onControl, nullptr);
    if (!statusHandle)
        return;
    report(SERVICE_START_PENDING, 30000);
    startLogs();
    std::atexit(endAtExit);  // first in, so it runs after every other handler
    const int status = serviceBody();
    exitStatus.store(status);
    std::exit(status);
}

}  // namespace

bool win32_serviceReady()
{
    report(SERVICE_RUNNING);
    return statusHandle != nullptr;
}

bool win32_serviceStopping()
{
    report(SERVICE_STOP_PENDING, 30000);
    return statusHandle != nullptr;
}

void win32_serviceEnd(int status)
{
    if (!statusHandle || ended.exchange(true))
        return;
    exitStatus.store(status);
    // What is written goes through the pipes into the logs before the
    // manager learns that the service has stopped.
    std::fflush(stdout);
    std::fflush(stderr);
    _close(_fileno(stdout));
    _close(_fileno(stderr));
    {
        std::unique_lock<std::mutex> lock(pumpLock);
        pumpDone.wait_for(lock, std::chrono::seconds(2), [] { return pumpsRunning == 0; });
    }
    report(SERVICE_STOPPED);
}

bool sys_serviceInstall(const std::vector<std::string>& args, std::string& err)
{
    wchar_t exe[MAX_PATH * 4];
    DWORD len = GetModuleFileNameW(nullptr, exe, DWORD(sizeof exe / sizeof exe[0]));
    if (len == 0 || len >= sizeof exe / sizeof exe[0]) {
        err = "cannot find this program's own path: " + win32_errorText(GetLastError());
        return false;
    }
    std::wstring command = quoted(exe) + L" service run";
    for (const std::string& a : args)
        command += L" " + quoted(widen(a));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    if (!manager) {
        err = "cannot open the service control manager (run this as an administrator): " +
              win32_errorText(GetLastError());
        return false;
    }
    SC_HANDLE service = CreateServiceW(manager, NAME, DISPLAY_NAME, SERVICE_CHANGE_CONFIG,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!service) {
        const DWORD e = GetLastError();
        CloseServiceHandle(manager);
        err = e == ERROR_SERVICE_EXISTS
                  ? std::string("the service tarnwick is installed already (tarnwick-server service remove first)")
                  : "cannot register the service: " + win32_errorText(e);
        return false;
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(
        L"Serves the players of a small online action game over UDP; stopping it saves the accounts.")};
    ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return true;
}

bool sys_serviceRemove(std::string& err)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        err = "cannot open the service control manager (run this as an administrator): " +
              win32_errorText(GetLastError());
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, NAME, DELETE);
    bool ok = service && DeleteService(service);
    if (!ok) {
        const DWORD e = GetLastError();
        err = e == ERROR_SERVICE_DOES_NOT_EXIST ? std::string("the service tarnwick is not installed")
              : e == ERROR_SERVICE_MARKED_FOR_DELETE
                  ? std::string("the service tarnwick is removed already; it goes once it has stopped")
                  : "cannot remove the service: " + win32_errorText(e);
    }
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return ok;
}

bool sys_serviceRun(int (*body)(), const char* outLog, const char* errLog, std::string& err)
{
    serviceBody = body;
    logNames[0] = outLog;
    logNames[1] = errLog;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(NAME), serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table))
        return true;  // every service of the process has stopped
    const DWORD e = GetLastError();
    err = e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
              ? std::string("service run is for the service control manager: start the service with "
                            "net start tarnwick, or run tarnwick-server without it")
              : "cannot connect to the service control manager: " + win32_errorText(e);
    return false;
}
