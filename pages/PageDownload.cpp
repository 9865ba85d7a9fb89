#include "pages/PageDownload.h"

#include "res/templateids.h"

#include "app/App.h"
#include "app/ArchiveUrl.h"
#include "app/BindToShellFolder.h"
#include "errors.h"
#include "http.h"
#include "kernel.h"
#include "shutdown.h"

#include <cwchar>
#include <memory>
#include <new>

IMPLEMENT_DYNCREATE(CPageDownload, CMFCPropertyPage)

BEGIN_MESSAGE_MAP(CPageDownload, CMFCPropertyPage)
ON_MESSAGE(WM_DOWNLOAD_DONE, &CPageDownload::OnDownloadDone)
END_MESSAGE_MAP()

namespace {
constexpr DWORD kRequestFlags =
    INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_TRANSFER_BINARY;
constexpr UINT kChunk = 1024;
} // namespace

CLWProgressCtrl::~CLWProgressCtrl() = default;

CPageDownload::CPageDownload() : CMFCPropertyPage(IDD_PAGE_DOWNLOAD) {}

CPageDownload::~CPageDownload() = default;

void CPageDownload::DoDataExchange(CDataExchange* dx) {
    CMFCPropertyPage::DoDataExchange(dx);
    DDX_Control(dx, IDC_DOWNLOAD_STATUS, m_status);
    DDX_Control(dx, IDC_DOWNLOAD_PROGRESS, m_progress);
}

BOOL CPageDownload::OnSetActive() {
    static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(0);
    StartDownload();
    return CMFCPropertyPage::OnSetActive();
}

void CPageDownload::StartDownload() {
    CFileException error;
    auto fail = [&error] {
        // Ends with status 1 and no exit clean-up, even if the box is ended from outside.
        lw::BeginFatalExit();
        CString text = L"Could not create local file LWScript.zip";
        // Another instance holds its archive, of the same name, until it ends.
        if (error.m_lOsError == ERROR_SHARING_VIOLATION)
            text += L"\r\nAnother copy of LWScriptInstaller is already running.";
        AfxMessageBox(text, MB_ICONERROR);
        _exit(1);
    };
    wchar_t folder[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, folder);
    if (length == 0 || length > static_cast<DWORD>(MAX_PATH))
        fail();
    if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail();
    wchar_t path[MAX_PATH];
    if (!PathCombineW(path, folder, L"LWScript.zip"))
        fail();
    if (!theApp.m_downloadFile.Open(path, CFile::modeCreate | CFile::modeWrite, &error))
        fail();
    bool firstArchive = theApp.m_zipPath.IsEmpty();
    theApp.m_zipPath = theApp.m_downloadFile.GetFilePath();
    if (firstArchive)
        std::atexit(DeleteTempArchive);
    AfxBeginThread(DownloadThreadProc, this, THREAD_PRIORITY_NORMAL);
}

namespace {
// The response's header `level` as a line fit for a message box (printable
// characters only, kept short); empty when the server sent none.
CString HeaderText(const CHttpFile& file, DWORD level) {
    wchar_t text[256];
    DWORD size = sizeof text;
    if (!file.QueryInfo(level, text, &size))
        return CString();
    CString clean;
    for (const wchar_t* p = text; *p && clean.GetLength() < 80; ++p)
        if (*p >= 0x20 && *p < 0x7F)
            clean += *p;
    return clean;
}

// The length query failed: a failed transfer whose text says what was wrong with
// the length, not only which call failed.
[[noreturn]] void ThrowLengthFailure() {
    DWORD error = GetLastError();
    const wchar_t* line = nullptr;
    if (error == ERROR_HTTP_HEADER_NOT_FOUND)
        line = L"The server did not say how large the archive is.";
    else if (error == ERROR_ARITHMETIC_OVERFLOW)
        line = L"The archive is larger than 4 GiB.";
    if (!line)
        AfxThrowInternetException(1, error);
    lw::ThrowInternetFailure(1, error, line);
}

// A body that arrived whole but is no zip archive (an error page sent with 200, a
// compressed transfer, an empty body, one part of a split archive, a stub in
// front) must not pass for the archive: the Scripts page could not unpack it, and
// the Folder page would have made a folder for it. Opening it as the zip folder
// reads only its end record and central directory, not the whole body.
void CheckArchive(DWORD received, const CString& type, const CString& encoding) {
    theApp.m_unpackedSize = 0;
    IShellFolder* archive = nullptr;
    const HRESULT hr = BindToShellFolder(theApp.m_zipPath, &archive);
    if (SUCCEEDED(hr)) {
        // What the Folder page's room check compares with the free space.
        IArchiveInfo* info = nullptr;
        if (SUCCEEDED(archive->QueryInterface(IID_IArchiveInfo, reinterpret_cast<void**>(&info)))) {
            ULONGLONG bytes = 0;
            if (SUCCEEDED(info->GetUnpackedSize(&bytes)))
                theApp.m_unpackedSize = bytes;
            info->Release();
        }
        archive->Release();
        return;
    }
    // A zip archive, but one whose names this system cannot hold: the layer says
    // which entry and why, also where the system's own texts cannot.
    const DWORD code = static_cast<DWORD>(hr);
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_NAME) ||
        hr == HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)) {
        const std::wstring entry = lw::ErrorDetail(code);
        if (!entry.empty()) {
            CString text = L"The archive holds a name this system cannot hold.\r\n";
            text += CString(entry);
            throw new CInternetException(code & 0xFFFF, 1, text);
        }
    }
    CString text;
    text.Format(L"The server did not send a zip archive. (What came: %u bytes",
                static_cast<unsigned>(received));
    if (!type.IsEmpty())
        text += L", Content-Type: " + type;
    if (!encoding.IsEmpty())
        text += L", Content-Encoding: " + encoding;
    text += L")";
    throw new CInternetException(ERROR_BAD_FORMAT, 1, text);
}

// A failed transfer: the partial archive is closed, so that the exit clean-up can
// remove it, and the text is shown. The page stays as it is.
void ReportFailure(const wchar_t* text, UINT help) {
    theApp.m_downloadFile.Abort();
    AfxMessageBox(text, MB_ICONERROR, help);
}
} // namespace

UINT DownloadThreadProc(LPVOID param) {
    auto* page = static_cast<CPageDownload*>(param);
    // Progress goes to this handle only: the worker never touches the page's objects.
    HWND progress = page->m_progress.GetSafeHwnd();
    try {
        CInternetSession session(nullptr, 1, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        // Owned here so that a failure at any step still closes and frees it.
        std::unique_ptr<CHttpFile> file(
            static_cast<CHttpFile*>(session.OpenURL(ArchiveUrl(), 1, kRequestFlags, nullptr, 0)));
        if (!file)
            AfxThrowInternetException(1);
        DWORD length = 0;
        DWORD size = sizeof length;
        if (!file->QueryInfo(HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length, &size,
                             nullptr))
            ThrowLengthFailure();
        // Asked now: the headers may be gone once the body has been read.
        CString type = HeaderText(*file, HTTP_QUERY_CONTENT_TYPE);
        CString encoding = HeaderText(*file, HTTP_QUERY_CONTENT_ENCODING);
        ::SendMessage(progress, PBM_SETRANGE32, 0, static_cast<LPARAM>(length));

        BYTE buffer[kChunk];
        DWORD total = 0;
        for (;;) {
            UINT count = file->Read(buffer, kChunk);
            if (count == 0)
                break;
            theApp.m_downloadFile.Write(buffer, count);
            total += count;
            ::SendMessage(progress, PBM_SETPOS, total, 0);
        }
        file->Close();
        file.reset();
        session.Close();
        theApp.m_downloadFile.Close();
        CheckArchive(total, type, encoding);
        // The archive is complete, closed and readable before the page hears of it.
        ::SendMessage(page->GetSafeHwnd(), WM_DOWNLOAD_DONE, 0, 0);
    } catch (CException* e) {
        wchar_t text[512];
        UINT help = 0;
        e->GetErrorMessage(text, 512, &help);
        e->Delete();
        ReportFailure(text, help);
    } catch (const std::bad_alloc&) {
        // Out of memory is a failed transfer like any other, not the end of the program.
        wchar_t text[512] = L"";
        if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_NOT_ENOUGH_MEMORY, 0, text, 512, nullptr) == 0)
            wcscpy(text, L"Not enough memory.");
        // Shown as exception texts are: without the system text's line end.
        for (size_t n = wcslen(text); n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n');)
            text[--n] = L'\0';
        ReportFailure(text, 0);
    }
    return 0;
}

LRESULT CPageDownload::OnDownloadDone(WPARAM, LPARAM) {
    CString text;
    m_status.GetWindowText(text);
    text += L": Complete";
    m_status.SetWindowText(text);
    auto* sheet = static_cast<CPropertySheet*>(GetParent());
    sheet->SetWizardButtons(PSWIZB_NEXT);
    sheet->PressButton(PSBTN_NEXT);
    return 0;
}
