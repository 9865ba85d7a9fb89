#!/usr/bin/env python3
"""Writes the Windows resource script of the program from the repository's data.

  make-rc.py --templates res/templates.json --version res/version.json
             --icon res/icons/16.png ... --out build/res/lwres.rc

Next to the script it writes the icon (<out stem>.ico) and the application
manifest (<out stem>.manifest), which the script names by absolute path.
res/templates.json stays the one source of the page templates: the Qt back end
reads it at run time, the Windows build compiles it into DIALOGEX resources.
Standard library only; fails loudly on a kind or style word it does not know,
so that a typo in the JSON never turns into a silently different page.
"""

import argparse
import json
import os
import struct
import sys
import zlib

IDR_MAINFRAME = 128

# The style of a wizard page: a child with a caption, created disabled. The
# property sheet takes its title from the caption, and when it creates the page
# it adds DS_CONTROL and drops the caption and WS_DISABLED itself (DS_CONTROL in
# the template would drop the caption from a page made with CreateDialog).
# DS_SHELLFONT maps "MS Shell Dlg" to the system's dialog face.
PAGE_STYLE = ["DS_SHELLFONT", "WS_CHILD", "WS_DISABLED", "WS_CAPTION"]

# Style words shared by every kind of control.
COMMON_STYLES = {
    "visible": "WS_VISIBLE",
    "group": "WS_GROUP",
    "tabstop": "WS_TABSTOP",
    "border": "WS_BORDER",
    "disabled": "WS_DISABLED",
}

# kind -> (window class, styles always set, style words of its own)
KINDS = {
    "static": ("Static", [], {"noprefix": "SS_NOPREFIX"}),
    "edit": ("Edit", ["ES_LEFT"], {
        "autohscroll": "ES_AUTOHSCROLL",
        "autovscroll": "ES_AUTOVSCROLL",
        "multiline": "ES_MULTILINE",
        "readonly": "ES_READONLY",
        "password": "ES_PASSWORD",
    }),
    "button": ("Button", ["BS_PUSHBUTTON"], {}),
    "progress": ("msctls_progress32", [], {"smooth": "PBS_SMOOTH"}),
    "listview": ("SysListView32", [], {
        "report": "LVS_REPORT",
        "nocolumnheader": "LVS_NOCOLUMNHEADER",
        "shareimagelists": "LVS_SHAREIMAGELISTS",
        "alignleft": "LVS_ALIGNLEFT",
        "singlesel": "LVS_SINGLESEL",
        "showselalways": "LVS_SHOWSELALWAYS",
        "nosortheader": "LVS_NOSORTHEADER",
    }),
}

STATIC_ALIGN = {"left": "SS_LEFT", "center": "SS_CENTER", "right": "SS_RIGHT"}

FILE_FLAGS = {
    "debug": "VS_FF_DEBUG",
    "prerelease": "VS_FF_PRERELEASE",
    "patched": "VS_FF_PATCHED",
    "privatebuild": "VS_FF_PRIVATEBUILD",
    "infoinferred": "VS_FF_INFOINFERRED",
    "specialbuild": "VS_FF_SPECIALBUILD",
}


class DataError(Exception):
    pass


def rc_string(text):
    """A quoted resource-script string. The script is UTF-8 (code page 65001);
    a quote is doubled, control characters become C escapes."""
    out = []
    for ch in text:
        if ch == '"':
            out.append('""')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ch == "\x7f":
            out.append("\\%03o" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def rc_path(path):
    return rc_string(os.path.abspath(path).replace("\\", "/"))


def control_line(dialog_id, c):
    where = "dialog %s, control %s" % (dialog_id, c.get("id", c.get("text", "?")))
    kind = c.get("kind")
    if kind not in KINDS:
        raise DataError("%s: unknown kind %r" % (where, kind))
    cls, styles, own = KINDS[kind]
    styles = list(styles)
    if kind == "static":
        align = c.get("align", "left")
        if align not in STATIC_ALIGN:
            raise DataError("%s: unknown alignment %r" % (where, align))
        styles.append(STATIC_ALIGN[align])
    elif "align" in c:
        raise DataError("%s: alignment is for static texts only" % where)
    for word in c.get("style", []):
        flag = own.get(word) or COMMON_STYLES.get(word)
        if flag is None:
            raise DataError("%s: unknown style word %r for a %s" % (where, word, kind))
        if flag not in styles:
            styles.append(flag)
    # CONTROL implies WS_CHILD | WS_VISIBLE, as in every resource script: the
    # pages use every control of their templates, whether or not the JSON
    # lists "visible" for it.
    rect = c.get("rect")
    if not (isinstance(rect, list) and len(rect) == 4 and all(isinstance(v, int) for v in rect)):
        raise DataError("%s: rect must be four whole numbers" % where)
    cid = c.get("id", -1)
    if not isinstance(cid, int):
        raise DataError("%s: id must be a whole number" % where)
    return "    CONTROL %s, %d, %s, %s, %d, %d, %d, %d" % (
        rc_string(c.get("text", "")), cid, rc_string(cls),
        " | ".join(styles) if styles else "0", *rect)


def dialogs_rc(templates):
    dialogs = templates.get("dialogs")
    if not isinstance(dialogs, dict) or not dialogs:
        raise DataError("templates: no dialogs")
    lines = []
    for key in sorted(dialogs, key=int):
        d = dialogs[key]
        size = d.get("size")
        if not (isinstance(size, list) and len(size) == 2):
            raise DataError("dialog %s: size must be [width, height]" % key)
        font = d.get("font", {"size": 8, "face": "MS Shell Dlg"})
        lines.append("%d DIALOGEX 0, 0, %d, %d" % (int(key), size[0], size[1]))
        lines.append("STYLE " + " | ".join(PAGE_STYLE))
        lines.append("CAPTION " + rc_string(d.get("caption", "")))
        lines.append("FONT %d, %s, %d, %d, 0x%x" % (
            font["size"], rc_string(font["face"]), font.get("weight", 400),
            1 if font.get("italic") else 0, font.get("charset", 1)))
        lines.append("BEGIN")
        for c in d.get("controls", []):
            lines.append(control_line(key, c))
        lines.append("END")
        lines.append("")
    return lines


def version_numbers(text, what):
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) < 65536 for p in parts):
        raise DataError("version: %s %r is not four numbers below 65536" % (what, text))
    return ", ".join(parts)


def version_rc(version):
    flags = []
    for word in version.get("fileFlags", []):
        if word not in FILE_FLAGS:
            raise DataError("version: unknown file flag %r" % word)
        flags.append(FILE_FLAGS[word])
    lines = [
        "VS_VERSION_INFO VERSIONINFO",
        "FILEVERSION " + version_numbers(version["fileVersion"], "fileVersion"),
        "PRODUCTVERSION " + version_numbers(version["productVersion"], "productVersion"),
        "FILEFLAGSMASK VS_FFI_FILEFLAGSMASK",
        "FILEFLAGS " + (" | ".join(flags) if flags else "0x0L"),
        "FILEOS VOS_NT_WINDOWS32",
        "FILETYPE VFT_APP",
        "FILESUBTYPE VFT2_UNKNOWN",
        "BEGIN",
        "    BLOCK \"StringFileInfo\"",
        "    BEGIN",
    ]
    for table in version.get("stringTables", []):
        lines.append("        BLOCK " + rc_string(table["key"]))
        lines.append("        BEGIN")
        for name, value in table.get("strings", []):
            lines.append("            VALUE %s, %s" % (rc_string(name), rc_string(value)))
        lines.append("        END")
    lines.append("    END")
    translations = version.get("translations", [])
    if translations:
        pairs = ", ".join("%s, %d" % (t["language"], int(str(t["codePage"]), 0))
                          for t in translations)
        lines += [
            "    BLOCK \"VarFileInfo\"",
            "    BEGIN",
            "        VALUE \"Translation\", " + pairs,
            "    END",
        ]
    lines.append("END")
    lines.append("")
    return lines


# ---- Icon ----

def png_info(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise DataError("icon: not a PNG file")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    return width, height, depth, colour, interlace


def png_rgba(data):
    """Pixels of an 8-bit RGBA, non-interlaced PNG as rows of bytes, top row first."""
    width, height, depth, colour, interlace = png_info(data)
    if depth != 8 or colour != 6 or interlace != 0:
        raise DataError("icon: only 8-bit RGBA non-interlaced PNG can be turned into a bitmap")
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride, bpp = width * 4, 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
            elif kind != 0:
                raise DataError("icon: bad PNG filter %d" % kind)
        rows.append(bytes(line))
        prev = line
    return width, height, rows


def icon_bitmap(data):
    """A 32-bit icon bitmap (BITMAPINFOHEADER, BGRA bottom-up, AND mask) of a PNG."""
    width, height, rows = png_rgba(data)
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for x in range(width):
            r, g, b, a = row[4 * x:4 * x + 4]
            pixels += bytes((b, g, r, a))
    # The alpha channel decides; the mask only matters to loaders that ignore it.
    mask_stride = ((width + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def make_ico(pngs):
    """An .ico holding every size: bitmaps below 256 pixels, which every loader
    reads, and the 256-pixel image as PNG data, which keeps the file small."""
    images = []
    for path in pngs:
        with open(path, "rb") as f:
            data = f.read()
        width, height, *_ = png_info(data)
        if width != height or width > 256:
            raise DataError("icon: %s is %dx%d, not square up to 256" % (path, width, height))
        images.append((width, data if width == 256 else icon_bitmap(data)))
    images.sort(key=lambda i: i[0])
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    for _, blob in images:
        out += blob
    return out


MANIFEST = """<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="{name}" version="{version}" processorArchitecture="amd64"/>
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0"
                        processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <supportedOS Id="{{e2011457-1546-43c5-a5fe-008deee3d3f0}}"/><!-- Vista -->
      <supportedOS Id="{{35138b9a-5d96-4fbd-8e2d-a2440225f93a}}"/><!-- 7 -->
      <supportedOS Id="{{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}}"/><!-- 8 -->
      <supportedOS Id="{{1f676c76-80e1-4239-95bb-83d0f6d0da78}}"/><!-- 8.1 -->
      <supportedOS Id="{{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}}"/><!-- 10 and 11 -->
    </application>
  </compatibility>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <dpiAware xmlns="http://schemas.microsoft.com/SMI/2005/WindowsSettings">true/pm</dpiAware>
      <dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2, PerMonitor</dpiAwareness>
    </windowsSettings>
  </application>
</assembly>
"""


def manifest(version):
    name = "LWScriptInstaller"
    for table in version.get("stringTables", []):
        for key, value in table.get("strings", []):
            if key == "InternalName":
                name = os.path.splitext(value)[0]
    # Only letters, digits, dots and dashes are safe in an assembly name.
    name = "".join(ch if ch.isalnum() or ch in ".-" else "." for ch in name)
    return MANIFEST.format(name=name, version=version["fileVersion"])


def write_file(path, data):
    # Always written, so that each output is newer than the inputs that made it.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--templates", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--icon", action="append", default=[], help="a square PNG; repeat per size")
    parser.add_argument("--out", required=True, help="the resource script to write")
    args = parser.parse_args(argv)

    try:
        with open(args.templates, encoding="utf-8") as f:
            templates = json.load(f)
        with open(args.version, encoding="utf-8") as f:
            version = json.load(f)
        stem = os.path.splitext(args.out)[0]
        ico_path, manifest_path = stem + ".ico", stem + ".manifest"
        lines = [
            "// Generated by tools/winres/make-rc.py from %s and %s; edit those instead."
            % (os.path.basename(args.templates), os.path.basename(args.version)),
            "#pragma code_page(65001)",
            "#include <windows.h>",
            "#include <commctrl.h>",
            "",
            "#define IDR_MAINFRAME %d" % IDR_MAINFRAME,
            "",
            "LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US",
            "",
        ]
        if args.icon:
            write_file(ico_path, make_ico(args.icon))
            lines += ["IDR_MAINFRAME ICON " + rc_path(ico_path), ""]
        write_file(manifest_path, manifest(version).encode("utf-8"))
        lines += ["CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST " + rc_path(manifest_path), ""]
        lines += dialogs_rc(templates)
        lines += version_rc(version)
    except (OSError, ValueError, KeyError, TypeError, DataError) as e:
        print("make-rc.py: %s" % e, file=sys.stderr)
        return 1
    write_file(args.out, "\n".join(lines).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
