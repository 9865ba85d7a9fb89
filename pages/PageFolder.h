// The third page: the destination folder, proposed, typed or picked.
#pragma once

#include "afxwin.h"

#include <vector>

class CPageFolder : public CMFCPropertyPage {
    DECLARE_DYNCREATE(CPageFolder)
public:
    CPageFolder();
    ~CPageFolder() override;

    // Sets Next alone, then puts a fresh proposal into the field.
    BOOL OnSetActive() override;
    // Restores a fresh proposal; always -1: the wizard stays here.
    LRESULT OnWizardBack() override;
    // -1 (after a message box) when the field's text is refused; else 110, the
    // Scripts page, with theApp.m_scriptFolder set to the text as typed. What can be
    // checked first is refused before anything is made: a relative path, one the
    // host cannot carry, one longer than lw::kMaxFolderPath (or a name longer than
    // 255), a drive with less free space than theApp.m_unpackedSize (when known).
    // A later refusal removes the folders this press made before its box shows.
    LRESULT OnWizardNext() override;
    // Before a folder was accepted: removes the folders this run created
    // (theApp.m_createdFolders) that are empty, those a refused Next left behind.
    // After it, does nothing: the Scripts page's cancel removes them. Silent, best effort.
    void OnCancel() override;

    // Puts the proposal (Documents/LWScript/<today>, numbered " (2)" to " (511)"
    // when taken; empty when all are) into the field without counting as an edit,
    // and sets Next alone. A missing Documents folder, or a proposal that does not
    // fit in MAX_PATH characters, ends the process through the fatal-error check.
    void SetDefaultFolder();

protected:
    void DoDataExchange(CDataExchange* dx) override;

    void OnBrowse();
    void OnFolderTextChanged();

    // Above 0 while the page itself sets the field's text.
    int m_suppressChange = 0;
    CEdit m_edit;
    // Set when Next accepted a folder: the wizard has gone on to the Scripts page.
    bool m_accepted = false;

    DECLARE_MESSAGE_MAP()
};

// Makes `path` name a folder, creating missing folders from the outermost inward.
// True when it does; false with `error` set to "operation not permitted" when an
// entry on the way is not a folder or a folder cannot be created (folders created
// before the failure stay). An empty path is true. Each folder this call really
// made (not one that was already there) is appended to *created, if given, as its
// real full path (no ".", "..", or link on the way), outermost first, also when
// the call fails later.
bool CreateFolderTree(LPCWSTR path, CString& error, std::vector<CString>* created = nullptr);
