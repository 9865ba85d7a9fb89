/*
 * Writes zip archives for tests and turns a folder tree into a map that compares with ==. MakeZip
 * adds the entries to a libzip handle in order, and the archive reaches the disk at zip_close.
 * Snapshot keys what it finds by relative path, so trees under different roots can be compared.
 */
#include "ziptest.h"

#include "testsupport.h"

#include <stdexcept>
#include <zip.h>

namespace fs = std::filesystem;

namespace lwtest {

void MakeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
    if (entries.empty()) {
        // 4 signature bytes and 18 zero bytes make the 22 bytes of an end record.
        WriteFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
        return;
    }
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za)
        throw std::runtime_error("zip_open failed");
    for (const ZipEntry& e : entries) {
        zip_int64_t index;
        if (!e.name.empty() && e.name.back() == '/') {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // libzip borrows the bytes (last argument 0) and reads them at zip_close, so `entries`
            // must live until then.
            zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            // A successful add takes over the source; after a failed one it is still ours to free.
            if (index < 0)
                zip_source_free(src);
        }
        if (index < 0)
            throw std::runtime_error("cannot add " + e.name);
        if (e.store)
            zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (e.attributes)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                             e.attributes->first, e.attributes->second);
    }
    if (zip_close(za) != 0)
        throw std::runtime_error("zip_close failed");
}

std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // Links are tested first, since is_directory follows them.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = ReadFile(it->path());
    }
    return out;
}

} // namespace lwtest
