// The failure a transfer under test raised, kept as the download worker shows it,
// for the tests that read through WinINet themselves.
#pragma once

#include "http.h"

#include <string>

namespace wintest {

struct InternetFailure {
    bool failed = false;
    DWORD error = 0;
    std::wstring text;

    // Keeps the code and the words of `e`, then deletes it as the worker's
    // handler does.
    void Take(CInternetException* e) {
        failed = true;
        error = e->m_dwError;
        wchar_t words[512] = L"";
        e->GetErrorMessage(words, 512, nullptr);
        text = words;
        e->Delete();
    }
};

} // namespace wintest
