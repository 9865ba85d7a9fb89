// Window messages, control notifications and their structures, fonts, the list
// view's items and the system image list, as the layer defines them on POSIX with
// the values the system's code relies on.
#pragma once

#include "cstring.h"
#include "wintypes.h"

#include <cstdint>

// ---- Messages and notification codes ----
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_COMMAND = 0x0111;
// Control messages count up from here, so a number has meaning only together with the kind of
// window that gets it: PBM_SETPOS is 0x402 and PSM_SETWIZBUTTONS 0x470.
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PBM_SETPOS = WM_USER + 2;
constexpr UINT PBM_GETRANGE = WM_USER + 7;
constexpr UINT PBM_GETPOS = WM_USER + 8;
constexpr UINT PBM_SETRANGE32 = WM_USER + 6;

constexpr UINT PSM_SETWIZBUTTONS = WM_USER + 112;
constexpr UINT PSM_PRESSBUTTON = WM_USER + 113;
constexpr DWORD PSWIZB_BACK = 0x1;
constexpr DWORD PSWIZB_NEXT = 0x2;
constexpr DWORD PSWIZB_FINISH = 0x4;
// Button numbers, not the PSWIZB_ bits above, which can be combined: 1 is PSBTN_NEXT here but
// PSWIZB_BACK there, and the compiler accepts either in place of the other.
constexpr int PSBTN_BACK = 0;
constexpr int PSBTN_NEXT = 1;
constexpr int PSBTN_FINISH = 2;
constexpr int PSBTN_CANCEL = 5;

constexpr UINT BN_CLICKED = 0;
constexpr UINT EN_CHANGE = 0x0300;
// Negative codes stored unsigned: with a 32-bit UINT this wraps to 0xFFFFFF9C and LVN_ITEMCHANGED
// to 0xFFFFFF9B, far from small codes such as BN_CLICKED. Compare them as UINT, as NMHDR::code
// holds them.
constexpr UINT LVN_FIRST = static_cast<UINT>(-100);
constexpr UINT LVN_ITEMCHANGED = LVN_FIRST - 1;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int ID_WIZBACK = 0x3023;
constexpr int ID_WIZNEXT = 0x3024;
constexpr int ID_WIZFINISH = 0x3025;

constexpr UINT MB_OK = 0x0;
// The icons are values of one field, not separate bits: MB_ICONWARNING (0x30) contains both
// MB_ICONERROR and MB_ICONQUESTION, so mask with 0xF0 and compare for equality.
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr UINT MB_ICONINFORMATION = 0x40;

constexpr WORD LOWORD(std::uintptr_t v) {
    return static_cast<WORD>(v & 0xFFFF);
}
// The mask drops bits 32 and up of a 64-bit value, leaving bits 16 to 31.
constexpr WORD HIWORD(std::uintptr_t v) {
    return static_cast<WORD>((v >> 16) & 0xFFFF);
}
// Widens `hi` before the shift; as a promoted int, 0x8000 or more would reach the sign bit.
// Control 5 with EN_CHANGE gives 0x03000005, which LOWORD and HIWORD split back into 5 and 0x0300.
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) {
    return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}

struct RECT {
    LONG left, top, right, bottom;
};
struct NMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

// ---- Window handles and messages (any thread) ----
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// An inline function, not a macro, so members that share the name are not rewritten.
inline BOOL PostMessage(HWND h, UINT m, WPARAM w, LPARAM l) {
    return PostMessageW(h, m, w, l);
}
inline LRESULT SendMessage(HWND h, UINT m, WPARAM w, LPARAM l) {
    return SendMessageW(h, m, w, l);
}
BOOL IsWindow(HWND hwnd);

// ---- Fonts ----
struct HFONT__;
using HFONT = HFONT__*;
using HGDIOBJ = void*;
constexpr LONG FW_DONTCARE = 0;
constexpr LONG FW_NORMAL = 400;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr int LF_FACESIZE = 32;
struct LOGFONTW {
    LONG lfHeight, lfWidth, lfEscapement, lfOrientation, lfWeight;
    BYTE lfItalic, lfUnderline, lfStrikeOut, lfCharSet, lfOutPrecision, lfClipPrecision, lfQuality,
        lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
};
// Describes a font the layer handed out (WM_GETFONT, CFont): bytes written, 0 for an unknown
// handle.
int GetObjectW(HGDIOBJ object, int size, void* out);

// ---- List view ----
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
constexpr int LVSIL_SMALL = 1;
constexpr DWORD LVS_EX_CHECKBOXES = 0x4;
constexpr DWORD LVS_EX_LABELTIP = 0x4000;
constexpr UINT LVIF_TEXT = 0x1;
constexpr UINT LVIF_IMAGE = 0x2;
constexpr UINT LVIF_STATE = 0x8;
constexpr UINT LVIS_SELECTED = 0x2;
constexpr UINT LVIS_STATEIMAGEMASK = 0xF000;
// Moves an index into the bits of LVIS_STATEIMAGEMASK: 1 gives 0x1000, 2 gives 0x2000. Only 0 to
// 15 fit; 16 gives 0x10000, outside the mask.
constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) {
    return i << 12;
}
constexpr int LVCFMT_LEFT = 0;
constexpr int SM_CXVSCROLL = 2;
int GetSystemMetrics(int index);

struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
using LVITEM = LVITEMW;

struct NMLISTVIEW {
    // Must stay first: a WM_NOTIFY handler gets an NMHDR pointer and, once the code identifies the
    // notification, casts it to this structure.
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    LPARAM lParam;
};

// File-type icons of the system image list: SHGFI_SYSICONINDEX returns the list's handle.
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr UINT SHGFI_SYSICONINDEX = 0x4000;
constexpr UINT SHGFI_SMALLICON = 0x1;
constexpr UINT SHGFI_USEFILEATTRIBUTES = 0x10;
struct SHFILEINFOW {
    void* hIcon;
    int iIcon;
    DWORD dwAttributes;
    WCHAR szDisplayName[MAX_PATH];
    WCHAR szTypeName[80];
};
// The result is an integer to be cast to HIMAGELIST; the icon's index in that list is passed back
// in info->iIcon.
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);
