// Unpacking benchmark: three archives, (a) 2,000 small files in nested folders,
// (b) 256 MiB in five large files (both made with libzip) and (c) 5,000 files of
// 1-4 KiB made by `zip -r`, unpacked into a fresh folder by the Scripts page's
// extraction sequence (bind, enumerate, item array, file operation), by
// `unzip -q -o` and by `bsdtar -xf`, interleaved. Each runs as a child process of
// its own (the layer through --once), so that wall time and CPU time (user + system,
// from wait4) are measured the same way for all three. Prints the medians and the
// ratios.
//
// Usage: bench_unzip [runs (default 7)]
//        bench_unzip --once ARCHIVE DEST   (the layer alone, once: for profilers)
#include "app/BindToShellFolder.h"
#include "shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

// Builds three archives of generated text, then times three ways of unpacking each one. main makes
// the archives first. Each Archive carries the file count and byte total that Check later compares
// with what was unpacked. For every round it goes through kMethods, whose entries start a child
// through Run and hand back its CPU time, while main takes the wall time around the call. The
// layer's entry starts this same program with --once, which makes main call Extract and exit at
// once. g_self must therefore be set before the first round.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Text that deflates to about a third: words and numbers from a fixed generator.
std::string SampleText(std::size_t bytes, std::uint32_t seed) {
    static const char* kWords[] = {"script", "menu",  "folder", "archive", "value", "lumen",
                                   "wright", "entry", "the",    "of",      "and",   "copy",
                                   "page",   "next",  "cancel", "install", "var",   "function"};
    std::string out;
    // One pass adds at most 16 characters past the limit: a word of 8, a separator and a number of
    // 7 digits. The 32 spare bytes therefore keep the string from reallocating.
    out.reserve(bytes + 32);
    // The arithmetic wraps at 32 bits. The multiplier is odd, so different seeds give different
    // starting states, and the same seed gives the same text on every run.
    std::uint32_t x = seed * 2654435761u + 1;
    while (out.size() < bytes) {
        x = x * 1664525u + 1013904223u;
        // Different bits of x drive each choice: the upper 16 pick the word, bits 8 to 10 make one
        // separator in eight a newline, and bits 12 and 13 add a number after about one word in
        // four.
        out += kWords[(x >> 16) % (sizeof kWords / sizeof *kWords)];
        out += (x & 0x700) ? ' ' : '\n';
        if ((x & 0x3000) == 0)
            out += std::to_string(x % 1000003);
    }
    out.resize(bytes);
    return out;
}

// The files and bytes fields are the expected result of unpacking, filled in while the archive is
// made; bytes counts uncompressed data.
struct Archive {
    const char* label;
    fs::path path;
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
};

Archive MakeArchive(const char* label, const fs::path& path,
                    const std::vector<std::pair<std::string, std::size_t>>& files) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    Archive a{label, path, files.size(), 0};
    // Seeds count up from 1 in list order, so files differ from each other but the archive's
    // contents are the same in every benchmark run.
    std::uint32_t seed = 1;
    for (const auto& [name, size] : files) {
        // libzip takes ownership of the malloc'd copy (freep = 1).
        std::string data = SampleText(size, seed++);
        // libzip reads the sources only in zip_close, long after data has gone out of scope, so
        // each entry needs a copy that outlives the loop. All the copies are in memory together
        // until then.
        void* copy = std::malloc(data.size());
        std::memcpy(copy, data.data(), data.size());
        zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
        if (zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
            std::fprintf(stderr, "cannot add %s\n", name.c_str());
            std::exit(1);
        }
        a.bytes += size;
    }
    // The compression and the writing happen here, so a full disk shows up at this call and not at
    // zip_file_add.
    if (zip_close(za) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return a;
}

// 5,000 files of 1-4 KiB in 50 folders, written to disk and packed by `zip -r`.
Archive MakeZipTree(const char* label, const fs::path& work) {
    const fs::path tree = work / "tree";
    Archive a{label, work / "many.zip", 5000, 0};
    for (int i = 0; i < 5000; ++i) {
        const fs::path dir = tree / ("dir" + std::to_string(i % 50));
        fs::create_directories(dir);
        // The product wraps as unsigned, and the remainder spreads the sizes over 1024 to 4095
        // bytes: file 0 gets 1024, file 1 gets 1024 + 433 = 1457. Seeds from 7000 up stay clear of
        // those MakeArchive uses for its at most 2,000 files.
        std::string data = SampleText(1024 + (i * 2654435761u) % 3072, 7000u + i);
        FILE* f = std::fopen((dir / ("file" + std::to_string(i) + ".txt")).c_str(), "wb");
        // fclose belongs to the test because buffered data may fail to reach the disk only when it
        // is flushed there.
        if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f)) {
            std::fprintf(stderr, "cannot write the tree in %s\n", tree.c_str());
            std::exit(1);
        }
        a.bytes += data.size();
    }
    // Changing into the work folder first makes the entry names relative, as tree/dir0/file0.txt,
    // and puts many.zip where a.path already points.
    const std::string cmd = "cd '" + work.string() + "' && zip -qr many.zip tree";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "zip failed\n");
        std::exit(1);
    }
    fs::remove_all(tree);
    return a;
}

// Runs in the --once child. The destination folder must exist; main creates it before each run.
bool Extract(const fs::path& archive, const fs::path& dest) {
    std::wstring zip = lw::FromUtf8(archive.string());
    std::wstring to = lw::FromUtf8(dest.string());
    IShellFolder* folder = nullptr;
    if (FAILED(BindToShellFolder(zip.c_str(), &folder)))
        return false;
    IEnumIDList* items = nullptr;
    std::vector<PITEMID_CHILD> children;
    bool ok = SUCCEEDED(folder->EnumObjects(nullptr, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS, &items));
    // Collects the top-level items only; a folder among them is copied with its contents by the
    // file operation. Each child ID belongs to this function and is freed below.
    for (PITEMID_CHILD child = nullptr; ok && items->Next(1, &child, nullptr) == S_OK;)
        children.push_back(child);
    // These start as null and the chain below stops at its first failure, so the cleanup releases
    // just what was obtained, on success and failure alike.
    IShellItemArray* array = nullptr;
    IShellItem* destItem = nullptr;
    IFileOperation* op = nullptr;
    ok = ok &&
         SUCCEEDED(SHCreateShellItemArray(nullptr, folder, static_cast<UINT>(children.size()),
                                          children.data(), &array)) &&
         SUCCEEDED(SHCreateItemFromParsingName(to.c_str(), nullptr, IID_IShellItem,
                                               reinterpret_cast<void**>(&destItem))) &&
         SUCCEEDED(CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation,
                                    reinterpret_cast<void**>(&op))) &&
         SUCCEEDED(op->SetOperationFlags(FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR |
                                         FOF_NOERRORUI)) &&
         SUCCEEDED(op->CopyItems(array, destItem)) && SUCCEEDED(op->PerformOperations());
    if (op)
        op->Release();
    if (destItem)
        destItem->Release();
    if (array)
        array->Release();
    for (PITEMID_CHILD c : children)
        CoTaskMemFree(c);
    if (items)
        items->Release();
    folder->Release();
    return ok;
}

// Runs a command; *cpu: the user and system time of the child, in seconds.
bool Run(std::vector<std::string> args, double* cpu) {
    // The pointers refer to the strings in args, which is taken by value so that they are writable
    // and live until the child has been waited for.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // The p variant searches PATH, which finds unzip and bsdtar; a name containing a slash, such
    // as the absolute path in g_self, is used as it is.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage would add up all children waited
    // for so far.
    if (wait4(pid, &status, 0, &usage) != pid)
        return false;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    *cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A child killed by a signal counts as failed, and so does any exit status other than 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string g_self; // this program, for the layer's runs

struct Method {
    const char* name;
    bool (*run)(const fs::path& archive, const fs::path& dest, double* cpu);
};

// The layer must stay first: the ratios at the end of main divide entry 0 by each of the others.
// The lambdas capture nothing, which lets them convert to plain function pointers.
const Method kMethods[] = {
    {"layer",
     [](const fs::path& a, const fs::path& d, double* cpu) {
         return Run({g_self, "--once", a.string(), d.string()}, cpu);
     }},
    {"unzip",
     [](const fs::path& a, const fs::path& d, double* cpu) {
         return Run({"unzip", "-q", "-o", a.string(), "-d", d.string()}, cpu);
     }},
    {"bsdtar",
     [](const fs::path& a, const fs::path& d, double* cpu) {
         return Run({"bsdtar", "-xf", a.string(), "-C", d.string()}, cpu);
     }},
};
constexpr std::size_t kMethodCount = sizeof kMethods / sizeof *kMethods;

// Sorts a copy, so the caller can still print the runs in the order they were made. The list must
// not be empty; with an even count the upper of the two middle values is taken, the third smallest
// of four.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Compares the number of regular files and their total size at any depth; folders are not counted.
// A mismatch ends the whole benchmark, since times for unequal work cannot be compared.
void Check(const Method& m, const Archive& a, const fs::path& dest) {
    std::size_t files = 0;
    std::uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dest))
        if (e.is_regular_file()) {
            ++files;
            bytes += e.file_size();
        }
    if (files != a.files || bytes != a.bytes) {
        std::fprintf(stderr, "%s unpacked %zu files, %ju bytes from %s; expected %zu, %ju\n",
                     m.name, files, bytes, a.label, a.files, a.bytes);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Has to come before any setup, so that the timed child neither makes archives nor starts
    // children of its own.
    if (argc == 4 && std::string(argv[1]) == "--once")
        return Extract(argv[2], argv[3]) ? 0 : 1;
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    // atoi gives 0 for text that is not a number, so that case and negative counts fall back to
    // the default. Median relies on at least one run.
    if (runs < 1)
        runs = 7;
    std::string tmpl = (fs::temp_directory_path() / "bench-unzip-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so work may be taken from it only
    // afterwards.
    if (!mkdtemp(tmpl.data()))
        return 1;
    fs::path work = tmpl;

    std::printf("generating archives in %s ...\n", work.c_str());
    std::fflush(stdout);
    std::error_code ec;
    // A failed read leaves ec set and the path empty instead of throwing, and argv[0] then serves
    // as the fallback.
    g_self = fs::read_symlink("/proc/self/exe", ec).string();
    if (g_self.empty())
        g_self = argv[0];
    std::vector<std::pair<std::string, std::size_t>> small, large;
    for (int i = 0; i < 2000; ++i) {
        // Spreads the files over 20 times 10 folders with 10 files in each: i = 437 gives
        // lib17/part1/script437.js, from 437 % 20 = 17 and 437 / 20 % 10 = 1.
        std::string name = "lib" + std::to_string(i % 20) + "/part" + std::to_string(i / 20 % 10) +
                           "/script" + std::to_string(i) + ".js";
        // Sizes run from 1024 to 8191 bytes; i = 1 gives 1024 + 3505 = 4529.
        small.emplace_back(name, 1024 + (i * 2654435761u) % 7168);
    }
    for (int i = 0; i < 5; ++i)
        large.emplace_back("data/big" + std::to_string(i) + ".bin", (256u << 20) / 5);
    Archive archives[] = {MakeArchive("2,000 small files", work / "small.zip", small),
                          MakeArchive("256 MiB in 5 files", work / "large.zip", large),
                          MakeZipTree("5,000 files of 1-4 KiB, by zip -r", work)};

    for (const Archive& a : archives) {
        std::printf("\n%s: %ju bytes unpacked, archive %ju bytes, %d runs each, interleaved\n",
                    a.label, a.bytes, fs::file_size(a.path), runs);
        // Indexed by the method's place in kMethods, not by its turn in the round, so the rotation
        // does not mix up the results.
        std::vector<double> times[kMethodCount], cpus[kMethodCount];
        for (int r = 0; r < runs; ++r) {
            // Round 0 runs methods 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1.
            for (std::size_t k = 0; k < kMethodCount; ++k) {
                // Rotate the order so that no method always runs after the same one.
                const std::size_t m = (k + static_cast<std::size_t>(r)) % kMethodCount;
                fs::path dest = work / "out";
                // Emptying the folder happens before the clock starts, so no method is charged for
                // deleting or overwriting another's files.
                fs::remove_all(dest);
                fs::create_directory(dest);
                sync(); // the previous run's writes are not charged to this one
                auto start = Clock::now();
                double cpu = 0;
                bool ok = kMethods[m].run(a.path, dest, &cpu);
                // Taken before Check walks the tree; the wall time covers starting the child, its
                // work and waiting for its end.
                double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                if (!ok) {
                    std::fprintf(stderr, "%s failed on %s\n", kMethods[m].name, a.label);
                    return 1;
                }
                // One check per method and archive is made, in the first round, as later rounds
                // repeat the same command on the same archive.
                if (r == 0)
                    Check(kMethods[m], a, dest);
                times[m].push_back(seconds);
                cpus[m].push_back(cpu);
            }
        }
        double median[kMethodCount], cpuMedian[kMethodCount];
        for (std::size_t m = 0; m < kMethodCount; ++m) {
            median[m] = Median(times[m]);
            cpuMedian[m] = Median(cpus[m]);
            std::printf("  %-7s wall median %8.1f ms, CPU median %8.1f ms  (wall/CPU runs:",
                        kMethods[m].name, median[m] * 1000, cpuMedian[m] * 1000);
            for (std::size_t r = 0; r < times[m].size(); ++r)
                std::printf(" %.0f/%.0f", times[m][r] * 1000, cpus[m][r] * 1000);
            std::printf(")\n");
        }
        // Starts at 1 because entry 0 is the layer itself. A layer median of 50 ms against 100 ms
        // prints as 0.50.
        for (std::size_t m = 1; m < kMethodCount; ++m)
            std::printf("  layer / %-6s: wall %.2f, CPU %.2f  (below 1: the layer is faster)\n",
                        kMethods[m].name, median[0] / median[m], cpuMedian[0] / cpuMedian[m]);
    }
    fs::remove_all(work);
    return 0;
}
