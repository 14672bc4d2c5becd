// Windows: the owner and the access list (DACL) of a file or a folder. An
// allowing entry that applies to the object itself (not inherit-only) and
// grants a right to change it (add a file or a folder, write, delete a child
// or itself, change its permissions or owner, generic write or all), for a
// principal other than LocalSystem, the Administrators, TrustedInstaller or
// the user running this, names who may change it; so does an owner outside
// those (an owner may always rewrite the list), and a missing list (which
// lets everyone in). CREATOR OWNER and OWNER RIGHTS stand for the owner.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/access.h"
#include "platform/platform_testing.h"
#include "platform/error_win32.h"

namespace {

constexpr DWORD CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::wstring widen(const std::string& s)
{
    int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? std::size_t(n) : 1, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w.data(), n);
    w.resize(w.size() - 1);
    return w;
}

std::string narrow(const wchar_t* w)
{
    int n = WideCharToMultiByte(CP_ACP, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? std::size_t(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_ACP, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

// "DOMAIN\name (S-1-...)", or the SID's string alone.
std::string nameOf(PSID sid)
{
    std::string text;
    LPWSTR str = nullptr;
    if (ConvertSidToStringSidW(sid, &str)) {
        text = narrow(str);
        LocalFree(str);
    }
    wchar_t name[256], domain[256];
    DWORD nameLen = 256, domainLen = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &nameLen, domain, &domainLen, &use))
        text = (domain[0] ? narrow(domain) + "\\" : std::string()) + narrow(name) + " (" + text + ")";
    return text;
}

struct sidBuffer {
    BYTE bytes[SECURITY_MAX_SID_SIZE];
    PSID sid() { return PSID(bytes); }
};

bool wellKnown(WELL_KNOWN_SID_TYPE type, sidBuffer& out)
{
    DWORD size = sizeof out.bytes;
    return CreateWellKnownSid(type, nullptr, out.sid(), &size) != 0;
}

// The principals that may change what a LocalSystem service runs: the
// system, the administrators, the installer and the user running this.
struct trusted {
    std::vector<sidBuffer> sids;
    trusted()
    {
        for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
            sidBuffer b;
            if (wellKnown(t, b))
                sids.push_back(b);
        }
        PSID installer = nullptr;
        if (ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1850769019-1524924966", &installer)) {
            sidBuffer b;
            if (CopySid(sizeof b.bytes, b.sid(), installer))
                sids.push_back(b);
            LocalFree(installer);
        }
        HANDLE token;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
            DWORD len;
            sidBuffer b;
            if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len) &&
                CopySid(sizeof b.bytes, b.sid(), reinterpret_cast<TOKEN_USER*>(buf)->User.Sid))
                sids.push_back(b);
            CloseHandle(token);
        }
    }
    bool has(PSID sid)
    {
        for (sidBuffer& b : sids)
            if (EqualSid(b.sid(), sid))
                return true;
        return false;
    }
};

// CREATOR OWNER and OWNER RIGHTS: the owner, whoever that is.
bool standsForOwner(PSID sid)
{
    for (WELL_KNOWN_SID_TYPE t : {WinCreatorOwnerSid, WinCreatorOwnerRightsSid}) {
        sidBuffer b;
        if (wellKnown(t, b) && EqualSid(b.sid(), sid))
            return true;
    }
    return false;
}

// Who of the owner and the access list may change the object.
std::string othersIn(PSID owner, PACL dacl, BOOL daclPresent)
{
    trusted ok;
    if (owner && !ok.has(owner))
        return nameOf(owner) + ", its owner";
    if (!daclPresent || !dacl)
        return "everyone (it has no access list)";
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw))
            continue;
        auto* header = static_cast<ACE_HEADER*>(raw);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        PSID sid = PSID(&ace->SidStart);
        if ((ace->Mask & CHANGE_RIGHTS) && !ok.has(sid) && !standsForOwner(sid))
            return nameOf(sid);
    }
    return std::string();
}

}  // namespace

bool sys_accessOthersMayChange(const std::string& path, std::string& who, std::string& err)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD e = GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                          &dacl, nullptr, &sd);
    if (e != ERROR_SUCCESS) {
        err = "cannot read its permissions: " + win32_errorText(e);
        return false;
    }
    who = othersIn(owner, dacl, TRUE);
    LocalFree(sd);
    return true;
}

bool sys_accessOthersInSddlForTest(const char* sddl, std::string& who, std::string& err)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        err = "not a security descriptor: " + win32_errorText(GetLastError());
        return false;
    }
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE, present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorOwner(sd, &owner, &ownerDefaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    who = othersIn(owner, dacl, present);
    LocalFree(sd);
    return true;
}
