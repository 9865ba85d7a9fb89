// SHGetFolderPathW(CSIDL_PERSONAL): the XDG documents folder.
#include "shell.h"

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return home;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && pw.pw_dir &&
        pw.pw_dir[0] == '/')
        return pw.pw_dir;
    return {};
}

std::string ConfigFolder(const std::string& home) {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        return config;
    return home + "/.config";
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a double-quoted text
// that is "$HOME" or starts with "$HOME/", or an absolute path; backslash escapes
// one character. The last valid line wins, as when the file is sourced by a shell.
std::optional<std::string> ConfiguredDocuments(const std::string& file, const std::string& home) {
    std::ifstream in(file);
    std::optional<std::string> result;
    std::string line;
    static const std::string kKey = "XDG_DOCUMENTS_DIR=\"";
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0)
            continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = start + kKey.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed)
            continue;
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
            std::string base = home;
            while (!base.empty() && base.back() == '/')
                base.pop_back();
            std::string path = base + value.substr(5);
            if (path.empty())
                path.push_back('/');
            result = std::move(path);
        } else if (!value.empty() && value[0] == '/')
            result = value;
    }
    return result;
}

} // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE__*, DWORD, LPWSTR path) {
    if (!path)
        return E_INVALIDARG;
    path[0] = L'\0';
    const bool verify = (csidl & CSIDL_FLAG_DONT_VERIFY) == 0;
    if ((csidl & ~CSIDL_FLAG_DONT_VERIFY) != CSIDL_PERSONAL)
        return E_INVALIDARG;
    std::string home = HomeFolder();
    if (home.empty())
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    std::string docs =
        ConfiguredDocuments(ConfigFolder(home) + "/user-dirs.dirs", home).value_or(home);
    while (docs.size() > 1 && docs.back() == '/')
        docs.pop_back();
    std::wstring wide = lw::FromUtf8(docs);
    // Never cut: a path that does not fit is an error.
    if (wide.size() >= static_cast<std::size_t>(MAX_PATH))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::wmemcpy(path, wide.c_str(), wide.size() + 1);
    struct stat st;
    return !verify || (stat(docs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? S_OK : S_FALSE;
}
