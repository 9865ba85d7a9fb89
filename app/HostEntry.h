// What the host's entries can carry.
#pragma once

#include <string_view>

// The host reads each script's entry as "name","folder/file" with no escaping: a
// double quote or a control character in a name or a folder would give it an entry
// it cannot read. True when `text` holds neither.
inline bool HostCanCarry(std::wstring_view text) {
    for (wchar_t c : text)
        if (c == L'"' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}
