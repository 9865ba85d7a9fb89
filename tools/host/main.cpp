// lwhost: stands in for the host application. It reads the key from which the host
// builds its Script menu at start and prints that menu, one line per Script<n> value
// in the order of n:
//
//   Script menu of HKEY_CURRENT_USER\Software\Velmora\Lumenwright\Scripts:
//     1. Summary -> /home/user/Scripts/Summary.js [file exists]
//     2. readme -> /home/user/Scripts/readme.txt [file missing]
//     4. (unreadable: REG_DWORD value)
//
// A value's data is "<name>","<path>" with no escaping, so neither part can hold a
// double quote; data of any other shape is shown as unreadable. Value names count
// as Script<n> when they are "Script" (in any case) and a number from 1 without
// leading zeros. Exit status 0, or 1 when the store cannot be read.
#include "cstring.h"
#include "errors.h"
#include "kernel.h"
#include "registry.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kScriptsKey[] = L"Software\\Velmora\\Lumenwright\\Scripts";

void Print(const std::wstring& text) {
    std::fputs(lw::ToUtf8(text).c_str(), stdout);
}

std::string ErrorText(LSTATUS rc) {
    const wchar_t* t = lw::SystemMessageText(static_cast<DWORD>(rc));
    std::string text = t ? lw::ToUtf8(t) : "Error " + std::to_string(rc) + ".";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Control characters would break the one-line-per-entry layout.
std::wstring Printable(std::wstring s) {
    for (wchar_t& c : s)
        if (c < 0x20 || c == 0x7F)
            c = L'?';
    return s;
}

std::wstring TypeName(DWORD type) {
    switch (type) {
    case REG_NONE:
        return L"REG_NONE";
    case REG_BINARY:
        return L"REG_BINARY";
    case REG_DWORD:
        return L"REG_DWORD";
    case REG_QWORD:
        return L"REG_QWORD";
    default:
        return lw::FormatWideF(L"type %u", type);
    }
}

std::optional<unsigned long long> ScriptNumber(const std::wstring& name) {
    constexpr std::wstring_view prefix = L"script";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 18 ||
        !lw::EqualsNoCase(std::wstring_view(name).substr(0, prefix.size()), prefix))
        return std::nullopt;
    std::wstring_view digits = std::wstring_view(name).substr(prefix.size());
    if (digits[0] == L'0')
        return std::nullopt;
    unsigned long long n = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9')
            return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    return n;
}

struct Entry {
    unsigned long long number; // n of Script<n>: unique, as names ignore case
    DWORD type = REG_NONE;
    std::wstring text; // the data of a string type, up to its first zero
};

// The Script<n> values with their data, in one walk: RegEnumValueW hands out name and
// data together, so no value is looked up again by name.
std::vector<Entry> ScriptEntries(HKEY key, LSTATUS* error) {
    std::vector<Entry> entries;
    std::vector<wchar_t> name(256);
    DWORD room = 1024; // bytes, 2 per character of a string type
    std::vector<wchar_t> data(room / 2 + 1);
    for (DWORD index = 0;;) {
        DWORD length = static_cast<DWORD>(name.size());
        DWORD size = room, type = REG_NONE;
        LSTATUS rc = RegEnumValueW(key, index, name.data(), &length, nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS))
            break;
        if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            // The name or the data did not fit: each that did not says what it needs.
            name.resize(std::max<std::size_t>(name.size(), std::size_t{length} + 1));
            room = std::max(room, size);
            data.resize(room / 2 + 1 + room / sizeof(wchar_t));
            continue;
        }
        if (rc) {
            *error = rc;
            break;
        }
        ++index;
        std::optional<unsigned long long> n = ScriptNumber(std::wstring(name.data(), length));
        if (!n)
            continue;
        Entry e{*n, type, {}};
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
            // Sizes count 2 bytes per character; the text ends at its first zero.
            std::wstring_view text(data.data(), size / 2);
            e.text = text.substr(0, text.find(L'\0'));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// What the menu shows for one value: the entry, or why there is none.
std::wstring Describe(const Entry& e) {
    if (e.type != REG_SZ && e.type != REG_EXPAND_SZ && e.type != REG_MULTI_SZ)
        return L"(unreadable: " + TypeName(e.type) + L" value)";
    const std::wstring& text = e.text;

    // "<name>","<path>"
    std::size_t close = text.size() > 1 ? text.find(L'"', 1) : std::wstring::npos;
    bool ok = text.size() >= 5 && text.front() == L'"' && text.back() == L'"' &&
              close != std::wstring::npos && text.compare(close, 3, L"\",\"") == 0 &&
              close + 3 <= text.size() - 1 && text.find(L'"', close + 3) == text.size() - 1;
    if (!ok)
        return L"(unreadable: \"" + Printable(text) + L"\")";
    std::wstring display = text.substr(1, close - 1);
    std::wstring path = text.substr(close + 3, text.size() - 1 - (close + 3));
    bool exists = !path.empty() && _waccess_s(path.c_str(), 0) == 0;
    return Printable(display) + L" -> " + Printable(path) +
           (exists ? L" [file exists]" : L" [file missing]");
}

} // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("Usage: lwhost\nPrints the Script menu the host builds from the store.\n",
                   stderr);
        return 1;
    }
    Print(std::wstring(L"Script menu of HKEY_CURRENT_USER\\") + kScriptsKey + L":\n");
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kScriptsKey, 0, KEY_READ, &key);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
        Print(L"  (no entries: the key does not exist)\n");
        return 0;
    }
    if (rc) {
        std::fprintf(stderr, "lwhost: cannot read the store: %s\n", ErrorText(rc).c_str());
        return 1;
    }
    std::vector<Entry> entries = ScriptEntries(key, &rc);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.number < b.number; });
    for (const Entry& e : entries)
        Print(lw::FormatWideF(L"  %llu. ", e.number) + Describe(e) + L"\n");
    if (entries.empty() && !rc)
        Print(L"  (no entries)\n");
    RegCloseKey(key);
    if (rc) {
        std::fprintf(stderr, "lwhost: cannot read the store: %s\n", ErrorText(rc).c_str());
        return 1;
    }
    return 0;
}
