// lwarchived: serves the scripting library's archive at /LWScript.zip on
// 127.0.0.1, for the demo and for the tests, with the faults a real server or
// network can show (an error status, no length, a short body, a reset, a slow,
// uneven or stalled body, no answer at all, a redirect), over plain http or over
// TLS with a certificate that no authority signed; with --ranges it answers
// Range requests as a real server does, or in one of the ways a client must refuse.
#include "body.h"
#include "netfaults.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum class Validator { ETag, Weak, Date, None };
enum class RangeAnswer { Normal, Whole, OtherTotal, WrongStart };

struct Options {
    int port = 8642;
    std::optional<std::string> file;
    std::optional<std::uint64_t> size;
    int status = 200;
    bool noLength = false;
    std::optional<std::uint64_t> shortAfter, resetAfter, stallAfter;
    bool silent = false;                     // accept, read the request, answer nothing
    std::optional<std::uint64_t> pauseAfter; // send this much, then wait for resumeFile
    std::string resumeFile;
    bool tls = false;
    std::uint64_t rate = 0; // bytes per second, 0: as fast as possible
    std::string redirect;
    std::string log;
    std::string address = "127.0.0.1";
    std::string contentType = "application/zip";
    std::string contentEncoding; // none when empty
    bool ranges = false;
    Validator validator = Validator::ETag;
    RangeAnswer rangeAnswer = RangeAnswer::Normal;
    std::optional<std::uint64_t> cuts; // the cut applies to this many responses; all when empty
    std::uint64_t jitter = 0;          // milliseconds, with --rate
    std::uint64_t seed = 1;
    std::string sendLog;
};

std::atomic<bool> g_stopping{false};
std::atomic<std::uint64_t> g_responses{0};
std::mutex g_logMutex;

const char kUsage[] =
    "usage: lwarchived (--file PATH | --size BYTES) [--port N] [--status CODE]\n"
    "                  [--no-length] [--short N | --reset-after N | --stall-after N]\n"
    "                  [--silent] [--pause-after N --resume-file PATH]\n"
    "                  [--rate BYTES_PER_SEC] [--redirect URL] [--log FILE] [--tls]\n"
    "                  [--address ADDR] [--content-type TYPE] [--content-encoding ENC]\n"
    "                  [--ranges [--validator etag|weak|date|none]\n"
    "                            [--range-answer normal|200|other-total|wrong-start]]\n"
    "                  [--cuts K] [--jitter MS [--seed N]] [--send-log FILE]\n"
    "Serves /LWScript.zip on 127.0.0.1 (port 0: any free port) until SIGTERM or SIGINT.\n"
    "--address: another loopback address to listen on (127.0.0.2, ::1).\n"
    "--content-type, --content-encoding: the headers sent with the body as it is\n"
    "  (default application/zip, no encoding).\n"
    "--silent: accepts and reads each request but never answers.\n"
    "--pause-after N: sends N bytes of the body, then waits until PATH exists.\n"
    "--tls: https with a self-signed certificate for 127.0.0.1 made at start.\n"
    "--short, --reset-after, --stall-after N: N is an offset in the file; a response\n"
    "  that starts past it is not cut, one that starts at it is cut at once.\n"
    "--cuts K: the cut applies to the first K responses only (default: every one).\n"
    "--ranges: answers \"Range: bytes=N-\" and \"bytes=N-M\" with 206 and Content-Range,\n"
    "  sends a validator and honours If-Range (a mismatch gets 200 and the whole\n"
    "  file). Without it a Range header is ignored and no validator is sent.\n"
    "--validator: etag (default: a strong ETag and Last-Modified), weak (a weak\n"
    "  ETag only), date (Last-Modified only) or none.\n"
    "--range-answer: normal (default), 200 (the whole file with status 200),\n"
    "  other-total (a 206 whose Content-Range names size+1) or wrong-start (a 206\n"
    "  with the whole file from byte 0).\n"
    "--jitter MS: with --rate, each piece goes up to MS milliseconds later than the\n"
    "  rate says (random, from --seed, default 1), never earlier.\n"
    "--send-log FILE: a line per piece sent: \"RESPONSE OFFSET BYTES DUE_US SENT_US\",\n"
    "  the microseconds since the response's first piece at which the rate (and the\n"
    "  jitter) let the piece go, and at which it went.\n";

[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "lwarchived: " << why << "\n" << kUsage;
    std::exit(2);
}

Options Parse(int argc, char** argv) {
    Options o;
    bool validatorGiven = false, answerGiven = false;
    netfaults::OptionReader args(argc, argv, kUsage, Usage);
    while (args.Next()) {
        const std::string& a = args.name();
        if (a == "--port")
            o.port = static_cast<int>(args.Number());
        else if (a == "--file")
            o.file = args.Value();
        else if (a == "--size")
            o.size = args.Number();
        else if (a == "--status")
            o.status = static_cast<int>(args.Number());
        else if (a == "--no-length")
            o.noLength = true;
        else if (a == "--short")
            o.shortAfter = args.Number();
        else if (a == "--reset-after")
            o.resetAfter = args.Number();
        else if (a == "--stall-after")
            o.stallAfter = args.Number();
        else if (a == "--silent")
            o.silent = true;
        else if (a == "--pause-after")
            o.pauseAfter = args.Number();
        else if (a == "--resume-file")
            o.resumeFile = args.Value();
        else if (a == "--tls")
            o.tls = true;
        else if (a == "--rate")
            o.rate = args.Number();
        else if (a == "--redirect")
            o.redirect = args.Value();
        else if (a == "--address")
            o.address = args.Value();
        else if (a == "--content-type")
            o.contentType = args.Value();
        else if (a == "--content-encoding")
            o.contentEncoding = args.Value();
        else if (a == "--log")
            o.log = args.Value();
        else if (a == "--ranges")
            o.ranges = true;
        else if (a == "--validator") {
            std::string v = args.Value();
            if (v == "etag")
                o.validator = Validator::ETag;
            else if (v == "weak")
                o.validator = Validator::Weak;
            else if (v == "date")
                o.validator = Validator::Date;
            else if (v == "none")
                o.validator = Validator::None;
            else
                Usage("--validator is etag, weak, date or none");
            validatorGiven = true;
        } else if (a == "--range-answer") {
            std::string v = args.Value();
            if (v == "normal")
                o.rangeAnswer = RangeAnswer::Normal;
            else if (v == "200")
                o.rangeAnswer = RangeAnswer::Whole;
            else if (v == "other-total")
                o.rangeAnswer = RangeAnswer::OtherTotal;
            else if (v == "wrong-start")
                o.rangeAnswer = RangeAnswer::WrongStart;
            else
                Usage("--range-answer is normal, 200, other-total or wrong-start");
            answerGiven = true;
        } else if (a == "--cuts")
            o.cuts = args.Number();
        else if (a == "--jitter")
            o.jitter = args.Number();
        else if (a == "--seed")
            o.seed = args.Number();
        else if (a == "--send-log")
            o.sendLog = args.Value();
        else
            Usage("unknown option " + a);
    }
    if (o.file.has_value() == o.size.has_value())
        Usage("give exactly one of --file and --size");
    if (o.port < 0 || o.port > 65535)
        Usage("--port must be 0 to 65535");
    if (o.status < 100 || o.status > 999)
        Usage("--status must be 100 to 999");
    if ((o.shortAfter ? 1 : 0) + (o.resetAfter ? 1 : 0) + (o.stallAfter ? 1 : 0) > 1)
        Usage("--short, --reset-after and --stall-after exclude each other");
    if (o.pauseAfter.has_value() != !o.resumeFile.empty())
        Usage("--pause-after and --resume-file go together");
    if ((validatorGiven || answerGiven) && !o.ranges)
        Usage("--validator and --range-answer go with --ranges");
    if (o.jitter && !o.rate)
        Usage("--jitter goes with --rate");
    return o;
}

// The body: a file's bytes, or the generated pattern of body.h.
class Body {
public:
    explicit Body(const Options& o) {
        if (o.file) {
            std::ifstream in(*o.file, std::ios::binary);
            if (!in)
                Usage("cannot read " + *o.file);
            std::ostringstream s;
            s << in.rdbuf();
            m_data = s.str();
            m_size = m_data.size();
            m_fromFile = true;
        } else {
            m_size = *o.size;
        }
    }
    std::uint64_t size() const { return m_size; }
    // A strong entity tag that changes when the served bytes do: the size and a
    // hash of the file (the generated body is fixed by its size).
    std::string Tag() const {
        std::uint64_t h = 14695981039346656037ull; // FNV-1a
        for (unsigned char c : m_data)
            h = (h ^ c) * 1099511628211ull;
        char text[64];
        std::snprintf(text, sizeof text, "\"%llx-%016llx%s\"",
                      static_cast<unsigned long long>(m_size), static_cast<unsigned long long>(h),
                      m_fromFile ? "" : "-gen");
        return text;
    }
    // Bytes [offset, offset + count), valid until the next call on this thread.
    const char* At(std::uint64_t offset, std::size_t count) const {
        if (m_fromFile)
            return m_data.data() + offset;
        thread_local std::vector<char> scratch;
        scratch.resize(count);
        lwarchive::FillBody(offset, scratch.data(), count);
        return scratch.data();
    }

private:
    std::string m_data;
    std::uint64_t m_size = 0;
    bool m_fromFile = false;
};

// The connection's socket. cpp-httplib does not hand it to content providers, and
// the reset and stall faults need it: the kernel's table of TCP sockets gives the
// inode of the one with these two ports, and /proc/self/fd the descriptor that
// names that inode. No other thread's descriptor is touched on the way.
int FindSocket(const httplib::Request& req) {
    unsigned long inode = 0;
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line); // the heading
        while (std::getline(tcp, line)) {
            unsigned localPort = 0, remotePort = 0;
            unsigned long node = 0;
            if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                            &localPort, &remotePort, &node) == 3 &&
                static_cast<int>(localPort) == req.local_port &&
                static_cast<int>(remotePort) == req.remote_port) {
                inode = node;
                break;
            }
        }
    }
    if (inode == 0)
        return -1;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (dirent* e = ::readdir(dir)) {
        char target[64];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && want == std::string(target, static_cast<std::size_t>(n))) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// Aborts the connection with a reset (RST) instead of an orderly close.
void ResetConnection(const httplib::Request& req) {
    int fd = FindSocket(req);
    if (fd < 0) {
        std::cerr << "lwarchived: connection socket not found; closing instead\n";
        return;
    }
    netfaults::WaitUntilSent(fd, g_stopping);
    netfaults::Reset(fd);
}

// Sends nothing more until the client closes its side or the server stops.
void StallUntilClientGoes(const httplib::Request& req) {
    int fd = FindSocket(req);
    while (!g_stopping.load()) {
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        int n = ::poll(&p, 1, 100);
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue;
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return;
        char c;
        ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the client sent more
    }
}

// Holds the body until the test lets it go on.
bool WaitForFile(const std::string& path) {
    std::error_code ec;
    while (!g_stopping.load()) {
        if (std::filesystem::exists(path, ec))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A certificate for 127.0.0.1 signed by its own key: what a server shows that no
// authority vouches for. The key is made afresh at each start.
bool MakeSelfSignedCertificate(X509** certOut, EVP_PKEY** keyOut) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
        X509_EXTENSION_free(san);
    }
    if (!ok) {
        X509_free(cert);
        EVP_PKEY_free(key);
        return false;
    }
    *certOut = cert;
    *keyOut = key;
    return true;
}

void Log(const std::string& path, const httplib::Request& req) {
    std::ostringstream s;
    s << req.method << ' ' << req.target << ' ' << req.version << '\n';
    for (const auto& [name, value] : req.headers) {
        // cpp-httplib adds the peer's and its own address as pseudo-headers.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
            continue;
        s << name << ": " << value << '\n';
    }
    s << '\n';
    std::lock_guard<std::mutex> lock(g_logMutex);
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << s.str();
}

// The file's bytes [first, first + count) and how they are labelled.
struct Window {
    std::uint64_t first = 0, count = 0;
    int status = 200;
    std::string contentRange;
};

// "bytes=N-" or "bytes=N-M"; anything else (several ranges, a suffix) is ignored,
// as a server may.
bool ParseRange(const std::string& value, std::uint64_t* first,
                std::optional<std::uint64_t>* last) {
    const std::string unit = "bytes=";
    if (value.compare(0, unit.size(), unit) != 0)
        return false;
    std::string bounds = value.substr(unit.size());
    std::size_t dash = bounds.find('-');
    if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos)
        return false;
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() < 20 &&
               t.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
    if (!digits(a) || (!b.empty() && !digits(b)))
        return false;
    *first = std::stoull(a);
    if (!b.empty()) {
        *last = std::stoull(b);
        if (**last < *first)
            return false;
    }
    return true;
}

// Which bytes this request gets, with the validators set on `res`.
Window Choose(const Options& o, const Body& body, const httplib::Request& req,
              httplib::Response& res) {
    const std::uint64_t size = body.size();
    Window w{0, size, o.status, {}};
    if (!o.ranges)
        return w;
    static const std::string tag = body.Tag(); // the bytes do not change while serving
    const std::string date = "Wed, 21 Oct 2026 07:28:00 GMT";
    switch (o.validator) {
    case Validator::ETag:
        res.set_header("ETag", tag);
        res.set_header("Last-Modified", date);
        break;
    case Validator::Weak:
        res.set_header("ETag", "W/" + tag);
        break;
    case Validator::Date:
        res.set_header("Last-Modified", date);
        break;
    case Validator::None:
        break;
    }
    res.set_header("Accept-Ranges", "bytes");
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    if (o.status != 200 || o.noLength || !req.has_header("Range") ||
        !ParseRange(req.get_header_value("Range"), &first, &last))
        return w;
    if (req.has_header("If-Range")) {
        // A strong comparison: a weak tag never matches, the date only when sent.
        const std::string v = req.get_header_value("If-Range");
        bool same = (o.validator == Validator::ETag && (v == tag || v == date)) ||
                    (o.validator == Validator::Date && v == date);
        if (!same)
            return w;
    }
    if (first >= size) {
        w.status = 416;
        w.contentRange = "bytes */" + std::to_string(size);
        w.count = 0;
        return w;
    }
    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    auto label = [](std::uint64_t a, std::uint64_t b, std::uint64_t total) {
        return "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" + std::to_string(total);
    };
    switch (o.rangeAnswer) {
    case RangeAnswer::Normal:
        return {first, end - first + 1, 206, label(first, end, size)};
    case RangeAnswer::Whole:
        return w;
    case RangeAnswer::OtherTotal:
        return {first, end - first + 1, 206, label(first, end, size + 1)};
    case RangeAnswer::WrongStart:
        return {0, size, 206, label(0, size - 1, size)};
    }
    return w;
}

void Serve(const Options& o, const Body& body, const httplib::Request& req,
           httplib::Response& res) {
    // cpp-httplib would cut a Range out of the body by itself, under any status;
    // the ranges are this server's to answer (or to ignore).
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!o.redirect.empty()) {
        res.set_redirect(o.redirect, 302);
        return;
    }
    if (o.silent) {
        StallUntilClientGoes(req);
        return;
    }
    const std::uint64_t response = g_responses++;
    const Window w = Choose(o, body, req, res);
    res.status = w.status;
    if (!w.contentRange.empty())
        res.set_header("Content-Range", w.contentRange);
    const std::uint64_t first = w.first;
    const std::uint64_t size = w.count;
    // Where the body is cut short, and how: at an offset in the file, in the
    // first --cuts responses, unless this one starts past it.
    std::uint64_t limit = first + size;
    if (!o.cuts || response < *o.cuts)
        for (const auto& cut : {o.shortAfter, o.resetAfter, o.stallAfter})
            if (cut && *cut >= first)
                limit = std::min(limit, *cut);
    auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    const std::size_t chunk = netfaults::PieceSize(o.rate);

    // Writes the next piece (`sent` bytes of this response went before it); at
    // the cut it resets, stalls or just closes. False closes the connection.
    auto next = [=, &o, &body, &req](std::uint64_t sent, httplib::DataSink& sink) {
        if (sent == 0)
            *start = std::chrono::steady_clock::now();
        const std::uint64_t offset = first + sent;
        if (offset >= limit) {
            if (o.resetAfter)
                ResetConnection(req);
            else if (o.stallAfter)
                StallUntilClientGoes(req);
            return false;
        }
        std::uint64_t end = limit;
        if (o.pauseAfter && offset < *o.pauseAfter)
            end = std::min(end, *o.pauseAfter);
        else if (o.pauseAfter && offset == *o.pauseAfter && !WaitForFile(o.resumeFile))
            return false;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - offset));
        auto due = netfaults::Due(sent, o.rate, o.jitter, o.seed);
        if (!netfaults::WaitUntil(*start + due, g_stopping))
            return false;
        if (!o.sendLog.empty())
            netfaults::LogPiece(o.sendLog, response, offset, n, due,
                                std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - *start));
        return sink.write(body.At(offset, n), n);
    };

    if (!o.contentEncoding.empty())
        res.set_header("Content-Encoding", o.contentEncoding);
    const std::string& type = o.contentType;
    if (o.noLength) {
        res.set_chunked_content_provider(type, [=](std::size_t sent, httplib::DataSink& sink) {
            if (sent >= size) {
                sink.done();
                return true;
            }
            return next(sent, sink);
        });
    } else if (size == 0) {
        res.set_content("", type);
    } else {
        res.set_content_provider(static_cast<std::size_t>(size), type,
                                 [=](std::size_t sent, std::size_t, httplib::DataSink& sink) {
                                     return next(sent, sink);
                                 });
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    Body body(options);

    // Signals go to one thread that stops the server; the connection threads
    // inherit the mask.
    sigset_t stopSignals = netfaults::BlockStopSignals();

    std::unique_ptr<httplib::Server> served;
    if (options.tls) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        if (!MakeSelfSignedCertificate(&cert, &key)) {
            std::cerr << "lwarchived: cannot make a certificate\n";
            return 1;
        }
        served = std::make_unique<httplib::SSLServer>(cert, key);
        X509_free(cert); // the server keeps its own references
        EVP_PKEY_free(key);
    } else {
        served = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *served;
    server.set_write_timeout(60);
    server.set_read_timeout(10);
    if (!options.log.empty()) {
        server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
            Log(options.log, req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    }
    // A proxy receives the absolute form of the URL: accept it too, so that the
    // server can stand in for a forwarding proxy in tests.
    server.Get(R"((?:[A-Za-z][A-Za-z0-9+.-]*://[^/]+)?/LWScript\.zip)",
               [&](const httplib::Request& req, httplib::Response& res) {
                   Serve(options, body, req, res);
               });

    int port = options.port;
    const std::string& address = options.address;
    if (port == 0) {
        port = server.bind_to_any_port(address);
        if (port < 0) {
            std::cerr << "lwarchived: cannot bind " << address << "\n";
            return 1;
        }
    } else if (!server.bind_to_port(address, port)) {
        std::cerr << "lwarchived: cannot bind " << address << ":" << port << "\n";
        return 1;
    }
    std::printf("listening on %s:%d\n", address.c_str(), port);
    std::fflush(stdout);

    std::thread stopper([&server, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        g_stopping = true;
        server.stop();
    });

    bool ok = server.listen_after_bind();
    if (!g_stopping)
        ::kill(::getpid(), SIGTERM); // wakes the stopper when listening ended by itself
    stopper.join();
    return ok || g_stopping ? 0 : 1;
}
