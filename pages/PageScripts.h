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
    // Registers the checked scripts, drops them from the list, and goes on (0).
    LRESULT OnWizardNext() override;
    // Withdraws the values written in this run and removes what this run unpacked and
    // the folders it created. Silent, best effort.
    void OnCancel() override;

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnListItemChanged(NMHDR* header, LRESULT* result);
    void OnCheckAll();

    // Copies every visible top-level entry of theApp.m_zipPath, with its subtree, into
    // theApp.m_scriptFolder and keeps the record of what the copy created. Returns only
    // on success.
    void ExtractArchive();
    // Removes what ExtractArchive created (links themselves, never their targets), then
    // each folder in theApp.m_createdFolders, deepest first, when it is then empty.
    // What was there before the run stays, the folder itself included.
    void RemoveScriptFolder();
    // Writes one Script<n> value per checked item, in list order, at the lowest free
    // numbers; appends the names to m_addedValueNames. Returns the registered items'
    // indices in ascending order. Returns only on success.
    std::vector<int> RegisterCheckedScripts();
    // Deletes every value named in m_addedValueNames. Silent, best effort.
    void WithdrawScriptValues();

    CListCtrl m_list;
    CImageList m_imageList;
    std::vector<CString> m_addedValueNames;
    bool m_bExtracted = false;
    // Full paths of what the archive's copy created in the folder, a folder before its contents.
    std::vector<CString> m_unpackedItems;

    DECLARE_MESSAGE_MAP()
};
