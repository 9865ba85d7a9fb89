/*
 * Drives the shell interfaces in the order the pages use and hands the tests plain values instead
 * of COM objects. Extract, ListNames and FirstVisibleEntry bind a path with BindToShellFolder,
 * enumerate its children and release what they obtained before returning. Extract and
 * FirstVisibleEntry leave failures to the caller through an HRESULT, while ListNames records them
 * as test failures itself. The remaining helpers supply inputs or convert paths and error codes to
 * wide strings.
 */
#include "shelltest.h"

#include "errors.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <zip.h>

namespace shelltest {

fs::path Fixture(const char* name) {
    return fs::path(LW_SHELL_FIXTURES) / name;
}

// The state depends on the seed alone and wraps at 32 bits, so equal arguments give equal text on
// every run.
std::string SampleText(std::size_t bytes, std::uint32_t seed) {
    static const char* kWords[] = {"script", "menu",  "folder", "archive", "value", "lumen",
                                   "wright", "entry", "the",    "of",      "and",   "copy",
                                   "page",   "next",  "cancel", "install", "12",    "345"};
    std::string out;
    // The last round can overshoot by at most 12 characters: a 7-letter word, a separator and 5
    // digits, begun one short of the goal.
    out.reserve(bytes + 16);
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < bytes) {
        x = x * 1664525u + 1013904223u;
        // Taken from the upper half, because the low bits of such a generator repeat after short
        // periods.
        out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
        // Three bits decide, so about one word in eight ends a line.
        out += (x & 0x700) ? ' ' : '\n';
        if ((x & 0xF000) == 0) // now and then a number that repeats less often
            out += std::to_string(x % 100000);
    }
    // Cuts the overshoot to the exact size, even in the middle of a word.
    out.resize(bytes);
    return out;
}

std::wstring W(const fs::path& p) {
    return lw::FromUtf8(p.string());
}

Extraction Extract(const fs::path& archive, const fs::path& dest) {
    Extraction r;
    IShellFolder* folder = nullptr;
    IEnumIDList* items = nullptr;
    IShellItemArray* array = nullptr;
    IShellItem* destItem = nullptr;
    IFileOperation* op = nullptr;
    std::vector<PITEMID_CHILD> children;
    // Keeps only the first failure and its name, and returns whether the sequence may go on.
    // Chained with &&, it keeps later calls from being evaluated, so no pointer is used before the
    // call that fills it has succeeded. S_FALSE counts as success.
    auto step = [&](const char* name, HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(r.hr)) {
            r.hr = hr;
            r.step = name;
        }
        return SUCCEEDED(r.hr);
    };
    if (step("BindToShellFolder", BindToShellFolder(W(archive).c_str(), &folder)) &&
        step("EnumObjects",
             folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items))) {
        for (;;) {
            PITEMID_CHILD child = nullptr;
            HRESULT hr = items->Next(1, &child, nullptr);
            // S_FALSE marks the end of the list and passes step(), so it needs its own test.
            if (!step("Next", hr) || hr == S_FALSE)
                break;
            children.push_back(child);
        }
    }
    // A failed bind or Next also arrives here, hence the check before the folder and children are
    // used.
    if (SUCCEEDED(r.hr) &&
        step("SHCreateShellItemArray",
             SHCreateShellItemArray(nullptr, folder, static_cast<UINT>(children.size()),
                                    const_cast<PCUITEMID_CHILD_ARRAY>(children.data()), &array)) &&
        step("SHCreateItemFromParsingName",
             SHCreateItemFromParsingName(W(dest).c_str(), nullptr, IID_IShellItem,
                                         reinterpret_cast<void**>(&destItem))) &&
        step("CoCreateInstance",
             CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                              reinterpret_cast<void**>(&op))) &&
        step("SetOperationFlags", op->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION |
                                                        FOF_NOCONFIRMMKDIR | FOF_NOERRORUI)) &&
        step("CopyItems", op->CopyItems(array, destItem))) {
        step("PerformOperations", op->PerformOperations());
    }
    // Asked even when PerformOperations failed, so a copy that stopped halfway still reports what
    // it created. A missing record interface just leaves the list empty and doesn't alter r.hr.
    if (op) {
        IFileOperationRecord* record = nullptr;
        if (SUCCEEDED(
                op->QueryInterface(IID_IFileOperationRecord, reinterpret_cast<void**>(&record)))) {
            record->GetCreatedItems(&r.created);
            record->Release();
        }
        op->Release();
    }
    // Runs on failure too, and only after the operation that was given these children is done.
    for (PITEMID_CHILD c : children)
        CoTaskMemFree(c);
    if (destItem)
        destItem->Release();
    if (array)
        array->Release();
    if (items)
        items->Release();
    if (folder)
        folder->Release();
    return r;
}

std::vector<std::wstring> ListNames(const fs::path& path, SHCONTF flags) {
    std::vector<std::wstring> names;
    IShellFolder* folder = nullptr;
    HRESULT hr = BindToShellFolder(W(path).c_str(), &folder);
    // EXPECT, not ASSERT: the fatal form can't be used in a function that returns a value. The
    // code therefore goes on after a failure and guards against null itself.
    EXPECT_EQ(hr, S_OK) << path;
    if (FAILED(hr))
        return names;
    IEnumIDList* items = nullptr;
    EXPECT_EQ(folder->EnumObjects(nullptr, flags, &items), S_OK);
    PITEMID_CHILD child = nullptr;
    while (items && items->Next(1, &child, nullptr) == S_OK) {
        STRRET ret;
        wchar_t* name = nullptr;
        EXPECT_EQ(folder->GetDisplayNameOf(child, SHGDN_FORPARSING | SHGDN_INFOLDER, &ret), S_OK);
        EXPECT_EQ(StrRetToStrW(&ret, child, &name), S_OK);
        // A std::wstring can't be built from null, so a failed name shows up as an empty entry.
        names.emplace_back(name ? name : L"");
        CoTaskMemFree(name);
        CoTaskMemFree(child);
    }
    if (items)
        items->Release();
    folder->Release();
    return names;
}

// S_OK means there is a visible entry, S_FALSE that there is none; a failure comes from whichever
// call failed. Hidden entries don't count because SHCONTF_INCLUDEHIDDEN is not passed: a folder
// holding just ".keep" gives S_FALSE.
HRESULT FirstVisibleEntry(const fs::path& path) {
    IShellFolder* folder = nullptr;
    HRESULT hr = BindToShellFolder(W(path).c_str(), &folder);
    if (FAILED(hr))
        return hr;
    IEnumIDList* items = nullptr;
    hr = folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items);
    // If no enumerator was handed out, the success code of EnumObjects stands as the answer;
    // otherwise Next replaces it.
    if (SUCCEEDED(hr) && items) {
        PITEMID_CHILD child = nullptr;
        hr = items->Next(1, &child, nullptr);
        if (hr == S_OK)
            CoTaskMemFree(child);
        items->Release();
    }
    folder->Release();
    return hr;
}

std::wstring MessageText(HRESULT hr) {
    const wchar_t* text = lw::SystemMessageText(static_cast<DWORD>(hr));
    return text ? text : L"";
}

} // namespace shelltest
