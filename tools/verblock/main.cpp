// lwverblock: turns the version data of res/ (JSON) into version-block bytes.
//   lwverblock <data.json> <out.bin>
// The output is written only when its bytes change, so dependants relink only then.
#include "verblock.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Throws to the catch block in main, which prints the message and makes the exit code 1. Being
// noreturn, it lets callers carry on as if the checked condition held.
[[noreturn]] void Fail(const std::string& message) {
    throw std::runtime_error(message);
}

// QJsonValue::toString() gives an empty string for other JSON types, so without the check a
// missing or numeric entry would pass as blank text.
std::u16string Text(const QJsonValue& v, const char* what) {
    if (!v.isString())
        Fail(std::string(what) + " must be a string");
    return v.toString().toStdU16String();
}

// Numbers may be written as JSON numbers or as text ("0x0409", "1200").
std::uint32_t Number(const QJsonValue& v, const char* what, std::uint32_t max) {
    // Stays -1 for a missing value or another JSON type, which the range check below then rejects.
    qint64 n = -1;
    if (v.isDouble()) {
        double d = v.toDouble();
        // Only whole numbers survive the round trip: 1033.0 is kept, while 1.5 truncates to 1,
        // differs and leaves n at -1.
        if (d >= 0 && d == static_cast<double>(static_cast<qint64>(d)))
            n = static_cast<qint64>(d);
    } else if (v.isString()) {
        bool ok = false;
        // Base 0 follows the C prefixes: "0x0409" gives 1033, "1200" gives 1200, and a leading 0
        // means octal.
        n = v.toString().toLongLong(&ok, 0);
        if (!ok)
            n = -1;
    }
    // The sign is tested first, so the unsigned comparison never sees a wrapped negative.
    if (n < 0 || static_cast<std::uint64_t>(n) > max)
        Fail(std::string(what) + " must be a number from 0 to " + std::to_string(max));
    return static_cast<std::uint32_t>(n);
}

// A missing or non-string entry becomes empty text, which ParseVersion refuses, so both versions
// are mandatory.
void Version(const QJsonObject& o, const char* name, std::uint16_t out[4]) {
    if (!verblock::ParseVersion(o.value(name).toString().toStdString(), out))
        Fail(std::string(name) + " must read a.b.c.d");
}

// ORs the named bits together: ["debug", "patched"] gives 0x01 | 0x04 = 0x05. Repeating a name
// changes nothing, and an absent list gives 0.
std::uint32_t Flags(const QJsonValue& v) {
    static const std::pair<const char*, std::uint32_t> kFlags[] = {
        {"debug", 0x01},        {"prerelease", 0x02},   {"patched", 0x04},
        {"privatebuild", 0x08}, {"infoinferred", 0x10}, {"specialbuild", 0x20}};
    std::uint32_t flags = 0;
    for (const QJsonValue& f : v.toArray()) {
        bool known = false;
        for (auto [name, bit] : kFlags)
            if (f.toString() == QLatin1String(name)) {
                flags |= bit;
                known = true;
            }
        if (!known)
            Fail("unknown file flag: " + f.toString().toStdString());
    }
    return flags;
}

// fileFlagsMask, fileSubtype and fileDate are not read from the JSON and keep their VersionInfo
// defaults.
verblock::VersionInfo Parse(const QJsonObject& o) {
    verblock::VersionInfo info;
    Version(o, "fileVersion", info.fileVersion);
    Version(o, "productVersion", info.productVersion);
    info.fileFlags = Flags(o.value("fileFlags"));
    // Number rejects an absent value, so the contains() test is what makes this field optional.
    if (o.contains("fileOS"))
        info.fileOS = Number(o.value("fileOS"), "fileOS", 0xFFFFFFFFu);
    if (o.contains("fileType"))
        info.fileType = Number(o.value("fileType"), "fileType", 0xFFFFFFFFu);
    for (const QJsonValue& t : o.value("translations").toArray()) {
        QJsonObject pair = t.toObject();
        info.translations.emplace_back(
            static_cast<std::uint16_t>(Number(pair.value("language"), "language", 0xFFFF)),
            static_cast<std::uint16_t>(Number(pair.value("codePage"), "codePage", 0xFFFF)));
    }
    for (const QJsonValue& t : o.value("stringTables").toArray()) {
        QJsonObject table = t.toObject();
        verblock::StringTable st;
        st.key = Text(table.value("key"), "a string table's key");
        for (const QJsonValue& s : table.value("strings").toArray()) {
            QJsonArray pair = s.toArray();
            // Pairs in an array keep the strings in their written order, which the block then
            // follows.
            if (pair.size() != 2)
                Fail("a string is a [name, value] pair");
            st.strings.emplace_back(Text(pair[0], "a string's name"),
                                    Text(pair[1], "a string's value"));
        }
        info.stringTables.push_back(std::move(st));
    }
    return info;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lwverblock <data.json> <out.bin>\n");
        return 2;
    }
    try {
        QFile in(QString::fromLocal8Bit(argv[1]));
        if (!in.open(QIODevice::ReadOnly))
            Fail("cannot read " + std::string(argv[1]));
        QJsonParseError error;
        QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &error);
        if (!doc.isObject())
            Fail("not a JSON object: " + error.errorString().toStdString());
        // Parsing and building finish before the output is opened for writing, so bad input leaves
        // an existing file untouched.
        std::vector<std::uint8_t> bytes = verblock::Build(Parse(doc.object()));

        std::ifstream old(argv[2], std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. A file that
        // could not be opened yields no bytes.
        std::vector<std::uint8_t> current((std::istreambuf_iterator<char>(old)),
                                          std::istreambuf_iterator<char>());
        if (old && current == bytes)
            return 0;
        // Released before the same path is reopened and truncated.
        old.close();
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Flushing pushes buffered bytes out while an error can still be reported; a failed open
        // or write also shows up here, since the stream keeps its error state.
        if (!out.flush())
            Fail("cannot write " + std::string(argv[2]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lwverblock: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
