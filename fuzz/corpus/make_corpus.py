#!/usr/bin/env python3
"""Regenerates the seed inputs of the fuzz targets, made by real tools: the zip
command and Python's zipfile for archives, lwverblock and objcopy for version
blocks, and the store values as the registry calls write them.

    fuzz/corpus/make_corpus.py <path of lwverblock>

Run from anywhere; writes into the folders beside this script."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import warnings
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
DOS, UNIX = 0, 3


def out(target, name):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


# ---- Archives ----

def entry(name, data=b"", system=UNIX, attr=None, method=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name)
    info.create_system = system
    info.compress_type = method
    if attr is None:
        attr = (0o40755 << 16 | 0x10) if name.endswith("/") else (0o100644 << 16)
    info.external_attr = attr
    return info, data


def write_zip(name, entries, comment=b""):
    path = out("fuzz_zip", name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are wanted here
        with zipfile.ZipFile(path, "w") as z:
            z.comment = comment
            for info, data in entries:
                z.writestr(info, data)
    return path


def patch(path, old, new):
    """Replaces a stored name in the local and the central header (same length)."""
    data = open(path, "rb").read()
    assert len(old) == len(new) and data.count(old) == 2
    open(path, "wb").write(data.replace(old, new))


def archives():
    write_zip("hostile.zip", [
        entry("ok.txt", b"ok\n"),
        entry("../evil", b"evil\n"),
        entry("/abs", b"abs\n"),
        entry("C:\\x", b"drive\n"),
        entry("a\\..\\..\\x", b"climb\n"),
        entry("./dot/./y//z", b"dots\n"),
    ])
    write_zip("dos-hidden.zip", [
        entry("visible.txt", b"visible\n", DOS, 0x20),
        entry("secret.txt", b"secret\n", DOS, 0x22),
        entry("Hidden Folder/", b"", DOS, 0x12),
        entry("Hidden Folder/inner.txt", b"inner\n", DOS, 0x20),
        entry("Sub/.dotfile", b"dot\n", DOS, 0x20),
    ])
    write_zip("duplicate.zip", [entry("a.txt", b"first\n"), entry("a.txt", b"second\n")])
    write_zip("file-and-folder.zip", [entry("lib", b"a file\n"), entry("lib/x.js", b"x\n")])
    write_zip("stored-comment.zip", [
        entry("Summary.js", b"// summary\n" * 8, method=zipfile.ZIP_STORED),
        entry("Library/", b""),
        entry("Library/util.js", b"// util\n"),
    ], comment=b"an archive comment")
    write_zip("link-name.zip", [entry("lnk/escape.txt", b"through the link\n"),
                                entry(".keep", b"overwrite\n")])
    nul = write_zip("nul-name.zip", [entry("ok.txt", b"ok\n"), entry("evil.sh#.txt", b"#!\n")])
    patch(nul, b"evil.sh#.txt", b"evil.sh\0.txt")
    cp437 = write_zip("cp437.zip", [entry("M#nchen.txt", b"cp437\n")])
    patch(cp437, b"M#nchen.txt", b"M\x81nchen.txt")

    # The zip command: a tree of scripts, a symbolic link, a password.
    work = tempfile.mkdtemp()
    try:
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "Library", "Deep"))
        files = {"readme.txt": "Read me.\n", "LWTools.js": "// tools\n",
                 "Summary.js": "// summary\n", ".hidden.js": "// hidden\n",
                 "Library/util.js": "// util\n", "Library/Deep/deep.js": "// deep\n"}
        for rel, text in files.items():
            with open(os.path.join(tree, rel), "w") as f:
                f.write(text)
        os.symlink("../../etc/passwd", os.path.join(tree, "link.js"))

        def run_zip(name, args, names):
            path = out("fuzz_zip", name)
            if os.path.exists(path):
                os.remove(path)
            subprocess.run(["zip", "-q", "-X", *args, path, *names], cwd=tree, check=True)

        run_zip("tree.zip", [], sorted(files))
        run_zip("symlink.zip", ["-y"], ["Summary.js", "link.js"])
        run_zip("encrypted.zip", ["-P", "secret"], ["Summary.js", "Library/util.js"])
        os.remove(os.path.join(tree, "link.js"))
        other_writers(tree)
    finally:
        shutil.rmtree(work)


def other_writers(tree):
    """The layouts other writers use: data descriptors and a "./" entry (bsdtar), zip
    writing to a pipe, Zip64 records, and an archive as made on Windows."""
    def run(name, command):
        path = out("fuzz_zip", name)
        if os.path.exists(path):
            os.remove(path)
        subprocess.run(command.format(out=path), shell=True, cwd=tree, check=True)

    pyzip = os.path.join(HERE, "..", "..", "tests", "runs", "pyzip.py")
    run("bsdtar.zip", "bsdtar --format zip -cf {out} .")
    run("zip-pipe.zip", "zip -q -r -X - . | cat > {out}")
    run("python-zip64.zip", sys.executable + " " + pyzip + " zip64 . {out}")
    run("python-windows.zip", sys.executable + " " + pyzip + " windows . {out}")


# Descriptions of entries that fuzz_zip writes into a consistent archive: per entry
# a kind byte (see fuzz_zip.cpp), the name's length and bytes, the data's length and bytes.
UNIX_FILE, UNIX_DIR, UNIX_LINK, DOS_FILE, DOS_HIDDEN, DOS_DIR, UNIX_FIFO, NO_ATTRIBUTES = range(8)
UTF8, ENCRYPTED, DEFLATED, UNKNOWN_METHOD, BAD_CRC = 0x08, 0x10, 0x20, 0x40, 0x80


def described(name, entries):
    with open(out("fuzz_zip", name), "wb") as f:
        for kind, entry_name, data in entries:
            f.write(bytes([kind, len(entry_name)]) + entry_name + bytes([len(data)]) + data)


def descriptions():
    described("entries-tree.bin", [
        (UNIX_FILE, b"readme.txt", b"Read me.\n"),
        (UNIX_DIR, b"Library/", b""),
        (UNIX_FILE, b"Library/util.js", b"// util\n"),
        (UNIX_FILE, b".hidden.js", b"// hidden\n"),
        (DOS_HIDDEN, b"secret.txt", b"secret\n"),
        (DOS_DIR, b"Win\\Sub\\", b""),
        (DOS_FILE, b"Win\\Sub\\x.js", b"x\n"),
        (UNIX_FILE | UTF8, "\u00dcber.js".encode(), b"utf-8\n"),
        (NO_ATTRIBUTES, b"M\x81nchen.txt", b"cp437\n"),
    ])
    described("entries-hostile.bin", [
        (UNIX_FILE, b"ok.txt", b"ok\n"),
        (UNIX_FILE, b"../evil", b"evil\n"),
        (UNIX_FILE, b"/abs", b"abs\n"),
        (DOS_FILE, b"C:\\x", b"drive\n"),
        (DOS_FILE, b"a\\..\\..\\x", b"climb\n"),
        (UNIX_FILE, b"lnk/escape.txt", b"through the planted link\n"),
        (UNIX_LINK, b"link.js", b"../../outside"),
        (UNIX_FIFO, b"fifo", b""),
        (UNIX_FILE, b"nul\0name", b""),
    ])
    described("entries-damaged.bin", [
        (UNIX_FILE | BAD_CRC, b"crc.txt", b"The quick brown fox.\n"),
        (UNIX_FILE | ENCRYPTED, b"encrypted.txt", b"0123456789ab secret"),
        (UNIX_FILE | UNKNOWN_METHOD, b"method.txt", b"?"),
        (UNIX_FILE | DEFLATED, b"deflated.txt", b"\x4b\x04\x00"),
    ])
    described("entries-conflicts.bin", [
        (UNIX_FILE, b"a.txt", b"first\n"),
        (UNIX_FILE, b"./a.txt", b"second\n"),
        (UNIX_FILE, b"lib", b"a file\n"),
        (UNIX_FILE, b"lib/x.js", b"x\n"),
        (UNIX_FILE, b"", b"empty name\n"),
    ])


# ---- Version blocks ----

def blocks(verblock):
    work = tempfile.mkdtemp()
    try:
        shipped = os.path.join(HERE, "..", "..", "res", "version.json")
        block = out("fuzz_version", "shipped.bin")
        subprocess.run([verblock, shipped, block], check=True)

        data = json.load(open(shipped))
        data["fileFlags"] = ["debug", "prerelease"]
        data["translations"] = [{"language": "0x0407", "codePage": 1252},
                                {"language": "0x0409", "codePage": 1200}]
        data["stringTables"].append({"key": "040704e4", "strings": [
            ["ProductName", "Skripte \U0001D4AE \u00fc"], ["LegalCopyright", ""]]})
        variant = os.path.join(work, "variant.json")
        json.dump(data, open(variant, "w"))
        subprocess.run([verblock, variant, out("fuzz_version", "two-tables.bin")], check=True)

        # A whole ELF file carrying the block, as the program's file does.
        source = os.path.join(work, "empty.c")
        open(source, "w").write("int lw_fuzz_seed;\n")
        obj = out("fuzz_version", "object-with-block.o")
        subprocess.run(["cc", "-c", "-o", obj, source], check=True)
        subprocess.run(["objcopy", "--add-section", ".lwversion=" + block,
                        "--set-section-flags", ".lwversion=contents,readonly,noload",
                        "--strip-all", obj], check=True)
    finally:
        shutil.rmtree(work)


# ---- Store values: type (8 bytes), storage flag, name length, name, data ----

def utf16(text):
    return text.encode("utf-16-le")


def value(name, type_, data, as_text=False, value_name=b"Summary"):
    with open(out("fuzz_store", name), "wb") as f:
        f.write(struct.pack("<qBB", type_, 1 if as_text else 0, len(value_name)))
        f.write(value_name + data)


def values():
    REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 2, 3, 4, 7
    value("path.bin", REG_SZ, utf16("/home/user/Scripts/Summary.js\0"))
    value("expand-surrogates.bin", REG_EXPAND_SZ, utf16("$HOME/\U0001D4AEcripts\0"))
    value("multi.bin", REG_MULTI_SZ, utf16("a\0bc\0\0"))
    value("dword.bin", REG_DWORD, struct.pack("<I", 0x12345678))
    value("binary.bin", REG_BINARY, bytes(range(7)))
    value("odd-lone-surrogate.bin", REG_SZ, b"A\x00\x00\xd8B\x00\x00\xdcZ")
    value("unterminated-as-text.bin", REG_SZ, b"plain UTF-8 text, no terminator", as_text=True)
    value("wide-type.bin", 0x1_0000_0001, utf16("type past 32 bits\0"))
    value("empty.bin", REG_SZ, b"", value_name=b"")
    value("bad-name.bin", REG_SZ, utf16("x\0"), value_name=b"Sum\xffmary\xc3")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    archives()
    descriptions()
    blocks(sys.argv[1])
    values()


if __name__ == "__main__":
    main()
