// The link harness as a real client sees it: curl against lwarchived's ranges,
// validators and cuts, lwlinkd's rate, jitter and exact cuts in front of the
// real nginx, and the real squid with and without a password.
#include "archive_server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fcntl.h>
#include <spawn.h>

// Runs curl, zip and pgrep as child processes through RunProgram and checks what the peers it
// starts send back. Each test gets a temporary folder of its own, fills it with a random zip by
// MakeArchive, starts servers, relays or proxies on it, and lets Curl turn one transfer into a Got
// that is compared with the zip's bytes. The archive is made before the peers start, and the peers
// are locals of the test body, so they are gone before TearDown removes the folder. Curl's output
// file outlives one call on purpose: the cut tests resume it with a second call.
extern char** environ;

using lwarchive::ArchiveServerProcess;
using lwarchive::PeerProcess;
namespace fs = std::filesystem;

namespace {

// exitCode stays -1 when the pipe or the program could not be started, so such a run never looks
// like an exit with 0.
struct Ran {
    int exitCode = -1;
    std::string out;
};

// Runs a program found on PATH with the environment minus any proxy setting, so
// that only an explicit -x goes through a proxy; returns its exit code and output.
Ran RunProgram(const std::vector<std::string>& args) {
    // Owns the kept settings; envp below only points into these strings, so the vector must not
    // change once envp is filled.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string name(*e, std::strcspn(*e, "="));
        // Both spellings are in use, http_proxy and HTTPS_PROXY, so the name is compared in lower
        // case.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The size test comes first because size() - 6 would wrap around for a shorter name and
        // compare would throw. "HTTPS_PROXY" has 11 characters, so the last 6 start at 5 and
        // match; no_proxy is dropped the same way.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, "_proxy") != 0)
            env.emplace_back(*e);
    }
    std::vector<char*> envp, argv;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp wants pointers to writable characters, which the const arguments cannot give.
    // The copy has to live until the spawn.
    std::vector<std::string> copy = args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    // O_CLOEXEC closes both pipe ends in the child when the program starts; only the duplicate
    // made as its standard output stays open, since dup2 does not carry the flag over.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno. Standard error is not redirected, so
    // a program's complaints show up in the test's own output.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    Ran r;
    // No child exists here, so there is nothing to read or to wait for.
    if (rc != 0) {
        ::close(pipeFds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid: a child with more output than the pipe holds would block in
    // its write and never exit. The loop ends when the last write end is closed, which is why the
    // parent gave up its own right after the spawn.
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal gets the shell's numbering, for example 128 + 9 = 137 for
    // SIGKILL.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A file that cannot be opened reads as an empty string. Reading to the end instead of asking for
// the size also suits files under /proc, which report a size of 0.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What curl saw of one transfer.
struct Got {
    // curl's own exit code: the tests expect 56 for a reset, 18 for a body that ends short and 28
    // for a timeout.
    int exitCode = -1;
    int status = 0;
    // The whole output file after the transfer, so after a resumed one it holds the earlier part
    // too.
    std::string body;
    std::map<std::string, std::string> headers; // of the last response, names in lower case
    double seconds = 0;
};

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/lwharness.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        m_dir = name;
        fs::create_directories(m_dir / "root");
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    // A stored zip made by Info-ZIP of `size` bytes of random data (a little more
    // with its headers), as nginx and lwarchived --file serve it.
    std::string MakeArchive(std::size_t size, unsigned seed = 1) {
        // mt19937 gives the same sequence on every platform, so a seed and a size fix the bytes of
        // script.lws.
        std::mt19937 random(seed);
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        { std::ofstream(m_dir / "script.lws", std::ios::binary) << data; }
        fs::path zip = m_dir / "root" / "LWScript.zip";
        // zip adds to an archive that is already there; removing it keeps a second call in one
        // test independent of the first.
        fs::remove(zip);
        // -0 stores without compressing, -j leaves the folder out of the entry's name and -X
        // leaves out extra file attributes.
        Ran r = RunProgram(
            {"zip", "-q", "-0", "-j", "-X", zip.string(), (m_dir / "script.lws").string()});
        EXPECT_EQ(r.exitCode, 0) << "zip";
        // The zip's headers make this longer than `size`, so callers work out offsets and totals
        // from the returned string.
        return ReadAll(zip);
    }
    fs::path archive() const { return m_dir / "root" / "LWScript.zip"; }

    // curl `url` with `extra` options; the body goes to (or, with -C -, goes on
    // in) `out`.
    Got Curl(const std::string& url, const std::vector<std::string>& extra,
             const std::string& out = "body") {
        fs::path headers = m_dir / "headers";
        // A transfer that gets no answer may write no headers, and those of the previous call must
        // not be taken for its own.
        fs::remove(headers);
        // The -w line is all that curl prints to standard output, as the body and the headers go
        // to files; that is what makes the output easy to parse below.
        std::vector<std::string> args{"curl",       "-s",
                                      "-o",         (m_dir / out).string(),
                                      "-D",         headers.string(),
                                      "-w",         "%{http_code} %{time_total} %{http_connect}",
                                      "--max-time", "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        Ran r = RunProgram(args);
        Got g;
        g.exitCode = r.exitCode;
        int connect = 0;
        // Reads a line such as "206 0.012345 000". If curl printed nothing, the extraction fails
        // and status stays 0.
        std::istringstream(r.out) >> g.status >> g.seconds >> connect;
        if (g.status == 0)
            g.status = connect; // a proxy that refused the CONNECT
        g.body = ReadAll(m_dir / out);
        // The last response's block (a proxy's CONNECT answer comes first).
        std::istringstream h(ReadAll(headers));
        std::string line;
        while (std::getline(h, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.rfind("HTTP/", 0) == 0) {
                // Each status line starts a new block, so what remains at the end belongs to the
                // last response only.
                g.headers.clear();
                continue;
            }
            // The first colon ends the name; later ones belong to the value, as in the time of
            // Last-Modified.
            std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = line.substr(colon + 1);
            // If the value is blank, find_first_not_of gives npos and the erase empties it. A
            // header that comes twice keeps its last value.
            value.erase(0, value.find_first_not_of(' '));
            g.headers[name] = value;
        }
        return g;
    }

    // Scratch files, logs and partial bodies lie directly in here; only the "root" folder below it
    // is handed to nginx.
    fs::path m_dir;
};

// Takes the name in lower case, as Curl stores it. A missing header and an empty one both give "".
std::string Header(const Got& g, const std::string& name) {
    auto it = g.headers.find(name);
    return it == g.headers.end() ? "" : it->second;
}

// The range covering a whole file: 40000 gives "bytes 0-39999/40000". The size must not be 0, or
// size - 1 wraps around.
std::string Total(std::size_t size) {
    return "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
}

// ---- lwarchived: ranges and validators ----

TEST_F(Harness, ArchiveServerAnswersRangesTheWayItIsToldTo) {
    const std::string file = MakeArchive(40000);
    const std::size_t size = file.size();
    const std::string tail = file.substr(1000);
    const std::string s = std::to_string(size);
    const std::string from1000 = "bytes 1000-" + std::to_string(size - 1) + "/" + s;
    struct Case {
        const char* what;
        std::vector<std::string> server;
        std::vector<std::string> client;
        int status;
        std::string contentRange; // none with a 200
        std::string body;
        // Whether the answer must carry each header. In this table --ranges alone brings both,
        // "weak" only the tag, "date" only the date, and a server without --ranges neither.
        bool etag, lastModified;
    } cases[] = {
        {"from a byte", {"--ranges"}, {"-r", "1000-"}, 206, from1000, tail, true, true},
        {"a span",
         {"--ranges"},
         {"-r", "1000-1099"},
         206,
         "bytes 1000-1099/" + s,
         file.substr(1000, 100),
         true,
         true},
        {"a span past the end",
         {"--ranges"},
         {"-r", "1000-999999"},
         206,
         from1000,
         tail,
         true,
         true},
        {"If-Range of another tag",
         {"--ranges"},
         {"-r", "1000-", "-H", "If-Range: \"other\""},
         200,
         "",
         file,
         true,
         true},
        {"past the end",
         {"--ranges"},
         {"-r", std::to_string(size) + "-"},
         416,
         "bytes */" + s,
         "",
         true,
         true},
        {"without --ranges", {}, {"-r", "1000-"}, 200, "", file, false, false},
        {"weak tag",
         {"--ranges", "--validator", "weak"},
         {"-r", "1000-"},
         206,
         from1000,
         tail,
         true,
         false},
        {"date only",
         {"--ranges", "--validator", "date"},
         {"-r", "1000-"},
         206,
         from1000,
         tail,
         false,
         true},
        {"no validator",
         {"--ranges", "--validator", "none"},
         {"-r", "1000-"},
         206,
         from1000,
         tail,
         false,
         false},
        {"answered with 200",
         {"--ranges", "--range-answer", "200"},
         {"-r", "1000-"},
         200,
         "",
         file,
         true,
         true},
        {"another total",
         {"--ranges", "--range-answer", "other-total"},
         {"-r", "1000-"},
         206,
         "bytes 1000-" + std::to_string(size - 1) + "/" + std::to_string(size + 1),
         tail,
         true,
         true},
        {"the wrong start",
         {"--ranges", "--range-answer", "wrong-start"},
         {"-r", "1000-"},
         206,
         Total(size),
         file,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"--file", archive().string()};
        args.insert(args.end(), c.server.begin(), c.server.end());
        ArchiveServerProcess server(args);
        Got g = Curl(server.url(), c.client);
        // This holds for the 416 as well: without -f curl treats an HTTP error status as a
        // completed transfer.
        EXPECT_EQ(g.exitCode, 0);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(Header(g, "content-range"), c.contentRange);
        // Compared with == inside EXPECT_TRUE so that a failure prints two sizes and not 40 KB of
        // binary data.
        EXPECT_TRUE(g.body == c.body) << g.body.size() << " bytes, " << c.body.size() << " wanted";
        EXPECT_EQ(!Header(g, "etag").empty(), c.etag);
        EXPECT_EQ(!Header(g, "last-modified").empty(), c.lastModified);
    }
}

TEST_F(Harness, IfRangeGoesOnOnlyUnderAStrongValidator) {
    MakeArchive(20000);
    struct Case {
        const char* validator;
        const char* header; // the first answer's header If-Range repeats
        int status;
    } cases[] = {
        {"etag", "etag", 206},
        {"etag", "last-modified", 206},
        {"date", "last-modified", 206},
        {"weak", "etag", 200}, // a weak tag never matches
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.validator) + " / " + c.header);
        ArchiveServerProcess server(
            {"--file", archive().string(), "--ranges", "--validator", c.validator});
        Got first = Curl(server.url(), {});
        const std::string v = Header(first, c.header);
        // curl leaves out a header given without a value, so with an empty validator the second
        // request would go without If-Range and prove nothing.
        ASSERT_FALSE(v.empty());
        Got again = Curl(server.url(), {"-r", "500-", "-H", "If-Range: " + v});
        EXPECT_EQ(again.status, c.status);
        // An honoured range from byte 500 is 500 bytes shorter than the whole; a refused one
        // brings the full file again.
        EXPECT_EQ(again.body.size(), c.status == 206 ? first.body.size() - 500 : first.body.size());
    }
}

TEST_F(Harness, EntityTagFollowsTheBytes) {
    std::string tags[3];
    // The size stays at 5000 while the seed changes, so a tag derived from the length alone would
    // fail the test.
    const unsigned seeds[3] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
        const std::string file = MakeArchive(5000, seeds[i]);
        ArchiveServerProcess server({"--file", archive().string(), "--ranges"});
        tags[i] = Header(Curl(server.url(), {}), "etag");
        // A strong tag starts with its quote, a weak one with W/.
        ASSERT_EQ(tags[i].front(), '"') << tags[i] << ": a strong tag";
    }
    EXPECT_NE(tags[0], tags[1]) << "same size, other bytes";
    EXPECT_EQ(tags[0], tags[2]) << "the same bytes again";
}

// ---- lwarchived: cuts, and going on with curl -C - ----

TEST_F(Harness, CutFallsAtTheFileOffsetAndOnlyInTheFirstResponses) {
    const std::string file = MakeArchive(300000);
    // Whole-number arithmetic: a file of 300200 bytes is cut at 90060.
    const std::size_t cut = file.size() * 3 / 10;
    // Gives up once the transfer stays below 1 byte per second for 2 seconds. Without it a stalled
    // response would hold curl until --max-time, 120 seconds.
    const std::vector<std::string> stalled{"--speed-limit", "1", "--speed-time", "2"};
    struct Case {
        const char* option;
        int exitCode;     // curl's, for the cut
        const char* cuts; // nullptr: every response
    } cases[] = {
        {"--reset-after", 56, "1"}, {"--reset-after", 56, nullptr}, {"--short", 18, "1"},
        {"--short", 18, nullptr},   {"--stall-after", 28, "1"},     {"--stall-after", 28, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + (c.cuts ? " --cuts 1" : " every response"));
        // If the first transfer wrote nothing, the part left by the previous case would be read as
        // its body.
        fs::remove(m_dir / "part");
        std::vector<std::string> args{
            "--file", archive().string(),      "--ranges", c.option, std::to_string(cut),
            "--log",  (m_dir / "log").string()};
        if (c.cuts)
            args.insert(args.end(), {"--cuts", c.cuts});
        ArchiveServerProcess server(args);
        Got first = Curl(server.url(), stalled, "part");
        EXPECT_EQ(first.exitCode, c.exitCode);
        ASSERT_EQ(first.body.size(), cut) << "the cut is at the byte asked for";
        EXPECT_TRUE(first.body == file.substr(0, cut));

        // "-C -" takes the starting offset from the length of "part", which the assertion above
        // has just tied to the cut.
        Got rest =
            Curl(server.url(), {"-C", "-", "--speed-limit", "1", "--speed-time", "2"}, "part");
        // The server's log shows the offset curl really asked for, which the finished body alone
        // would not.
        EXPECT_NE(ReadAll(m_dir / "log").find("Range: bytes=" + std::to_string(cut) + "-"),
                  std::string::npos);
        if (c.cuts) {
            EXPECT_EQ(rest.exitCode, 0);
            EXPECT_EQ(rest.status, 206);
            EXPECT_TRUE(rest.body == file) << rest.body.size() << " of " << file.size();
        } else {
            // The resumed response starts at the cut, and is cut there at once.
            EXPECT_NE(rest.exitCode, 0);
            // Not one byte was added to the part, which still ends at the cut.
            EXPECT_EQ(rest.body.size(), cut);
        }
        // All cases use the same cut, so a Range line left in the log would satisfy the next
        // case's check by itself.
        fs::remove(m_dir / "log");
    }
}

// ---- rate and jitter, from the sender's own log ----

struct Piece {
    // One line of the send log, five numbers in this order. The two times are in microseconds and
    // count from the start that offset / rate is measured from.
    std::uint64_t stream = 0, offset = 0, bytes = 0;
    long long dueUs = 0, sentUs = 0;
};

// Stops at the first line that does not give five numbers, so an incomplete last line is dropped
// and an absent log gives no pieces.
std::vector<Piece> Pieces(const fs::path& log) {
    std::vector<Piece> pieces;
    std::istringstream in(ReadAll(log));
    Piece p;
    while (in >> p.stream >> p.offset >> p.bytes >> p.dueUs >> p.sentUs)
        pieces.push_back(p);
    return pieces;
}

TEST_F(Harness, JitterOnlyDelaysAndTheSeedRepeatsIt) {
    const std::string file = MakeArchive(60000);
    const std::uint64_t rate = 64000;
    // The same 40 ms that "--jitter" is given below; the two must change together.
    const long long jitterUs = 40000;
    struct Sender {
        const char* name;
        bool relay;
    } senders[] = {{"lwarchived", false}, {"lwlinkd", true}};
    for (const Sender& s : senders) {
        SCOPED_TRACE(s.name);
        // For each run, the delay of every piece beyond what the rate alone asks for.
        std::vector<long long> extras[3];
        const char* seeds[3] = {"7", "7", "8"};
        for (int run = 0; run < 3; ++run) {
            const fs::path log = m_dir / ("send" + std::to_string(run));
            const std::vector<std::string> pace{
                "--rate", std::to_string(rate), "--jitter",   "40",
                "--seed", seeds[run],           "--send-log", log.string()};
            std::vector<std::string> args{"--file", archive().string()};
            // Only the relay case needs both peers, so each is built on demand. The relay is
            // declared last and therefore stops before the origin it forwards to.
            std::optional<ArchiveServerProcess> origin;
            std::optional<PeerProcess> relay;
            std::string url;
            if (s.relay) {
                origin.emplace(args);
                // The origin gets no pace options here, so the delays and the log are the relay's
                // alone.
                std::vector<std::string> r{"--to", "127.0.0.1:" + std::to_string(origin->port())};
                r.insert(r.end(), pace.begin(), pace.end());
                relay.emplace(PeerProcess::relayProgram(), r);
                url = relay->url();
            } else {
                args.insert(args.end(), pace.begin(), pace.end());
                origin.emplace(args);
                url = origin->url();
            }
            Got g = Curl(url, {});
            ASSERT_EQ(g.exitCode, 0);
            EXPECT_TRUE(g.body == file);
            // Never faster than the rate, as the client measures it (loosely: the
            // first piece goes at once).
            EXPECT_GE(g.seconds, 0.8 * static_cast<double>(file.size()) / rate);
            std::vector<Piece> pieces = Pieces(log);
            ASSERT_GT(pieces.size(), 10u);
            std::uint64_t bytes = 0;
            for (const Piece& p : pieces) {
                // The earliest time the rate allows: a piece at offset 16000 is due after 250000
                // us, and with jitter no later than 290000. The product exceeds 32 bits, so it
                // relies on the 64-bit offset.
                const long long byRate = static_cast<long long>(p.offset * 1000000 / rate);
                EXPECT_GE(p.dueUs, byRate) << "piece at " << p.offset << " due before the rate";
                EXPECT_LE(p.dueUs, byRate + jitterUs) << "piece at " << p.offset;
                EXPECT_GE(p.sentUs, p.dueUs) << "piece at " << p.offset << " went early";
                extras[run].push_back(p.dueUs - byRate);
                bytes += p.bytes;
            }
            EXPECT_GE(bytes, file.size()); // the relay counts the headers too
            // At least one of the pieces must be held back by more than 10 ms; otherwise a sender
            // that ignored --jitter would pass the bounds above.
            EXPECT_GT(*std::max_element(extras[run].begin(), extras[run].end()), jitterUs / 4)
                << "the jitter shows";
        }
        // Where the pieces fall follows what arrives (the relay's), so only the
        // delays drawn are compared.
        const std::size_t n = std::min({extras[0].size(), extras[1].size(), extras[2].size()});
        // The runs may split the data into different numbers of pieces, so all three lists are cut
        // to the shortest before they are compared.
        for (auto& e : extras)
            e.resize(n);
        EXPECT_EQ(extras[0], extras[1]) << "the same seed, the same delays";
        EXPECT_NE(extras[0], extras[2]) << "another seed, other delays";
    }
}

// ---- the relay in front of nginx ----

TEST_F(Harness, NginxAnswersRangesWithAStrongTagAndHonoursIfRange) {
    const std::string file = MakeArchive(50000);
    PeerProcess nginx(PeerProcess::nginxScript(), {(m_dir / "root").string()});
    Got whole = Curl(nginx.url(), {});
    ASSERT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == file);
    const std::string tag = Header(whole, "etag");
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(tag.front(), '"') << tag << ": strong";
    // The tag is sent back with its quotes, exactly as nginx gave it.
    Got part = Curl(nginx.url(), {"-r", "700-", "-H", "If-Range: " + tag});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(Header(part, "content-range"),
              "bytes 700-" + std::to_string(file.size() - 1) + "/" + std::to_string(file.size()));
    EXPECT_TRUE(part.body == file.substr(700));
    // A tag that does not match turns the range request into one for the whole file, so a client
    // never joins parts of two versions.
    Got stale = Curl(nginx.url(), {"-r", "700-", "-H", "If-Range: \"stale\""});
    EXPECT_EQ(stale.status, 200);
    EXPECT_TRUE(stale.body == file);
}

TEST_F(Harness, RelayCutsAtTheExactBodyByteAndTheRestComesAsARange) {
    const std::string file = MakeArchive(400000);
    PeerProcess nginx(PeerProcess::nginxScript(), {(m_dir / "root").string()});
    struct Case {
        const char* what;
        // Counted in body bytes: the relay also passes nginx's response headers, and they must not
        // shift the cut.
        std::size_t cut;
        const char* option;
        // At 2000000 bytes per second the 90% cut comes after about 0.18 seconds, so it falls
        // while the pacing is at work.
        std::vector<std::string> link;
        int exitCode;
    } cases[] = {
        {"reset at 30%", file.size() * 3 / 10, "--reset-after", {}, 56},
        {"reset at 90% on a slow link",
         file.size() * 9 / 10,
         "--reset-after",
         {"--rate", "2000000", "--jitter", "10"},
         56},
        {"stall at 30%", file.size() * 3 / 10, "--stall-after", {}, 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(m_dir / "part");
        std::vector<std::string> args{"--to", nginx.hostPort(), c.option, std::to_string(c.cut)};
        args.insert(args.end(), c.link.begin(), c.link.end());
        PeerProcess relay(PeerProcess::relayProgram(), args);
        Got first = Curl(relay.url(), {"--speed-limit", "1", "--speed-time", "2"}, "part");
        EXPECT_EQ(first.exitCode, c.exitCode);
        EXPECT_EQ(first.status, 200);
        ASSERT_EQ(first.body.size(), c.cut) << "the body stops at exactly the byte asked for";
        EXPECT_TRUE(first.body == file.substr(0, c.cut));
        // The next connection is not cut (--cuts 1): curl asks for the rest.
        Got rest = Curl(relay.url(), {"-C", "-"}, "part");
        EXPECT_EQ(rest.exitCode, 0);
        EXPECT_EQ(rest.status, 206);
        EXPECT_TRUE(rest.body == file) << rest.body.size() << " of " << file.size();
    }
}

// ---- squid ----

TEST_F(Harness, SquidPassesOnlyWithTheRightPassword) {
    const std::string file = MakeArchive(60000);
    PeerProcess nginx(PeerProcess::nginxScript(), {(m_dir / "root").string()});
    ArchiveServerProcess tls({"--file", archive().string(), "--tls"});
    // The colon also separates user from password in a URL, so the proxy URLs write it as %3A and
    // the dollar sign as %24; curl decodes both before it logs in.
    const std::string password = "s3cr$t:x"; // a character that is special in the URL
    PeerProcess locked(PeerProcess::squidScript(), {"--user", "lw", "--password", password});
    PeerProcess open(PeerProcess::squidScript(), {});
    const std::string withCredentials = "http://lw:s3cr%24t%3Ax@" + locked.hostPort();
    // The proxy behind a slow, uneven link.
    PeerProcess slowLink(PeerProcess::relayProgram(),
                         {"--to", locked.hostPort(), "--rate", "1000000", "--jitter", "20"});
    struct Case {
        const char* what;
        std::string proxy;
        std::string url;
        int status;
    } cases[] = {
        {"with credentials", withCredentials, nginx.url(), 200},
        {"without", "http://" + locked.hostPort(), nginx.url(), 407},
        {"a wrong password", "http://lw:wrong@" + locked.hostPort(), nginx.url(), 407},
        {"https through CONNECT with credentials", withCredentials, tls.url(), 200},
        {"https through CONNECT without", "http://" + locked.hostPort(), tls.url(), 407},
        {"no password asked", "http://" + open.hostPort(), nginx.url(), 200},
        {"on a slow link, with credentials", "http://lw:s3cr%24t%3Ax@" + slowLink.hostPort(),
         nginx.url(), 200},
        {"on a slow link, https", "http://lw:s3cr%24t%3Ax@" + slowLink.hostPort(), tls.url(), 200},
        {"on a slow link, without", "http://" + slowLink.hostPort(), nginx.url(), 407},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -k accepts the TLS server's certificate unchecked; it makes no difference to the http
        // cases.
        Got g = Curl(c.url, {"-x", c.proxy, "-k"});
        // When the proxy refuses a CONNECT there is no response from the server behind it, and the
        // 407 reaches this check through Curl's fallback to http_connect.
        EXPECT_EQ(g.status, c.status);
        // The exit code is checked only here: a refused CONNECT makes curl fail, while a plain 407
        // counts as a completed transfer.
        if (c.status == 200) {
            EXPECT_EQ(g.exitCode, 0);
            EXPECT_TRUE(g.body == file) << g.body.size() << " of " << file.size();
        } else {
            EXPECT_NE(Header(g, "proxy-authenticate").find("Basic"), std::string::npos);
        }
    }
}

// ---- the peers' processes ----

// Members of the process group that still run (zombies excluded), by pgrep.
std::string LiveMembers(pid_t group) {
    // -a prints the command lines, in which the caller looks for the server's name. pgrep exits
    // with 1 when nothing matches, so only the output is used.
    return RunProgram({"pgrep", "-a", "-g", std::to_string(group), "-r", "R,S,D,T,t"}).out;
}

bool NoneLeft(pid_t group) {
    // Processes end some time after their signal, so the group is polled every 50 ms for up to a
    // minute rather than checked once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!LiveMembers(group).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST_F(Harness, PeersLeaveNoProcessAndNoFolderBehind) {
    MakeArchive(1000);
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        const char* server; // what the script runs
    } cases[] = {
        {"nginx", PeerProcess::nginxScript(), {(m_dir / "root").string()}, "nginx"},
        {"squid", PeerProcess::squidScript(), {"--user", "u", "--password", "p"}, "squid"},
    };
    for (const Case& c : cases) {
        // Each script ends in two ways: by the PeerProcess destructor alone, and by SIGKILL before
        // the destructor runs.
        for (bool killed : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (killed ? ", script killed" : ", stopped"));
            pid_t group = -1;
            // Declared outside the block, like group, because both are checked after the peer is
            // destroyed.
            fs::path tmp;
            {
                PeerProcess peer(c.program, c.args);
                // The script's pid also serves as the number of its process group, which finds the
                // server it started even after the script is gone.
                group = peer.pid();
                const std::string members = LiveMembers(group);
                EXPECT_NE(members.find(c.server), std::string::npos) << members;
                // The script makes its folder in the TMPDIR it was given.
                std::string env = ReadAll("/proc/" + std::to_string(group) + "/environ");
                // Entries in environ are separated by zero bytes, and the leading one keeps a
                // longer name that ends in TMPDIR from matching. The length 8 is spelled out
                // because the literal starts with a zero byte and would otherwise make an empty
                // string.
                std::size_t at = env.find(std::string("\0TMPDIR=", 8));
                ASSERT_NE(at, std::string::npos);
                // The value runs from at + 8 to the next zero byte: with at = 20 and that byte at
                // 37 it is 37 - 20 - 8 = 9 characters long.
                tmp = env.substr(at + 8, env.find('\0', at + 8) - at - 8);
                // Shows that the folder is in use now, so that its absence at the end means
                // something.
                EXPECT_FALSE(fs::is_empty(tmp)) << tmp;
                if (killed) {
                    // SIGKILL leaves the script no trap: the server must see its
                    // parent go and end by itself.
                    peer.Signal(SIGKILL);
                    // Checked while the peer object still exists, so that the destructor's own
                    // cleanup cannot hide a server that stayed alive.
                    EXPECT_TRUE(NoneLeft(group)) << LiveMembers(group);
                }
            }
            EXPECT_TRUE(NoneLeft(group)) << LiveMembers(group);
            EXPECT_FALSE(fs::exists(tmp)) << tmp;
        }
    }
}

} // namespace
