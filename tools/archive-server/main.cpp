// lwarchived: serves the scripting library's archive at /LWScript.zip on
// 127.0.0.1, for the demo and for the tests, with the faults a real server or
// network can show (an error status, no length, a short body, a reset, a slow
// or stalled body, no answer at all, a redirect), over plain http or over TLS
// with a certificate that no authority signed.
#include "body.h"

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

constexpr std::size_t kChunk = 256 * 1024;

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
};

std::atomic<bool> g_stopping{false};
std::mutex g_logMutex;

const char kUsage[] =
    "usage: lwarchived (--file PATH | --size BYTES) [--port N] [--status CODE]\n"
    "                  [--no-length] [--short N | --reset-after N | --stall-after N]\n"
    "                  [--silent] [--pause-after N --resume-file PATH]\n"
    "                  [--rate BYTES_PER_SEC] [--redirect URL] [--log FILE] [--tls]\n"
    "                  [--address ADDR] [--content-type TYPE] [--content-encoding ENC]\n"
    "Serves /LWScript.zip on 127.0.0.1 (port 0: any free port) until SIGTERM or SIGINT.\n"
    "--address: another loopback address to listen on (127.0.0.2, ::1).\n"
    "--content-type, --content-encoding: the headers sent with the body as it is\n"
    "  (default application/zip, no encoding).\n"
    "--silent: accepts and reads each request but never answers.\n"
    "--pause-after N: sends N bytes of the body, then waits until PATH exists.\n"
    "--tls: https with a self-signed certificate for 127.0.0.1 made at start.\n";

[[noreturn]] void Usage(const std::string& why) {
    std::cerr << "lwarchived: " << why << "\n" << kUsage;
    std::exit(2);
}

std::uint64_t Number(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || !end || *end || !*text || text[0] == '-')
        Usage(std::string("bad number for ") + option + ": " + text);
    return v;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc)
                Usage(a + " needs a value");
            return argv[++i];
        };
        if (a == "--port")
            o.port = static_cast<int>(Number(value(), "--port"));
        else if (a == "--file")
            o.file = value();
        else if (a == "--size")
            o.size = Number(value(), "--size");
        else if (a == "--status")
            o.status = static_cast<int>(Number(value(), "--status"));
        else if (a == "--no-length")
            o.noLength = true;
        else if (a == "--short")
            o.shortAfter = Number(value(), "--short");
        else if (a == "--reset-after")
            o.resetAfter = Number(value(), "--reset-after");
        else if (a == "--stall-after")
            o.stallAfter = Number(value(), "--stall-after");
        else if (a == "--silent")
            o.silent = true;
        else if (a == "--pause-after")
            o.pauseAfter = Number(value(), "--pause-after");
        else if (a == "--resume-file")
            o.resumeFile = value();
        else if (a == "--tls")
            o.tls = true;
        else if (a == "--rate")
            o.rate = Number(value(), "--rate");
        else if (a == "--redirect")
            o.redirect = value();
        else if (a == "--address")
            o.address = value();
        else if (a == "--content-type")
            o.contentType = value();
        else if (a == "--content-encoding")
            o.contentEncoding = value();
        else if (a == "--log")
            o.log = value();
        else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else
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
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // Disconnecting a TCP socket with AF_UNSPEC sends the reset at once; the
    // close that follows has nothing left to send.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd, &unspec, sizeof unspec);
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

// Waits until `sent` bytes are due at `rate` bytes per second since `start`.
bool Pace(std::chrono::steady_clock::time_point start, std::uint64_t sent, std::uint64_t rate) {
    if (rate == 0)
        return true;
    auto due = start + std::chrono::microseconds(sent * 1000000 / rate);
    while (!g_stopping.load()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= due)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - now, std::chrono::milliseconds(100)));
    }
    return false;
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

void Serve(const Options& o, const Body& body, const httplib::Request& req,
           httplib::Response& res) {
    if (!o.redirect.empty()) {
        res.set_redirect(o.redirect, 302);
        return;
    }
    if (o.silent) {
        StallUntilClientGoes(req);
        return;
    }
    res.status = o.status;
    const std::uint64_t size = body.size();
    // Where the body is cut short, and how.
    std::uint64_t limit = size;
    for (const auto& cut : {o.shortAfter, o.resetAfter, o.stallAfter})
        if (cut)
            limit = std::min(limit, *cut);
    auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    std::size_t chunk = o.rate ? std::clamp<std::size_t>(o.rate / 20, 1, kChunk) : kChunk;

    // Writes the next piece; at the cut it resets, stalls or just closes. False
    // closes the connection.
    auto next = [=, &o, &body, &req](std::uint64_t offset, httplib::DataSink& sink) {
        if (offset == 0)
            *start = std::chrono::steady_clock::now();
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
        if (!Pace(*start, offset, o.rate))
            return false;
        return sink.write(body.At(offset, n), n);
    };

    if (!o.contentEncoding.empty())
        res.set_header("Content-Encoding", o.contentEncoding);
    const std::string& type = o.contentType;
    if (o.noLength) {
        res.set_chunked_content_provider(type, [=](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= size) {
                sink.done();
                return true;
            }
            return next(offset, sink);
        });
    } else if (size == 0) {
        res.set_content("", type);
    } else {
        res.set_content_provider(static_cast<std::size_t>(size), type,
                                 [=](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return next(offset, sink);
                                 });
    }
}

} // namespace

int main(int argc, char** argv) {
    Options options = Parse(argc, argv);
    Body body(options);

    // Signals go to one thread that stops the server; the connection threads
    // inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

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
