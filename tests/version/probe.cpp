// Prints, one per line, what the program learns about its own file: its path;
// the version text, product name and copyright of its block ("-" when not found);
// then the line GetVersionText composes and the copyright it hands back.
#include "app/Version.h"

#include <cstdio>

int main() {
    CString name = L"-";
    CString copyright = L"-";
    CString path = GetModulePath();
    CString version = GetFileVersionString(path, &name, &copyright);
    CString appCopyright = L"-";
    CString line = GetVersionText(&appCopyright);
    for (const CString* text : {&path, &version, &name, &copyright, &line, &appCopyright})
        std::printf("%s\n", lw::ToUtf8(text->str()).c_str());
    return 0;
}
