// Reports the codes on its command line through CheckHResult, as the installer
// does; prints each message box and whether exit-time routines ran.
#include "app/HResult.h"
#include "afxwin.h"
#include "testhooks.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    int one = 1;
    QApplication app(one, argv);
    lw::test::SetMessageBoxHook([](const CString& title, const CString& text, UINT type) {
        std::printf("box|%s|%s|%u\n", lw::ToUtf8(title.GetString()).c_str(),
                    lw::ToUtf8(text.GetString()).c_str(), type);
        std::fflush(stdout);
        return IDOK;
    });
    std::atexit([] { std::puts("atexit ran"); });
    for (int i = 1; i < argc; ++i) {
        auto hr = static_cast<HRESULT>(std::stoul(argv[i], nullptr, 0));
        CheckHResult(hr, "/some/dir/PageProbe.cpp", 100 + i);
        std::printf("returned|%s\n", argv[i]);
        std::fflush(stdout);
    }
    return 0;
}
