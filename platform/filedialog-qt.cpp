// The file dialog and the folder browser on QFileDialog. No option forces Qt's
// own dialog: on a desktop whose platform theme offers a native one, that is shown.
#include "filedialog.h"

#include "testhooks.h"
#include "ui_internal.h"

#include <QFileDialog>
#include <QFileInfo>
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

struct PickRequest {
    QWidget* owner = nullptr;
    QString title;
    QString initialFolder;
    bool folders = true;
    bool fileSystemOnly = true;
    bool open = true;
    QString fileName;
};

// The owner's widget: the given window, else the main window, else none.
QWidget* OwnerWidget(HWND owner) {
    if (!owner) {
        CWnd* main = AfxGetMainWnd();
        owner = main ? main->m_hWnd : nullptr;
    }
    NativeWindow* w = owner ? Lookup(owner) : nullptr;
    return w ? w->widget : nullptr;
}

void Configure(QFileDialog& dialog, const PickRequest& request) {
    dialog.setObjectName(QStringLiteral("folderPicker"));
    dialog.setWindowTitle(request.title);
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
    if (!request.initialFolder.isEmpty() && QFileInfo(request.initialFolder).isDir())
        dialog.setDirectory(request.initialFolder);
    if (!request.fileName.isEmpty())
        dialog.selectFile(request.fileName);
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

// ---- CFileDialog ----

IMPLEMENT_DYNAMIC(CFileDialog, CWnd)

CFileDialog::CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension, LPCWSTR fileName,
                         DWORD flags, LPCWSTR filter, CWnd* parent, DWORD size, BOOL vistaStyle)
    : m_openFileDialog(openFileDialog), m_vistaStyle(vistaStyle), m_parent(parent),
      m_fileName(fileName ? fileName : L"") {
    m_ofn.lStructSize = size ? size : static_cast<DWORD>(sizeof(OPENFILENAMEW));
    m_ofn.hwndOwner = parent ? parent->m_hWnd : nullptr;
    m_ofn.lpstrFilter = filter;
    m_ofn.lpstrDefExt = defaultExtension;
    m_ofn.Flags = flags;
}

CFileDialog::~CFileDialog() = default;

INT_PTR CFileDialog::DoModal() {
    m_path.Empty();
    CString title(m_ofn.lpstrTitle ? m_ofn.lpstrTitle : L"");
    CString initial(m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : L"");
    if (m_bPickFoldersMode) {
        if (const lw::test::FolderPickerHook& hook = lw::test::GetFolderPickerHook()) {
            CString chosen;
            if (!hook(title, initial, &chosen))
                return IDCANCEL;
            m_path = chosen;
            return IDOK;
        }
    }
    PickRequest request;
    request.owner = OwnerWidget(m_ofn.hwndOwner);
    request.title = ToQt(title);
    request.initialFolder = ToQt(initial);
    request.folders = m_bPickFoldersMode;
    request.fileSystemOnly = !(m_bPickFoldersMode && m_bPickNonFileSysFoldersMode);
    request.open = m_openFileDialog;
    request.fileName = ToQt(m_fileName);
    QFileDialog dialog(request.owner);
    Configure(dialog, request);
    if (dialog.exec() != QDialog::Accepted)
        return IDCANCEL;
    m_path = LocalPath(Result(dialog).value_or(QString()));
    return IDOK;
}

CString CFileDialog::GetPathName() const {
    return m_path;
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

// An absolute identifier list for an existing path, or null.
PIDLIST_ABSOLUTE ParsePath(const CString& path) {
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

void Notify(const BROWSEINFOW& info, HWND window, UINT message, LPARAM parameter) {
    if (info.lpfn)
        info.lpfn(window, message, parameter, info.lParam);
}

} // namespace

PIDLIST_ABSOLUTE SHBrowseForFolderW(BROWSEINFOW* info) {
    if (!info || info->pidlRoot) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (info->pszDisplayName)
        info->pszDisplayName[0] = L'\0';
    QString title = ToQt(info->lpszTitle ? info->lpszTitle : L"");
    std::optional<CString> chosen;
    if (const lw::test::FolderPickerHook& hook = lw::test::GetFolderPickerHook()) {
        auto owned = std::make_unique<BrowserWindow>(nullptr);
        BrowserWindow* window = owned.get();
        HWND handle = Register(std::move(owned), nullptr);
        Notify(*info, handle, BFFM_INITIALIZED, 0);
        CString initial = FromQt(window->selection);
        DestroyTree(handle);
        CString answer;
        if (hook(FromQt(title), initial, &answer))
            chosen = answer;
    } else {
        PickRequest request;
        request.owner = OwnerWidget(info->hwndOwner);
        request.title = title;
        request.fileSystemOnly = (info->ulFlags & BIF_RETURNONLYFSDIRS) != 0;
        QFileDialog dialog(request.owner);
        Configure(dialog, request);
        HWND handle = Register(std::make_unique<BrowserWindow>(&dialog), nullptr);
        // Once the dialog is up, as the browser's own window would be.
        QTimer::singleShot(0, &dialog, [&] { Notify(*info, handle, BFFM_INITIALIZED, 0); });
        QObject::connect(&dialog, &QFileDialog::currentChanged, &dialog, [&](const QString& path) {
            PIDLIST_ABSOLUTE item = ParsePath(LocalPath(path));
            Notify(*info, handle, BFFM_SELCHANGED, reinterpret_cast<LPARAM>(item));
            CoTaskMemFree(item);
        });
        int outcome = dialog.exec();
        DestroyTree(handle);
        if (outcome == QDialog::Accepted)
            if (std::optional<QString> picked = Result(dialog))
                chosen = LocalPath(*picked);
    }
    if (!chosen || chosen->IsEmpty())
        return nullptr;
    PIDLIST_ABSOLUTE pidl = ParsePath(*chosen);
    if (pidl && info->pszDisplayName) {
        const std::wstring& path = chosen->str();
        std::wstring name = path.substr(path.rfind(L'/') + 1);
        if (name.empty())
            name = path; // the root is named by its path
        if (name.size() < static_cast<std::size_t>(MAX_PATH))
            std::wmemcpy(info->pszDisplayName, name.c_str(), name.size() + 1);
    }
    return pidl;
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
