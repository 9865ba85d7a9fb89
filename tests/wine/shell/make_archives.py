#!/usr/bin/env python3
"""Makes the archives of the Windows shell suite with the real producers (Info-ZIP
zip, 7-Zip, bsdtar, Python's zipfile) into the folder given, with the tree they
hold beside them (tree/), which the suite compares byte for byte."""
import os
import shutil
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
shutil.rmtree(out, ignore_errors=True)
os.makedirs(out)

# The tree: text, binary data, an empty file, a nested folder, a name beyond ASCII.
tree = os.path.join(out, "tree")
files = {
    "readme.txt": b"Read me.\r\n",
    "Summary.js": b"// summary\n" * 400,
    "empty.txt": b"",
    "lib/binary.bin": bytes((i * 131 + 7) % 256 for i in range(70000)),
    "lib/deep/er/note.txt": b"deep\n",
    "lib/caf\u00e9.txt": "\u00e9t\u00e9\n".encode("utf-8"),
}
# Enough files that the copy shares them between threads.
for n in range(24):
    files["many/%02d/file%02d.txt" % (n % 3, n)] = (b"%d\n" % n) * (n * 97 + 1)
for rel, data in files.items():
    path = os.path.join(tree, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
os.makedirs(os.path.join(tree, "lib", "emptydir"))


def run(*args):
    subprocess.run(args, cwd=tree, check=True, stdout=subprocess.DEVNULL)


run("zip", "-q", "-r", "-X", os.path.join(out, "tree-zip.zip"), ".")
run("7z", "a", "-tzip", "-bd", os.path.join(out, "tree-7z.zip"), ".")
run("bsdtar", "--format", "zip", "-cf", os.path.join(out, "tree-bsdtar.zip"), ".")


def write(name, entries, method=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(os.path.join(out, name), "w", method) as z:
        for entry, data in entries:
            info = zipfile.ZipInfo(entry)
            info.create_system = 0  # made on MS-DOS/Windows
            info.external_attr = 0x10 if entry.endswith("/") else 0x20
            z.writestr(info, data)


# Both kinds of hidden: names with a leading dot, and entries with the MS-DOS
# hidden attribute (0x02), made on MS-DOS (host 0) and on Windows NTFS (host 10).
# The same bit on an entry made on Unix is no attribute of the system's.
with zipfile.ZipFile(os.path.join(out, "hidden-kinds.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for entry, system, attributes, data in [
            ("shown.js", 0, 0x20, b"// shown\n"),
            (".dotfile", 0, 0x20, b"dot\n"),
            (".config/", 0, 0x10, b""),
            (".config/settings.ini", 0, 0x20, b"[a]\n"),
            ("secret.js", 0, 0x22, b"// secret\n"),
            ("ntfs-hidden.js", 10, 0x22, b"// ntfs\n"),
            ("Hidden Folder/", 0, 0x12, b""),
            ("Hidden Folder/inside.txt", 0, 0x20, b"inside\n"),
            ("unix-bit.js", 3, (0o100644 << 16) | 0x02, b"// unix\n")]:
        info = zipfile.ZipInfo(entry)
        info.create_system = system
        info.external_attr = attributes
        z.writestr(info, data)

# One hostile name each, after a harmless entry that must not be written either.
hostile = {
    "climb": "../x.txt",
    "climb-backslash": "a\\..\\..\\x.txt",
    "drive": "C:\\x.txt",
    "server": "\\\\server\\share\\x.txt",
    "case-duplicate": "OK.TXT",
}
for label, name in hostile.items():
    write("hostile-%s.zip" % label, [("ok.txt", b"ok\n"), (name, b"evil\n")])

# Names Windows cannot hold, each after a harmless entry, written by Python's zipfile
# (as made on Windows) and by Info-ZIP zip from real files of that name on the build
# machine, where they are legal. The suite's table has the same labels.
unholdable = {
    "device": "aux.js",
    "device-bare": "CON",
    "device-deep": "sub/nul.txt",
    "device-com": "COM1.log",
    "device-superscript": "COM\u00b9.js",
    "device-console": "CONIN$",
    "device-space": "aux .js",
    "trailing-dot": "trail.js.",
    "trailing-space": "sp .js ",
    "drive-relative": "a:b.js",
    "stream": "notes.txt:hidden",
    "question": "q?.js",
    "less-than": "x<y.js",
    "control": "tab\t.js",
}
for label, name in unholdable.items():
    write("unholdable-%s-py.zip" % label, [("ok.txt", b"ok\n"), (name, b"bad\n")])
    made = os.path.join(out, "unholdable-files", label)
    os.makedirs(os.path.dirname(os.path.join(made, name)), exist_ok=True)
    with open(os.path.join(made, "ok.txt"), "wb") as f:
        f.write(b"ok\n")
    with open(os.path.join(made, name), "wb") as f:
        f.write(b"bad\n")
    subprocess.run(["zip", "-q", "-X", os.path.join(out, "unholdable-%s-zip.zip" % label),
                    "ok.txt", name], cwd=made, check=True, stdout=subprocess.DEVNULL)
# 256 UTF-16 units in one name, too many for NTFS (only a writer of names can make it:
# 512 bytes are too many for a file here); 255 are not.
write("unholdable-too-long-py.zip", [("ok.txt", b"ok\n"), ("\u00e9" * 256, b"bad\n")])
write("longest-name.zip", [("ok.txt", b"ok\n"), ("n" * 255, b"longest\n")])
write("longest-accented.zip", [("ok.txt", b"ok\n"), ("\u00e9" * 255, b"longest\n")])

# Symbolic links as zip -y stores them: one to a script beside it, one to a folder
# outside; the scripts beside them.
linked = os.path.join(out, "linked")
os.makedirs(os.path.join(linked, "tree"))
os.makedirs(os.path.join(linked, "outside"))
with open(os.path.join(linked, "outside", "foreign.js"), "wb") as f:
    f.write(b"// not the archive's\n")
for name in ["Summary.js", "Word Count.js"]:
    with open(os.path.join(linked, "tree", name), "wb") as f:
        f.write(("// %s\n" % name).encode())
os.symlink("Summary.js", os.path.join(linked, "tree", "link.js"))
os.symlink("../outside", os.path.join(linked, "tree", "Outside"))
subprocess.run(["zip", "-q", "-r", "-y", "-X", os.path.join(out, "links-zip.zip"), "."],
               cwd=os.path.join(linked, "tree"), check=True, stdout=subprocess.DEVNULL)

# Stored data with one byte changed after the CRC was taken; "good.txt" comes first
# in name order, which is the order entries are unpacked in.
write("crc.zip", [("good.txt", b"good\n"), ("spoiled.txt", b"0123456789" * 50)], zipfile.ZIP_STORED)
with open(os.path.join(out, "crc.zip"), "r+b") as f:
    data = bytearray(f.read())
    at = data.index(b"0123456789" * 50) + 123
    data[at] ^= 0x01
    f.seek(0)
    f.write(data)

# A folder and a file in it, for a destination whose "sub" is a junction.
write("sub.zip", [("sub/", b""), ("sub/inside.txt", b"inside\n"), ("top.txt", b"top\n")])

# A destination whose "sub" and "top.txt" are symbolic links made on the build
# machine (Wine cannot make a junction): Wine shows them as reparse points.
links = os.path.join(out, "links")
os.makedirs(os.path.join(links, "outside"))
os.makedirs(os.path.join(links, "dest"))
os.symlink("../outside", os.path.join(links, "dest", "sub"))
os.symlink("../outside/top.txt", os.path.join(links, "dest", "top.txt"))
