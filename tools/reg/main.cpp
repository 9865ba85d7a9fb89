// lwreg: looks at and changes the current user's registry store, the one the
// installer writes and the host reads, through the same Reg* calls they use. The
// commands follow the Windows `reg` command:
//
//   lwreg query  <KEY> [/v <name>]
//   lwreg add    <KEY> [/v <name> [/t <type>] [/s <separator>] [/d <data>]] [/f]
//   lwreg delete <KEY> [/v <name>] [/f]
//
// KEY is HKCU\<path> or HKEY_CURRENT_USER\<path>. Options may also start with '-'.
// Exit status 0 on success, 1 on any failure or when a question is answered No.
#include "cstring.h"
#include "errors.h"
#include "registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Help goes to stdout with status 0, a syntax error prints the same text to stderr with status 1.
// The doubled backslashes print as one, so the default separator appears as the two characters \0.
constexpr const char* kUsage =
    "Usage:\n"
    "  lwreg query  <KEY> [/v <name>]\n"
    "  lwreg add    <KEY> [/v <name> [/t <type>] [/s <separator>] [/d <data>]] [/f]\n"
    "  lwreg delete <KEY> [/v <name>] [/f]\n"
    "\n"
    "  <KEY>   HKCU\\<path> or HKEY_CURRENT_USER\\<path>\n"
    "  /v      the value's name (without /v: the key itself)\n"
    "  /t      REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY\n"
    "  /s      the separator of REG_MULTI_SZ strings in /d (default \\0)\n"
    "  /d      the data: text; a number for REG_DWORD (decimal or 0x hex); hex digits\n"
    "          for REG_BINARY\n"
    "  /f      do not ask before replacing or deleting\n";

// Covers a missing key and a missing value alike, since Fail(LSTATUS) receives
// ERROR_FILE_NOT_FOUND for both.
constexpr const char* kNotFound =
    "The system was unable to find the specified registry key or value.";

// fputs stops at the first zero, so text passed here must not contain one. That is why ShowData
// joins the strings of a REG_MULTI_SZ value with a visible \0.
void Print(const std::wstring& text) {
    std::fputs(lw::ToUtf8(text).c_str(), stdout);
}

// Returns the exit status 1, so a command can report an error and leave with a single return
// statement.
int Fail(const std::string& message) {
    std::fprintf(stderr, "ERROR: %s\n", message.c_str());
    return 1;
}

// The argument's type picks the overload: a registry status lands here, is turned into text and
// then goes to the string overload for printing.
int Fail(LSTATUS rc) {
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND))
        return Fail(kNotFound);
    std::string text;
    if (const wchar_t* t = lw::SystemMessageText(static_cast<DWORD>(rc)))
        text = lw::ToUtf8(t);
    else
        text = "Error " + std::to_string(rc) + ".";
    // System messages can end in a line break, and Fail(const std::string&) adds its own, so the
    // ending is cut to avoid a blank line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return Fail(text);
}

int SyntaxError() {
    std::fputs("ERROR: Invalid syntax.\n", stderr);
    std::fputs(kUsage, stderr);
    return 1;
}

// Asks on the terminal (or whatever stdin is); anything but an answer starting with
// 'y' is No, end of input included.
bool Confirm(const std::wstring& question) {
    Print(question + L" (Yes/No)? ");
    // The question ends without a newline, so a buffered stdout could hold it back while fgets
    // waits for the answer.
    std::fflush(stdout);
    char line[64];
    // fgets returns null at end of input and leaves line unset; the && keeps line[0] from being
    // read then. The first character decides: "Yes" and "y" agree, " y" does not.
    bool yes = std::fgets(line, sizeof line, stdin) && (line[0] == 'y' || line[0] == 'Y');
    if (!yes)
        std::puts("The operation was canceled by the user.");
    return yes;
}

struct Key {
    std::wstring display; // HKEY_CURRENT_USER\<path>
    std::wstring path;    // below HKEY_CURRENT_USER, empty for the root
};

// Splits at the first backslash: `hkcu\Software\App\` gives the path `Software\App` and the
// display `HKEY_CURRENT_USER\Software\App`. A root other than the two accepted spellings gives
// nullopt.
std::optional<Key> ParseKey(const std::string& arg) {
    std::wstring text = lw::FromUtf8(arg);
    std::size_t sep = text.find(L'\\');
    // Without a backslash sep is npos and substr takes the whole text, so a bare HKCU is accepted
    // with an empty path.
    std::wstring root = text.substr(0, sep);
    if (!lw::EqualsNoCase(root, L"HKCU") && !lw::EqualsNoCase(root, L"HKEY_CURRENT_USER"))
        return std::nullopt;
    Key key;
    if (sep != std::wstring::npos)
        key.path = text.substr(sep + 1);
    // A trailing backslash is dropped so that `HKCU\` means the root just as `HKCU` does.
    if (!key.path.empty() && key.path.back() == L'\\')
        key.path.pop_back();
    key.display = L"HKEY_CURRENT_USER";
    if (!key.path.empty())
        key.display += L"\\" + key.path;
    return key;
}

// An unset optional and an empty string mean different things. No /v addresses the key itself,
// while /v with an empty argument addresses the value with the empty name, which PrintValue shows
// as (Default).
struct Options {
    std::optional<std::wstring> value, type, separator, data;
    bool force = false;
};

// Parses the options after the key; `allowed` lists the letters this command takes.
std::optional<Options> ParseOptions(int argc, char** argv, const std::string& allowed) {
    Options o;
    // argv[1] is the command and argv[2] the key, so options start at 3.
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() != 2 || (arg[0] != '/' && arg[0] != '-'))
            return std::nullopt;
        char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
        if (allowed.find(letter) == std::string::npos)
            return std::nullopt;
        if (letter == 'f') {
            o.force = true;
            continue;
        }
        // Letters outside `allowed` were turned away above and f is handled, so v, t, s and d
        // remain and the last branch can stand for d. The pointer lets one check and one
        // assignment serve all four.
        std::optional<std::wstring>* slot = letter == 'v'   ? &o.value
                                            : letter == 't' ? &o.type
                                            : letter == 's' ? &o.separator
                                                            : &o.data;
        // A repeated option or one without its argument rejects the whole command line. The
        // argument is taken as it stands, even if it looks like an option: `/d /f` stores the text
        // "/f" and does not set force.
        if (*slot || i + 1 >= argc)
            return std::nullopt;
        *slot = lw::FromUtf8(argv[++i]);
    }
    return o;
}

// ---- Values ----

struct TypeName {
    DWORD type;
    const wchar_t* name;
};
// Used in both directions: NameOfType looks up names for output, BuildValue looks up types for /t.
// A row added here therefore becomes a type that /t accepts, with its data read as hex pairs
// unless BuildValue has a case for it.
constexpr TypeName kTypes[] = {
    {REG_NONE, L"REG_NONE"},           {REG_SZ, L"REG_SZ"},
    {REG_EXPAND_SZ, L"REG_EXPAND_SZ"}, {REG_BINARY, L"REG_BINARY"},
    {REG_DWORD, L"REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, L"REG_DWORD_BIG_ENDIAN"},
    {REG_MULTI_SZ, L"REG_MULTI_SZ"},   {REG_QWORD, L"REG_QWORD"},
};

std::wstring NameOfType(DWORD type) {
    for (const TypeName& t : kTypes)
        if (t.type == type)
            return t.name;
    // A type outside the table is shown by number, so type 12 appears as 0xc.
    return lw::FormatWideF(L"0x%x", type);
}

// Decides which field of Value holds the data. Reading, building and writing a value all have to
// follow this same split.
bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// One of the two data fields is in use, chosen by IsStringType(type). Each element of text stands
// for 2 bytes in the store whatever the size of wchar_t, so byte counts are halved on reading and
// doubled on writing.
struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> bytes; // data of the non-string types
    std::wstring text;       // data of the string types, terminators included
};

// Size first, then the data; tries again if the value grew in between.
LSTATUS ReadValue(HKEY key, const std::wstring& name, Value* out) {
    while (true) {
        DWORD size = 0;
        if (LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &out->type, nullptr, &size))
            return rc;
        // Room for size bytes, or for size / 2 wchar_t of a string type.
        std::vector<wchar_t> buffer(size / 2 + 1 + size / sizeof(wchar_t));
        // Goes in as the space on offer and comes back as the number of bytes delivered, which can
        // be less than size if the value shrank.
        DWORD got = size;
        LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &out->type,
                                      reinterpret_cast<BYTE*>(buffer.data()), &got);
        // The value outgrew the buffer between the two calls, so the loop measures it again.
        if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA))
            continue;
        if (rc)
            return rc;
        // Tests the type delivered with the data, as the value may have been replaced since the
        // size was asked for. A string with got = 10 yields 10 / 2 = 5 characters, terminator
        // included.
        if (IsStringType(out->type)) {
            out->text.assign(buffer.data(), got / 2);
        } else {
            const auto* p = reinterpret_cast<const BYTE*>(buffer.data());
            out->bytes.assign(p, p + got);
        }
        return ERROR_SUCCESS;
    }
}

// Writes two digits per byte, so the bytes 0A and FF become 0AFF, the form BuildValue reads back
// for /d.
std::wstring Hex(const std::vector<BYTE>& bytes) {
    std::wstring out;
    for (BYTE b : bytes)
        out += lw::FormatWideF(L"%02X", b);
    return out;
}

std::wstring ShowData(const Value& v) {
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // With no zero in the data find returns npos and the whole text is shown.
        return v.text.substr(0, v.text.find(L'\0'));
    case REG_MULTI_SZ: {
        std::wstring out;
        std::size_t start = 0;
        // For the stored characters a, 0, b, 0, 0 the rounds start at 0, 2 and 4. The first two
        // append a and b with \0 between them; the third finds a zero right at start and stops.
        while (start < v.text.size()) {
            std::size_t end = v.text.find(L'\0', start);
            if (end == start)
                break; // the closing empty string
            if (!out.empty())
                out += L"\\0";
            out += v.text.substr(start, end - start);
            // The last string had no terminator; it has been appended in full and nothing follows
            // it.
            if (end == std::wstring::npos)
                break;
            start = end + 1;
        }
        return out;
    }
    case REG_DWORD:
        // The number form needs exactly 4 bytes. Data of another length is shown as raw hex, which
        // avoids reading past its end and still lets the user see it.
        if (v.bytes.size() == 4) {
            DWORD d = 0;
            std::memcpy(&d, v.bytes.data(), 4);
            return lw::FormatWideF(L"0x%x", d);
        }
        return Hex(v.bytes);
    case REG_QWORD:
        // Same rule as for REG_DWORD, with 8 bytes.
        if (v.bytes.size() == 8) {
            unsigned long long q = 0;
            std::memcpy(&q, v.bytes.data(), 8);
            return lw::FormatWideF(L"0x%llx", q);
        }
        return Hex(v.bytes);
    default:
        return Hex(v.bytes);
    }
}

void PrintValue(const std::wstring& name, const Value& v) {
    Print(L"    " + (name.empty() ? std::wstring(L"(Default)") : name) + L"    " +
          NameOfType(v.type) + L"    " + ShowData(v) + L"\n");
}

// Enumerates names with RegEnumKeyExW, growing the buffer as needed.
template <typename Enum> LSTATUS EnumNames(Enum next, std::vector<std::wstring>* names) {
    std::vector<wchar_t> buffer(256);
    for (DWORD index = 0;;) {
        // Set again in each round, because the call takes the buffer's capacity here and
        // overwrites it with the name's length without the terminator.
        DWORD length = static_cast<DWORD>(buffer.size());
        LSTATUS rc = next(index, buffer.data(), &length);
        if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS))
            return ERROR_SUCCESS;
        if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            // Doubling makes the buffer grow even if length does not report the size needed. index
            // stays put, so the same name is tried again.
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, length + 1));
            continue;
        }
        if (rc)
            return rc;
        names->emplace_back(buffer.data(), length);
        ++index;
    }
}

// Every value of a key with its data, in one walk: RegEnumValueW hands out name and
// data together, so no value is looked up again by name.
LSTATUS EnumValues(HKEY key, std::vector<std::pair<std::wstring, Value>>* out) {
    std::vector<wchar_t> name(256);
    DWORD room = 1024; // bytes, 2 per character of a string type
    std::vector<wchar_t> data(room / 2 + 1);
    for (DWORD index = 0;;) {
        // Both lengths are reset in each round, since the call replaces the capacities with what
        // it delivered or needs.
        DWORD length = static_cast<DWORD>(name.size());
        DWORD size = room;
        Value v;
        LSTATUS rc = RegEnumValueW(key, index, name.data(), &length, nullptr, &v.type,
                                   reinterpret_cast<BYTE*>(data.data()), &size);
        if (rc == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS))
            return ERROR_SUCCESS;
        if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) {
            // The name or the data did not fit: each that did not says what it needs.
            name.resize(std::max<std::size_t>(name.size(), std::size_t{length} + 1));
            // room is the capacity reported to the next call, so it must never exceed what data
            // can hold. A value of 3000 bytes sets room to 3000 and, with a 4-byte wchar_t, data
            // to 1500 + 1 + 750 = 2251 elements. The maximum keeps room from shrinking when just
            // the name was too long.
            room = std::max(room, size);
            // Room for `room` bytes, and for room / 2 wchar_t of a string type.
            data.resize(room / 2 + 1 + room / sizeof(wchar_t));
            continue;
        }
        if (rc)
            return rc;
        if (IsStringType(v.type)) {
            v.text.assign(data.data(), size / 2);
        } else {
            const auto* p = reinterpret_cast<const BYTE*>(data.data());
            v.bytes.assign(p, p + size);
        }
        out->emplace_back(std::wstring(name.data(), length), std::move(v));
        // Reached after a value has been stored; a retry with larger buffers skips it and reads
        // the same index again.
        ++index;
    }
}

// ---- Commands ----

int Query(const Key& key, const Options& o) {
    HKEY h = nullptr;
    if (LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, key.path.c_str(), 0, KEY_READ, &h))
        return Fail(rc);
    // Everything is collected before the first line is printed, so a failed read leaves no partial
    // listing, and the key is closed in one place.
    std::vector<std::wstring> subkeys;
    std::vector<std::pair<std::wstring, Value>> read;
    LSTATUS rc = ERROR_SUCCESS;
    if (o.value) {
        Value v;
        rc = ReadValue(h, *o.value, &v);
        // Added even when ReadValue failed; the check of rc below returns before anything is
        // printed.
        read.emplace_back(*o.value, std::move(v));
    } else {
        rc = EnumValues(h, &read);
        if (!rc)
            rc = EnumNames(
                [h](DWORD i, LPWSTR name, LPDWORD length) {
                    // Adapts the call to the three arguments EnumNames passes. h must stay open
                    // until the enumeration is over.
                    return RegEnumKeyExW(h, i, name, length, nullptr, nullptr, nullptr, nullptr);
                },
                &subkeys);
    }
    RegCloseKey(h);
    if (rc)
        return Fail(rc);
    Print(L"\n" + key.display + L"\n");
    for (const auto& [name, value] : read)
        PrintValue(name, value);
    if (!subkeys.empty()) {
        Print(L"\n");
        for (const std::wstring& sub : subkeys)
            Print(key.display + L"\\" + sub + L"\n");
    }
    Print(L"\n");
    return 0;
}

// Builds the data of a value from /t, /s and /d; nullopt with a message when invalid.
std::optional<Value> BuildValue(const Options& o, std::string* error) {
    Value v;
    std::wstring typeName = o.type.value_or(L"REG_SZ");
    std::wstring data = o.data.value_or(L"");
    bool known = false;
    for (const TypeName& t : kTypes)
        if (lw::EqualsNoCase(typeName, t.name))
            v.type = t.type, known = true;
    // /s is accepted for REG_MULTI_SZ alone. An empty separator has to be refused because find
    // would match it at start and the splitting loop below would never advance.
    if (!known || (o.separator && v.type != REG_MULTI_SZ) ||
        (o.separator && o.separator->empty())) {
        *error = "Invalid syntax.";
        return std::nullopt;
    }
    switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        // The terminator is part of the stored data, so a missing /d still stores a single zero
        // character.
        v.text = data + L'\0';
        return v;
    case REG_MULTI_SZ: {
        // The default is a backslash followed by the digit 0, two visible characters, as a
        // command-line argument cannot contain a real zero.
        std::wstring sep = o.separator.value_or(L"\\0");
        std::size_t start = 0;
        // Data a\0b with the default separator gives a and a zero, moves start to 3, then gives b
        // and a zero; the zero after the loop closes the list. A separator at the very end adds no
        // empty string, because start then equals the size.
        while (start < data.size()) {
            std::size_t end = data.find(sep, start);
            v.text += data.substr(start, end - start) + L'\0';
            if (end == std::wstring::npos)
                break;
            start = end + sep.size();
        }
        v.text += L'\0';
        return v;
    }
    case REG_DWORD: {
        std::string digits = lw::ToUtf8(data);
        int base = 10;
        // The size must exceed 2, so a bare "0x" stays decimal and fails on its x.
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
            base = 16, digits = digits.substr(2);
        unsigned long long n = 0;
        // 4294967295 has ten digits, and ten digits in either base fit into 64 bits. Longer input
        // may wrap n, but ok is already false by then.
        bool ok = !digits.empty() && digits.size() <= 10;
        for (char c : digits) {
            // -1 marks a character that is no digit in this base, such as a letter in a decimal
            // number. For 0x1F the digits 1 and 15 give 1 * 16 + 15 = 31.
            int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : base == 16 && std::isxdigit(static_cast<unsigned char>(c))
                        ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                        : -1;
            ok = ok && d >= 0;
            n = n * base + (d >= 0 ? d : 0);
        }
        if (!ok || n > 0xFFFFFFFFull) {
            *error = "Invalid value for REG_DWORD: a number from 0 to 4294967295 is expected.";
            return std::nullopt;
        }
        auto d = static_cast<DWORD>(n);
        v.bytes.resize(4);
        std::memcpy(v.bytes.data(), &d, 4);
        return v;
    }
    // The remaining types take their bytes as hex pairs: 0AFF becomes 0A and FF. Empty data passes
    // and gives a value of zero bytes.
    default: {
        std::string hex = lw::ToUtf8(data);
        bool ok = hex.size() % 2 == 0;
        for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
            // Both characters are checked first because std::stoul would skip a leading space,
            // accept a sign and throw when it finds no digits.
            ok = std::isxdigit(static_cast<unsigned char>(hex[i])) &&
                 std::isxdigit(static_cast<unsigned char>(hex[i + 1]));
            if (ok)
                v.bytes.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        if (!ok) {
            *error = "Invalid value for " + lw::ToUtf8(NameOfType(v.type)) +
                     ": pairs of hex digits are expected.";
            return std::nullopt;
        }
        return v;
    }
    }
}

// The options are checked and the data is built before RegCreateKeyExW runs, so invalid arguments
// do not leave a new key behind.
int Add(const Key& key, const Options& o) {
    std::optional<Value> v;
    if (o.value) {
        std::string error;
        v = BuildValue(o, &error);
        if (!v)
            return Fail(error);
    } else if (o.type || o.data || o.separator) {
        return SyntaxError();
    }
    HKEY h = nullptr;
    if (LSTATUS rc =
            RegCreateKeyExW(HKEY_CURRENT_USER, key.path.c_str(), 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &h, nullptr))
        return Fail(rc);
    LSTATUS rc = ERROR_SUCCESS;
    // Without /v the command's work is done once the key has been created or opened.
    if (v) {
        DWORD existing = 0;
        // With no data buffer the call just tells whether the value is there.
        bool exists = RegQueryValueExW(h, o.value->c_str(), nullptr, &existing, nullptr, nullptr) ==
                      ERROR_SUCCESS;
        if (exists && !o.force && !Confirm(L"Value " + *o.value + L" exists, overwrite")) {
            RegCloseKey(h);
            return 1;
        }
        // String data counts 2 bytes per character, as the store's contract has it.
        rc = IsStringType(v->type)
                 ? RegSetValueExW(h, o.value->c_str(), 0, v->type,
                                  reinterpret_cast<const BYTE*>(v->text.data()),
                                  static_cast<DWORD>(v->text.size() * 2))
                 : RegSetValueExW(h, o.value->c_str(), 0, v->type, v->bytes.data(),
                                  static_cast<DWORD>(v->bytes.size()));
    }
    RegCloseKey(h);
    if (rc)
        return Fail(rc);
    std::puts("The operation completed successfully.");
    return 0;
}

int Delete(const Key& key, const Options& o) {
    if (o.value) {
        HKEY h = nullptr;
        if (LSTATUS rc =
                RegOpenKeyExW(HKEY_CURRENT_USER, key.path.c_str(), 0, KEY_READ | KEY_WRITE, &h))
            return Fail(rc);
        DWORD type = 0;
        // Looks the value up before asking, so there is no question about a missing one; rc then
        // carries the error past the deletion to Fail.
        LSTATUS rc = RegQueryValueExW(h, o.value->c_str(), nullptr, &type, nullptr, nullptr);
        if (!rc && !o.force && !Confirm(L"Delete the registry value " + *o.value)) {
            RegCloseKey(h);
            return 1;
        }
        if (!rc)
            rc = RegDeleteValueW(h, o.value->c_str());
        RegCloseKey(h);
        if (rc)
            return Fail(rc);
    } else {
        // An empty path would aim RegDeleteTreeW at the contents of HKEY_CURRENT_USER itself.
        if (key.path.empty())
            return Fail("Invalid key name: the root key cannot be deleted.");
        HKEY h = nullptr;
        // Opened just to learn whether the key exists before the question is asked; the deletion
        // works from the path, not from this handle.
        if (LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, key.path.c_str(), 0, KEY_READ, &h))
            return Fail(rc);
        RegCloseKey(h);
        if (!o.force && !Confirm(L"Permanently delete the registry key " + key.display))
            return 1;
        // Removes the key together with its values and all its subkeys.
        if (LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, key.path.c_str()))
            return Fail(rc);
    }
    std::puts("The operation completed successfully.");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (!std::strcmp(argv[1], "/?") || !std::strcmp(argv[1], "-h") ||
                      !std::strcmp(argv[1], "--help"))) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Each command needs a key, so argv[2] must exist before ParseKey reads it.
    if (argc < 3)
        return SyntaxError();
    std::wstring command = lw::FromUtf8(argv[1]);
    // The key is checked before the command name, so when both are wrong the message is about the
    // key.
    std::optional<Key> key = ParseKey(argv[2]);
    if (!key)
        return Fail("Invalid key name: only HKCU (HKEY_CURRENT_USER) exists here.");
    if (lw::EqualsNoCase(command, L"query")) {
        // The string lists the option letters the command takes; query has nothing to confirm and
        // rejects /f as a syntax error.
        auto o = ParseOptions(argc, argv, "v");
        return o ? Query(*key, *o) : SyntaxError();
    }
    if (lw::EqualsNoCase(command, L"add")) {
        auto o = ParseOptions(argc, argv, "vtsdf");
        return o ? Add(*key, *o) : SyntaxError();
    }
    if (lw::EqualsNoCase(command, L"delete")) {
        auto o = ParseOptions(argc, argv, "vf");
        return o ? Delete(*key, *o) : SyntaxError();
    }
    return SyntaxError();
}
