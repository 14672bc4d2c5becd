// The server as a Windows service. "service install" registers this program
// with the service control manager (automatic start, its own process, the
// options after "service run"). Run by the manager, the process reports
// start-pending and starts the server as a child process ("service child"):
// a service has no console and the C runtime's standard streams would be
// unusable, so the child gets an empty pipe for standard input and pipes for
// standard output and standard error, which a thread each copies here into a log
// file rotated by size. The child sets an event once its port is bound
// (running), a stop or shut-down control sets another that asks it to stop
// as Ctrl+C does (stop-pending), and when it has ended, its output copied,
// the service is reported stopped with its exit status.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/access.h"
#include "platform/error_win32.h"
#include "platform/logfile.h"
#include "platform/private_win32.h"
#include "platform/service.h"
#include "platform/system.h"

const bool sys_serviceAvailable = true;
const char* const sys_serviceName = "tarnwick";

namespace {

const wchar_t* const NAME = L"tarnwick";
const wchar_t* const DISPLAY_NAME = L"Tarnwick game server";
constexpr u64 LOG_LIMIT = u64(16) << 20;  // bytes in one log file
constexpr int LOG_KEEP = 4;               // older files: NAME.1 to NAME.4
constexpr DWORD STOP_HINT_MS = 30000;     // a save and the end of the child

// The service process.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
DWORD checkPoint = 0;
const char* logNames[2] = {nullptr, nullptr};
HANDLE stopEvent = nullptr;
int serviceStatus = -1;
std::string serviceError;

// The child: its event to set once ready.
HANDLE readyEvent = nullptr;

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

bool ownPath(std::wstring& out, std::string& err)
{
    wchar_t exe[MAX_PATH * 4];
    const DWORD len = GetModuleFileNameW(nullptr, exe, DWORD(sizeof exe / sizeof exe[0]));
    if (len == 0 || len >= sizeof exe / sizeof exe[0]) {
        err = "cannot find this program's own path: " + win32_errorText(GetLastError());
        return false;
    }
    out.assign(exe, len);
    return true;
}

// From the service's thread and from the control handler's.
void report(DWORD state, DWORD waitHint = 0)
{
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (state == SERVICE_STOPPED && serviceStatus != 0) {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = DWORD(serviceStatus);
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
        report(SERVICE_STOP_PENDING, STOP_HINT_MS);
        SetEvent(stopEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// A pipe whose write end the child inherits and whose read end a thread
// named `name` copies into the log `path` until the child and every copy of
// the write end are gone.
//
// This file's threads (the two copiers, the child's stop waiter) are plain
// std::threads, not workers: the worker facility lives in core, above the
// platform layer, and each of them blocks in one system call (ReadFile on
// the pipe, WaitForSingleObject on the stop event) that no job queue could
// interrupt. The service control dispatcher's thread is the system's own.
bool logPipe(const char* path, const char* name, HANDLE& childEnd, std::thread& copier)
{
    auto* log = new sys_logFile;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    if (sys_logOpen(*log, path, LOG_LIMIT, LOG_KEEP) != 0 || !CreatePipe(&readEnd, &childEnd, &inherit, 1 << 16)) {
        sys_logClose(*log);
        delete log;
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    copier = std::thread([readEnd, log, name] {
        sys_threadName(name);
        char buf[8192];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
            sys_logWrite(*log, buf, n);
        sys_logClose(*log);
        delete log;
        CloseHandle(readEnd);
    });
    return true;
}

// The child's command line: this program, "service child", the two events,
// and what followed "service run" here.
std::wstring childCommand(HANDLE ready, HANDLE stop)
{
    std::wstring exe;
    std::string err;
    ownPath(exe, err);
    std::wstring cmd = quoted(exe) + L" service child " + std::to_wstring(std::uintptr_t(ready)) + L" " +
                       std::to_wstring(std::uintptr_t(stop));
    int argc = 0;
    if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 3; i < argc; ++i)
            cmd += L" " + quoted(argv[i]);
        LocalFree(argv);
    }
    return cmd;
}

int runChild()
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE ready = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    stopEvent = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    // Standard input: a pipe with no writer, which reads as its end at once.
    HANDLE in = nullptr, inWriter = nullptr;
    HANDLE out = nullptr, errOut = nullptr;
    std::thread outCopier, errCopier;
    if (!ready || !stopEvent || !CreatePipe(&in, &inWriter, &inherit, 0) ||
        !logPipe(logNames[0], "log-stdout", out, outCopier) ||
        !logPipe(logNames[1], "log-stderr", errOut, errCopier))
        return 1;
    CloseHandle(inWriter);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = errOut;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = childCommand(ready, stopEvent);
    const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &si, &pi);
    const DWORD startError = GetLastError();
    // Only the child holds the write ends now: the copiers end with it.
    CloseHandle(out);
    CloseHandle(errOut);
    CloseHandle(in);
    DWORD code = 1;
    if (started) {
        CloseHandle(pi.hThread);
        HANDLE both[2] = {ready, pi.hProcess};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0)
            report(SERVICE_RUNNING);
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
    } else {
        // The reason goes to the error log, as the child's would.
        std::string line = "tarnwick-server: cannot start the server process: " + win32_errorText(startError) + "\n";
        sys_logFile log;
        if (sys_logOpen(log, logNames[1], LOG_LIMIT, LOG_KEEP) == 0) {
            sys_logWrite(log, line.data(), line.size());
            sys_logClose(log);
        }
    }
    outCopier.join();
    errCopier.join();
    return int(code);
}

void WINAPI serviceMain(DWORD, LPWSTR*)
{
    statusHandle = RegisterServiceCtrlHandlerExW(NAME, onControl, nullptr);
    if (!statusHandle)
        return;
    report(SERVICE_START_PENDING, 30000);
    serviceStatus = runChild();
    report(SERVICE_STOPPED);
}

}  // namespace

bool win32_serviceReady() { return readyEvent && SetEvent(readyEvent); }

bool sys_serviceInstall(const std::vector<std::string>& args, std::string& err)
{
    std::wstring exe;
    if (!ownPath(exe, err))
        return false;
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

namespace {
std::string narrowPath(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? std::size_t(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}
}  // namespace

bool sys_serviceCheckAccess(const std::string& dir, std::string& err)
{
    std::wstring exe;
    if (!ownPath(exe, err))
        return false;
    const std::string program = narrowPath(exe);
    const std::size_t slash = program.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    for (const std::string& path : {program, folder, dir}) {
        std::string who, why;
        if (!sys_accessOthersMayChange(path, who, why)) {
            err = "not installed: " + path + ": " + why;
            return false;
        }
        if (who.empty())
            continue;
        const std::string fix = path == program ? folder : path;
        err = "not installed: " + path + " may be changed by " + who +
              ", not an administrator; the service runs as LocalSystem, so whoever may change the program, its "
              "folder or the world's folder may run code as the system. Put the server in a folder only "
              "administrators may change (C:\\Program Files\\Tarnwick), or take the others' rights away first:\n"
              "    icacls \"" + fix + "\" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F "
              "*S-1-5-32-545:(OI)(CI)RX";
        return false;
    }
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

int sys_serviceRun(const char* outLog, const char* errLog, std::string& err)
{
    logNames[0] = outLog;
    logNames[1] = errLog;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(NAME), serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table))
        return serviceStatus;  // the service has stopped
    const DWORD e = GetLastError();
    err = e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
              ? std::string("service run is for the service control manager: start the service with "
                            "net start tarnwick, or run tarnwick-server without it")
              : "cannot connect to the service control manager: " + win32_errorText(e);
    return -1;
}

bool sys_serviceChild(const char* ready, const char* stop, std::string& err)
{
    HANDLE events[2] = {HANDLE(std::uintptr_t(std::strtoull(ready, nullptr, 10))),
                        HANDLE(std::uintptr_t(std::strtoull(stop, nullptr, 10)))};
    for (HANDLE h : events) {
        DWORD flags;
        if (!h || !GetHandleInformation(h, &flags)) {
            err = "service child is started by the service itself, not by hand";
            return false;
        }
    }
    readyEvent = events[0];
    HANDLE stopRequested = events[1];
    std::thread([stopRequested] {
        sys_threadName("service-stop");
        if (WaitForSingleObject(stopRequested, INFINITE) == WAIT_OBJECT_0)
            win32_stopRequest();
    }).detach();
    return true;
}
