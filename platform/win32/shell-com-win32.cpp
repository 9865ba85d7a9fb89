// The layer's file operation as the system's code creates it on Windows.
#include "shell-internal.h"

// {5C6F1A3E-2B9D-4E07-A8C4-93D1F0B7E256}: the layer's own record interface.
extern "C" const IID IID_IFileOperationRecord = {
    0x5c6f1a3e, 0x2b9d, 0x4e07, {0xa8, 0xc4, 0x93, 0xd1, 0xf0, 0xb7, 0xe2, 0x56}};
// {8E2B47D1-6A3C-4F95-B0E8-1D7C52A9F364}: the layer's own archive interface.
extern "C" const IID IID_IArchiveInfo = {
    0x8e2b47d1, 0x6a3c, 0x4f95, {0xb0, 0xe8, 0x1d, 0x7c, 0x52, 0xa9, 0xf3, 0x64}};

namespace lw::shellapi {

HRESULT CoCreateInstance(const FileOperationClass&, IUnknown* outer, DWORD, REFIID riid,
                         void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (outer)
        return CLASS_E_NOAGGREGATION;
    return lw::shell::NewFileOperation(riid, out);
}

} // namespace lw::shellapi
