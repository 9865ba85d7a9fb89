#!/usr/bin/env python3
"""Writes a folder as a zip archive with Python's zipfile, the way different writers
lay it out. Usage: pyzip.py MODE FOLDER ARCHIVE

  plain    seekable file: sizes in the local headers
  stream   a stream that cannot seek: sizes in data descriptors after the data
  zip64    Zip64 extra fields in the local headers (force_zip64), and a central
           directory whose sizes and offsets all live in Zip64 extra fields, with
           the Zip64 end records, as writers lay out archives past 4 GiB
  windows  as archives made on Windows: host system MS-DOS, '\\' as the separator,
           MS-DOS attributes (0x10 folder, 0x20 file), one more top-level file
           hidden by its attribute (0x02); one folder is marked by its attribute
           alone, without a trailing separator
"""
import os
import struct
import sys
import zipfile


class Unseekable:
    """Only write(): zipfile then writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()


def walk(folder):
    """(relative path with '/', is_dir) for every entry, parents first."""
    out = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        rel = os.path.relpath(root, folder)
        prefix = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        for d in dirs:
            out.append((prefix + d, True))
        for f in sorted(files):
            out.append((prefix + f, False))
    return out


def read(folder, rel):
    with open(os.path.join(folder, rel), "rb") as f:
        return f.read()


def write_entries(zf, folder, mode):
    for rel, is_dir in walk(folder):
        if mode == "windows":
            name = rel.replace("/", "\\")
            if is_dir and not rel.endswith("Empty"):
                name += "\\"
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 17, 12, 0, 0))
            info.create_system = 0
            info.external_attr = 0x10 if is_dir else 0x20
        else:
            info = zipfile.ZipInfo(rel + ("/" if is_dir else ""),
                                   date_time=(2024, 5, 17, 12, 0, 0))
            info.create_system = 3
            info.external_attr = ((0o40755 << 16) | 0x10) if is_dir else (0o100644 << 16)
        if is_dir:
            zf.writestr(info, b"")
            continue
        info.compress_type = zipfile.ZIP_DEFLATED
        with zf.open(info, "w", force_zip64=(mode == "zip64")) as out:
            out.write(read(folder, rel))
    if mode == "windows":
        # Hidden by its MS-DOS attribute, not by its name.
        info = zipfile.ZipInfo("Thumbs.db", date_time=(2024, 5, 17, 12, 0, 0))
        info.create_system = 0
        info.external_attr = 0x22
        zf.writestr(info, b"thumbnails")


def zip64_central_directory(path):
    """Moves every entry's sizes and offset into a Zip64 extra field of the central
    directory and ends the archive with the Zip64 end record and locator."""
    data = open(path, "rb").read()
    eocd = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, eocd + 10)
    pos, central = cd_offset, b""
    for _ in range(count):
        fields = list(struct.unpack_from("<IHHHHHHIIIHHHHHII", data, pos))
        name_len, extra_len, comment_len = fields[10], fields[11], fields[12]
        name = data[pos + 46:pos + 46 + name_len]
        extra = data[pos + 46 + name_len:pos + 46 + name_len + extra_len]
        comment = data[pos + 46 + name_len + extra_len:pos + 46 + name_len + extra_len +
                       comment_len]
        pos += 46 + name_len + extra_len + comment_len
        kept, x = b"", 0
        while x + 4 <= len(extra):  # drop an existing Zip64 field
            fid, flen = struct.unpack_from("<HH", extra, x)
            if fid != 1:
                kept += extra[x:x + 4 + flen]
            x += 4 + flen
        csize, usize, offset = fields[8], fields[9], fields[16]
        zip64 = struct.pack("<HHQQQ", 1, 24, usize, csize, offset)
        fields[1] = (fields[1] & 0xFF00) | 45  # made by: same system, version 4.5
        fields[2] = 45  # needed to extract
        fields[8] = fields[9] = fields[16] = 0xFFFFFFFF
        fields[11] = len(zip64 + kept)
        central += struct.pack("<IHHHHHHIIIHHHHHII", *fields) + name + zip64 + kept + comment
    end64 = cd_offset + len(central)
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count,
                         len(central), cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path, "wb") as f:
        f.write(data[:cd_offset] + central + record + locator + end)


def main():
    mode, folder, archive = sys.argv[1:4]
    with open(archive, "wb") as f:
        target = Unseekable(f) if mode == "stream" else f
        with zipfile.ZipFile(target, "w") as zf:
            write_entries(zf, folder, mode)
    if mode == "zip64":
        zip64_central_directory(archive)


if __name__ == "__main__":
    main()
