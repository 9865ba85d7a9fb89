// A download through the system's proxy settings to the real squid, which asks
// for a user name and password (basic authentication): with the credential this
// user's Credential Manager holds for the proxy the file comes through it;
// without one, or with a wrong one, the failure says in words that the proxy
// wants a password.
#include "body.h"
#include "host_server.h"
#include "http.h"
#include "internet_failure.h"
#include "shutdown.h"

#include <gtest/gtest.h>
#include <wincred.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using wintest::HostServer;
using wintest::Peer;

namespace {

constexpr DWORD kFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY;
const wchar_t kSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t kUser[] = L"lwuser";
const wchar_t kPassword[] = L"c0rrect-h0rse";
const wchar_t kWords[] = L"The proxy server asks for a user name and password, and none was "
                         L"given or it refused them (407 Proxy Authentication Required).";

// A value of this user's Internet Settings, set for the test and put back after.
class SettingFor {
public:
    SettingFor(const wchar_t* name, const std::wstring& text)
        : SettingFor(name, REG_SZ, text.c_str(),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) {}
    SettingFor(const wchar_t* name, DWORD type, const void* data, DWORD size) : m_name(name) {
        RegCreateKeyExW(HKEY_CURRENT_USER, kSettings, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &m_key, nullptr);
        DWORD oldSize = 0;
        if (RegQueryValueExW(m_key, name, nullptr, &m_type, nullptr, &oldSize) == ERROR_SUCCESS) {
            m_old.emplace(oldSize, '\0');
            RegQueryValueExW(m_key, name, nullptr, &m_type, reinterpret_cast<BYTE*>(m_old->data()),
                             &oldSize);
        }
        RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), size);
    }
    ~SettingFor() {
        if (m_old)
            RegSetValueExW(m_key, m_name, 0, m_type, reinterpret_cast<const BYTE*>(m_old->data()),
                           static_cast<DWORD>(m_old->size()));
        else
            RegDeleteValueW(m_key, m_name);
        RegCloseKey(m_key);
    }
    SettingFor(const SettingFor&) = delete;
    SettingFor& operator=(const SettingFor&) = delete;

private:
    const wchar_t* m_name;
    HKEY m_key = nullptr;
    DWORD m_type = 0;
    std::optional<std::string> m_old;
};

// A generic credential in this user's Credential Manager, as `cmdkey /generic:`
// saves one; deleted after.
class StoredCredential {
public:
    StoredCredential(std::wstring target, const std::wstring& password) : m_target(target) {
        CREDENTIALW c{};
        c.Type = CRED_TYPE_GENERIC;
        c.TargetName = m_target.data();
        c.UserName = const_cast<wchar_t*>(kUser);
        c.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password.c_str()));
        c.CredentialBlobSize = static_cast<DWORD>(password.size() * sizeof(wchar_t));
        c.Persist = CRED_PERSIST_LOCAL_MACHINE;
        m_saved = CredWriteW(&c, 0) != FALSE;
    }
    ~StoredCredential() { CredDeleteW(m_target.c_str(), CRED_TYPE_GENERIC, 0); }
    bool Saved() const { return m_saved; }

private:
    std::wstring m_target;
    bool m_saved = false;
};

// The environment variable unset for the test, put back after.
class Unset {
public:
    explicit Unset(const wchar_t* name) : m_name(name) {
        wchar_t value[1024];
        DWORD n = GetEnvironmentVariableW(name, value, 1024);
        if (n > 0 && n < 1024)
            m_old = std::wstring(value, n);
        SetEnvironmentVariableW(name, nullptr);
    }
    ~Unset() {
        if (m_old)
            SetEnvironmentVariableW(m_name, m_old->c_str());
    }

private:
    const wchar_t* m_name;
    std::optional<std::wstring> m_old;
};

// The system's proxy settings pointing at `address`, as the control panel writes
// them, with loopback proxied too (the test's servers are on it); put back after.
// Wine takes the environment's no_proxy in place of ProxyOverride: the test's
// runner sets it, so it is unset meanwhile.
class SystemProxy {
public:
    explicit SystemProxy(const std::wstring& address)
        : m_server(L"ProxyServer", address), m_bypass(L"ProxyOverride", L"<-loopback>") {}

private:
    Unset m_noProxy{L"no_proxy"}, m_noProxyUpper{L"NO_PROXY"};
    DWORD m_on = 1;
    SettingFor m_enable{L"ProxyEnable", REG_DWORD, &m_on, sizeof m_on};
    SettingFor m_server, m_bypass;
};

struct Outcome : wintest::InternetFailure {
    std::string body;
};

Outcome Fetch(const std::wstring& url) {
    Outcome o;
    CInternetSession session;
    try {
        std::unique_ptr<CHttpFile> file(
            static_cast<CHttpFile*>(session.OpenURL(url.c_str(), 1, kFlags, nullptr, 0)));
        char buffer[1024];
        while (UINT n = file->Read(buffer, sizeof buffer))
            o.body.append(buffer, n);
    } catch (CInternetException* e) {
        o.Take(e);
    }
    return o;
}

TEST(Proxy, TheSystemsCredentialForTheProxyLetsTheDownloadThrough) {
    HostServer squid(Peer::kSquid, {"--user", "lwuser", "--password", "c0rrect-h0rse"});
    HostServer origin({"--size", "300000"});
    const std::wstring address = L"127.0.0.1:" + std::to_wstring(squid.Port());
    SystemProxy proxy(address);

    struct Case {
        const char* name;
        std::wstring target; // where the credential is saved; empty: none
        std::wstring password;
        bool through;
    };
    const Case cases[] = {
        {"saved for host:port", address, kPassword, true},
        {"saved for the host", L"127.0.0.1", kPassword, true},
        {"none saved", L"", L"", false},
        {"a wrong password saved", address, L"not-it", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<StoredCredential> credential;
        if (!c.target.empty()) {
            credential.emplace(c.target, c.password);
            ASSERT_TRUE(credential->Saved());
        }
        std::size_t before = origin.Requests().size();
        Outcome o = Fetch(origin.Url());
        if (c.through) {
            EXPECT_FALSE(o.failed) << std::string(o.text.begin(), o.text.end());
            EXPECT_EQ(o.body.size(), 300000u);
            // It came through squid, which names itself on the way.
            auto requests = origin.Requests();
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_NE(requests.back().find("\nVia: "), std::string::npos) << requests.back();
        } else {
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(o.error, ERROR_HTTP_STATUS_NOT_SUCCESSFUL);
            EXPECT_EQ(o.text, kWords);
            EXPECT_EQ(origin.Requests().size(), before);
        }
    }
}

// https goes through the proxy as a tunnel (CONNECT), which the proxy refuses
// without the credential. With it the tunnel reaches the origin, and the transfer
// fails as it fails without a proxy: lwarchived's certificate is signed by no
// authority.
TEST(Proxy, HttpsTunnelsThroughTheProxyWithTheCredential) {
    HostServer squid(Peer::kSquid, {"--user", "lwuser", "--password", "c0rrect-h0rse"});
    HostServer origin({"--size", "1000", "--tls"});
    const std::wstring url = L"https://" + origin.Url().substr(std::wstring(L"http://").size());
    const Outcome direct = Fetch(url);
    ASSERT_TRUE(direct.failed);
    ASSERT_NE(direct.error, ERROR_HTTP_STATUS_NOT_SUCCESSFUL);

    const std::wstring address = L"127.0.0.1:" + std::to_wstring(squid.Port());
    SystemProxy proxy(address);
    Outcome without = Fetch(url);
    EXPECT_TRUE(without.failed);
    EXPECT_EQ(without.text, kWords);
    StoredCredential credential(address, kPassword);
    ASSERT_TRUE(credential.Saved());
    Outcome with = Fetch(url);
    EXPECT_TRUE(with.failed);
    EXPECT_EQ(with.error, direct.error);
    EXPECT_EQ(with.text, direct.text);
}

// A body cut short on the way through the proxy is asked again through it, with
// the same credential, and arrives whole.
TEST(Proxy, ACutBodyIsAskedAgainThroughTheProxy) {
    HostServer squid(Peer::kSquid, {"--user", "lwuser", "--password", "c0rrect-h0rse"});
    const std::uint64_t size = 2 * 1024 * 1024, cut = size * 3 / 10;
    HostServer origin({"--size", std::to_string(size), "--ranges", "--cuts", "1", "--reset-after",
                       std::to_string(cut)});
    const std::wstring address = L"127.0.0.1:" + std::to_wstring(squid.Port());
    SystemProxy proxy(address);
    StoredCredential credential(address, kPassword);
    ASSERT_TRUE(credential.Saved());

    Outcome o = Fetch(origin.Url());
    EXPECT_FALSE(o.failed) << std::string(o.text.begin(), o.text.end());
    std::string file(size, '\0');
    lwarchive::FillBody(0, file.data(), file.size());
    EXPECT_EQ(o.body.size(), file.size());
    EXPECT_TRUE(o.body == file) << "the bytes differ";
    auto requests = origin.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // From where the bytes ended: at the cut, or before it, as a reset drops what
    // was still on its way.
    const std::string range = "\nRange: bytes=";
    std::size_t at = requests[1].find(range);
    ASSERT_NE(at, std::string::npos) << requests[1];
    const unsigned long long start = std::stoull(requests[1].substr(at + range.size()));
    EXPECT_GT(start, 0u);
    EXPECT_LE(start, cut);
    EXPECT_NE(requests[1].find("\nVia: "), std::string::npos) << requests[1];
}

} // namespace
