// The fourth page: unpacks the archive, lists the scripts, registers the checked ones,
// and undoes all of it when the wizard is cancelled.
#pragma once

#include "afxwin.h"
#include "registry.h"

#include <vector>

// The host application's key, below HKEY_CURRENT_USER, from which it builds its Script menu.
constexpr wchar_t kScriptsKeyPath[] = L"Software\\Velmora\\Lumenwright\\Scripts";

// The text of a string value (REG_SZ, REG_EXPAND_SZ unexpanded, the first string of a
// REG_MULTI_SZ), up to its first zero character. Empty text when the value is missing,
// of another type, empty or unreadable. Never fails.
CString ReadStringValue(HKEY key, LPCWSTR name);

class CPageScripts : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageScripts)
public:
    CPageScripts();
    ~CPageScripts() override;

    // Every activation: Next if something was registered in this run, else no button.
    // The first one also unpacks the archive and fills the list (files whose names the
    // host's entries cannot carry, with a double quote or a control character, are
    // left out); a failure of either ends the process through the fatal-error check.
    BOOL OnSetActive() override;
    // Registers the checked scripts, drops them from the list, and goes on (0); stays
    // (-1) when a termination request cut the registration short.
    LRESULT OnWizardNext() override;
    // Withdraws the values written in this run and removes what this run unpacked and
    // the folders it created, except each file whose value could not be withdrawn
    // (and so the folders it is in). Silent, best effort.
    void OnCancel() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnListItemChanged(NMHDR* header, LRESULT* result);
    void OnCheckAll();

    // Copies every visible top-level entry of theApp.m_zipPath, with its subtree, into
    // theApp.m_scriptFolder and keeps the record of what the copy created. Returns only
    // on success.
    void ExtractArchive();
    // Removes what ExtractArchive created (links themselves, never their targets) but
    // the files of m_keptFiles, then each folder in theApp.m_createdFolders, deepest
    // first, when it is then empty. What was there before the run stays, the folder
    // itself included.
    void RemoveScriptFolder();
    // Whether `path`, an entry of the unpacking's record, is the file `fileName`
    // directly in theApp.m_scriptFolder.
    static bool IsFileInFolder(const CString& path, const CString& fileName);
    // Writes one Script<n> value per checked item, in list order, at the lowest free
    // numbers; appends the names to m_addedValueNames (and the files to
    // m_addedValueFiles). Returns the registered items' indices in ascending order.
    // Returns only on success, or with m_registrationCut set when a write failed after
    // a termination request was delivered (what was written until then is recorded).
    std::vector<int> RegisterCheckedScripts();
    // Deletes every value named in m_addedValueNames; the file of each one that cannot
    // be deleted (one already gone is not kept) goes to m_keptFiles. Silent.
    void WithdrawScriptValues();

    CListCtrl m_list;
    CImageList m_imageList;
    std::vector<CString> m_addedValueNames;
    // The file name of each value in m_addedValueNames, at the same index.
    std::vector<CString> m_addedValueFiles;
    // Files whose values stayed in the store on Cancel: they stay too.
    std::vector<CString> m_keptFiles;
    // The last registration stopped at a termination request.
    bool m_registrationCut = false;
    bool m_bExtracted = false;
    // Full paths of what the archive's copy created in the folder, a folder before its contents.
    std::vector<CString> m_unpackedItems;

    DECLARE_MESSAGE_MAP()
};
