// The file dialog and the folder browser on QFileDialog. No option forces Qt's
// own dialog: on a desktop whose platform theme offers a native one, that is shown.
#include "filedialog-internal.h"
#include "filedialog.h"

#include "testhooks.h"
#include "ui-qt.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <array>
#include <cwchar>
#include <dirent.h>
#include <optional>
#include <string>
#include <sys/stat.h>

using namespace lw::ui;

namespace {

// The owner's widget: the given window, else the main window, else none.
QWidget* OwnerWidget(HWND owner) {
    if (!owner) {
        CWnd* main = AfxGetMainWnd();
        owner = main ? main->m_hWnd : nullptr;
    }
    NativeWindow* w = owner ? Lookup(owner) : nullptr;
    return w ? w->widget : nullptr;
}

// Qt's dialog keeps its history, last folder, sidebar and view in the user's
// QtProject.conf, written when it closes and read when the next one opens. The
// program keeps nothing between runs, so neither do its dialogs: their settings go
// below /dev/null, which is no folder, so nothing is read there and nothing written.
// The program has no settings of its own in that format.
void KeepNoDialogSettings() {
    static const bool once = [] {
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
        return true;
    }();
    (void)once;
}

void Configure(QFileDialog& dialog, const PickRequest& request) {
    dialog.setObjectName(QStringLiteral("folderPicker"));
    dialog.setWindowTitle(ToQt(request.title));
    dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    if (request.folders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog.setFileMode(request.open ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    }
    // Without a restriction a native dialog may offer network places; they come
    // back as URLs without a local path.
    if (request.fileSystemOnly)
        dialog.setSupportedSchemes({QStringLiteral("file")});
    // A folder that does not exist is not reported: the dialog opens at its own place.
    QString initialFolder = ToQt(request.initialFolder);
    if (!initialFolder.isEmpty() && QFileInfo(initialFolder).isDir())
        dialog.setDirectory(initialFolder);
    if (!request.fileName.IsEmpty())
        dialog.selectFile(ToQt(request.fileName));
}

// The confirmed item's local path ("" for an item outside the file system), or
// nothing when the user cancelled.
std::optional<QString> Result(QFileDialog& dialog) {
    const QList<QUrl> urls = dialog.selectedUrls();
    if (urls.isEmpty() || !urls.first().isLocalFile())
        return QString();
    return urls.first().toLocalFile();
}

// Qt names a file by decoding its bytes as UTF-8, so a name that is not UTF-8 comes
// back with U+FFFD in place of its stray bytes, naming no file. Such a path is
// matched against each folder's own listing, one element at a time, to recover the
// bytes; where no single entry matches, the path stays as Qt gave it.
CString LocalPath(const QString& path) {
    CString exact = FromQt(path);
    struct stat st;
    if (!path.startsWith(u'/') || !path.contains(QChar::ReplacementCharacter) ||
        ::lstat(lw::ToUtf8(exact.str()).c_str(), &st) == 0)
        return exact;
    std::string resolved;
    for (const QString& element : path.split(u'/', Qt::SkipEmptyParts)) {
        std::string name = lw::ToUtf8(FromQt(element).str());
        if (!element.contains(QChar::ReplacementCharacter) ||
            ::lstat((resolved + "/" + name).c_str(), &st) == 0) {
            resolved += "/" + name;
            continue;
        }
        DIR* dir = ::opendir(resolved.empty() ? "/" : resolved.c_str());
        if (!dir)
            return exact;
        std::optional<std::string> match;
        int matches = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (QFile::decodeName(e->d_name) == element) {
                match = e->d_name;
                ++matches;
            }
        }
        ::closedir(dir);
        if (matches != 1)
            return exact;
        resolved += "/" + *match;
    }
    return CString(lw::FromUtf8(resolved.empty() ? "/" : resolved));
}

} // namespace

std::optional<CString> lw::ui::Pick(const PickRequest& request) {
    KeepNoDialogSettings();
    QFileDialog dialog(OwnerWidget(request.owner));
    Configure(dialog, request);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return LocalPath(Result(dialog).value_or(QString()));
}

// ---- Version ----

namespace {

constexpr DWORD kRunningMajor = 10, kRunningMinor = 0;
constexpr WORD kRunningServicePackMajor = 0, kRunningServicePackMinor = 0;

int BitIndex(DWORD typeBit) {
    for (int i = 0; i < 8; ++i)
        if (typeBit == (1u << i))
            return i;
    return -1;
}

BYTE ConditionOf(std::uint64_t mask, DWORD typeBit) {
    return static_cast<BYTE>((mask >> (BitIndex(typeBit) * 3)) & 0x7);
}

bool Holds(int comparison, BYTE condition) {
    switch (condition) {
    case VER_EQUAL:
        return comparison == 0;
    case VER_GREATER:
        return comparison > 0;
    case VER_GREATER_EQUAL:
        return comparison >= 0;
    case VER_LESS:
        return comparison < 0;
    case VER_LESS_EQUAL:
        return comparison <= 0;
    default:
        return false;
    }
}

} // namespace

std::uint64_t VerSetConditionMask(std::uint64_t mask, DWORD typeBit, BYTE condition) {
    int index = BitIndex(typeBit);
    if (index < 0)
        return mask;
    mask &= ~(std::uint64_t{0x7} << (index * 3));
    return mask | (std::uint64_t{condition & 0x7u} << (index * 3));
}

BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, std::uint64_t conditionMask) {
    constexpr DWORD kKnown =
        VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR;
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW) || typeMask == 0 ||
        (typeMask & ~kKnown) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The fields in order of significance; the first one present gives the condition.
    struct Field {
        DWORD bit;
        DWORD running, wanted;
    };
    const std::array<Field, 4> fields{{
        {VER_MAJORVERSION, kRunningMajor, info->dwMajorVersion},
        {VER_MINORVERSION, kRunningMinor, info->dwMinorVersion},
        {VER_SERVICEPACKMAJOR, kRunningServicePackMajor, info->wServicePackMajor},
        {VER_SERVICEPACKMINOR, kRunningServicePackMinor, info->wServicePackMinor},
    }};
    int comparison = 0;
    BYTE condition = 0;
    for (const Field& f : fields) {
        if (!(typeMask & f.bit))
            continue;
        if (!condition)
            condition = ConditionOf(conditionMask, f.bit);
        if (comparison == 0 && f.running != f.wanted)
            comparison = f.running < f.wanted ? -1 : 1;
    }
    if (Holds(comparison, condition))
        return TRUE;
    SetLastError(ERROR_OLD_WIN_VERSION);
    return FALSE;
}

// ---- The folder browser ----

namespace {

// The browser's window as its callback sees it: it takes the initial selection.
class BrowserWindow : public NativeWindow {
public:
    explicit BrowserWindow(QFileDialog* dialog) : NativeWindow(Kind::Static, dialog, 0) {}
    LRESULT DefProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == BFFM_SETSELECTIONW && wParam && lParam) {
            selection = ToQt(reinterpret_cast<LPCWSTR>(lParam));
            if (auto* dialog = static_cast<QFileDialog*>(widget);
                dialog && QFileInfo(selection).isDir())
                dialog->setDirectory(selection);
        }
        // BFFM_ENABLEOK is taken and left aside: every folder this dialog offers
        // lies in the file system.
        return 0;
    }
    QString selection;
};

void Notify(const BROWSEINFOW& info, HWND window, UINT message, LPARAM parameter) {
    if (info.lpfn)
        info.lpfn(window, message, parameter, info.lParam);
}

} // namespace

// An absolute identifier list for an existing path, or null.
PIDLIST_ABSOLUTE lw::ui::FolderIdList(const CString& path) {
    IShellFolder* desktop = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop)))
        return nullptr;
    std::wstring name = path.str();
    PIDLIST_RELATIVE pidl = nullptr;
    if (FAILED(desktop->ParseDisplayName(nullptr, nullptr, name.data(), nullptr, &pidl, nullptr)))
        pidl = nullptr;
    desktop->Release();
    return pidl;
}

CString lw::ui::BrowserInitialFolder(const BROWSEINFOW& info) {
    auto owned = std::make_unique<BrowserWindow>(nullptr);
    BrowserWindow* window = owned.get();
    HWND handle = Register(std::move(owned), nullptr);
    Notify(info, handle, BFFM_INITIALIZED, 0);
    CString initial = FromQt(window->selection);
    DestroyTree(handle);
    return initial;
}

std::optional<CString> lw::ui::BrowseForFolder(const BROWSEINFOW& info, const CString& title) {
    PickRequest request;
    request.owner = info.hwndOwner;
    request.title = title;
    request.fileSystemOnly = (info.ulFlags & BIF_RETURNONLYFSDIRS) != 0;
    KeepNoDialogSettings();
    QFileDialog dialog(OwnerWidget(request.owner));
    Configure(dialog, request);
    HWND handle = Register(std::make_unique<BrowserWindow>(&dialog), nullptr);
    // Once the dialog is up, as the browser's own window would be.
    QTimer::singleShot(0, &dialog, [&] { Notify(info, handle, BFFM_INITIALIZED, 0); });
    QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog, [&](const QString& path) {
        PIDLIST_ABSOLUTE item = FolderIdList(LocalPath(path));
        Notify(info, handle, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(item));
        CoTaskMemFree(item);
    });
    int outcome = dialog.exec();
    DestroyTree(handle);
    if (outcome == QDialog::Accepted)
        if (std::optional<QString> picked = Result(dialog))
            return LocalPath(*picked);
    return std::nullopt;
}

std::wstring lw::ui::FolderDisplayName(const std::wstring& path) {
    std::wstring name = path.substr(path.rfind(L'/') + 1);
    if (name.empty())
        name = path; // the root is named by its path
    return name;
}

BOOL SHGetPathFromIDListW(PCIDLIST_ABSOLUTE pidl, LPWSTR path) {
    if (!path)
        return FALSE;
    path[0] = L'\0';
    if (!pidl)
        return FALSE;
    IShellFolder* desktop = nullptr;
    if (FAILED(SHGetDesktopFolder(&desktop)))
        return FALSE;
    STRRET ret{};
    wchar_t* text = nullptr;
    HRESULT hr = desktop->GetDisplayNameOf(pidl, SHGDN_FORPARSING, &ret);
    desktop->Release();
    if (FAILED(hr) || FAILED(StrRetToStrW(&ret, pidl, &text)))
        return FALSE;
    // Only a full path that fits: a cut path would name another folder.
    std::size_t length = std::wcslen(text);
    BOOL ok = text[0] == L'/' && length < static_cast<std::size_t>(MAX_PATH);
    if (ok)
        std::wmemcpy(path, text, length + 1);
    else if (text[0] == L'/')
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    CoTaskMemFree(text);
    return ok;
}

BOOL SetForegroundWindow(HWND window) {
    NativeWindow* w = Lookup(window);
    if (!w || !w->widget)
        return FALSE;
    QWidget* top = w->widget->window();
    top->raise();
    top->activateWindow();
    return TRUE;
}
