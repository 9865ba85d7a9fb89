/*
 * Gives fuzz targets a scratch folder, file writing and failure reporting. The folder comes into
 * being with the first call of Scratch and goes with the static holder's destructor. Set-up and
 * write errors abort at once, after a line on stderr.
 */
#include "fuzzsupport.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace lwfuzz {

namespace {

fs::path MakeScratch() {
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR counts: /var/tmp gives /var/tmp/lwfuzz-XXXXXX, while "work" falls
    // back to /tmp. mkdtemp overwrites the X's in place, so the pattern must be a writable string.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lwfuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

struct ScratchHolder {
    fs::path path = MakeScratch();
    ~ScratchHolder() { RemoveTree(path); }
};

} // namespace

const fs::path& Scratch() {
    static ScratchHolder holder;
    return holder.path;
}

void WriteBytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    std::size_t done = 0;
    while (done < size) {
        // write may take fewer bytes than asked, so each round goes on from `done`. Size 0 skips
        // the loop and leaves an empty file.
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

void RemoveTree(const fs::path& path) {
    // The error_code form reports failures without throwing a filesystem_error, which matters
    // because ScratchHolder's destructor calls this.
    std::error_code ec;
    fs::remove_all(path, ec);
}

void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: broken promise: %s\n", file, line, what.c_str());
    std::abort();
}

} // namespace lwfuzz
