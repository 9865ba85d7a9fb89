// The internet classes on WinINet. Each transfer has a thread of its own that
// makes the WinINet calls (InternetOpenUrlW, InternetReadFileExA) and fills a
// bounded buffer; the reading thread waits on that buffer one poll interval at a
// time, so the wizard's cancel and the stall limit are noticed promptly whatever
// WinINet is doing. On either, the reader closes the request handle (which ends
// a pending call on Windows), tells the transfer thread to stop waiting for the
// call (Wine's WinINet neither aborts a pending read on a close nor applies its
// receive timeout to the body) and returns at once. A thread still inside a
// WinINet call holds only its pipe and the handles, and the process's end ends it.
//
// A body cut short (a reset, a close before its length, a stall) is asked again
// from where it broke, on a new request with Range and If-Range, as http-internal.h's
// shared rules say; the reader's bytes simply keep coming. The first response's
// header fields are kept for the reader, as a resumed answer has lengths of its
// own.
//
// The session is asynchronous so that the body can be read in large pieces
// without waiting for more than has come: InternetReadFileExA with IRF_NO_WAIT
// hands over what WinINet holds, up to 1 MiB at once, and when nothing has
// come it completes later (INTERNET_STATUS_REQUEST_COMPLETE), once something
// has. A blocking read would wait until it is full, so a slow server would look
// like a silent one and the bytes before a stall would never reach the reader;
// reading only what InternetQueryDataAvailable reports keeps that apart but,
// under Wine, caps each piece at WinINet's 8 KiB buffer, one socket call per
// 8 KiB: about 1 s of a 64 MiB download, against 0.1 s in pieces of up to 1 MiB
// (0.2 s with 256 KiB or 4 MiB: smaller pieces cost calls, larger ones leave
// the reader idle while the transfer thread copies).
//
// Where a pending read's piece goes differs: Windows writes it into the
// caller's buffer on completion, with its length; Wine keeps it for the next
// read and leaves the buffer and length alone. The thread tells which from the
// length and a random mark at the buffer's end (PieceWritten). Waiting first
// with InternetQueryDataAvailable would avoid pending reads, but Wine's query
// fills its 8 KiB buffer and a no-wait read then returns only that: 8 KiB
// pieces again.
#include "http-internal.h"

#include "appname.h"
#include "shutdown.h"

#include <bcrypt.h>
#include <wincred.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace lw::http;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kReadSize = 1024 * 1024; // the most one read hands over
constexpr std::size_t kMarkSize = 16;    // random bytes at the end of the read buffer
// WinINet's own timeouts: past the stall limit, so that the layer's watch decides,
// yet bounded where WinINet honours them, so that a thread left in a call ends.
constexpr DWORD kBackstopMs = 5000;

// The system's own lock and condition variable. The C++ library's (winpthreads)
// wait through Wine's server, about 0.3 ms per hand-over of a piece of the body
// on this machine, seconds for a 64 MiB file; these wait on a futex under Wine.
class Lock {
public:
    void lock() { AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ReleaseSRWLockExclusive(&m_lock); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&m_lock) != 0; }
    SRWLOCK* native() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

class Condition {
public:
    template <class Ready> void wait(std::unique_lock<Lock>& lock, Ready ready) {
        while (!ready())
            SleepConditionVariableSRW(&m_cv, lock.mutex()->native(), INFINITE, 0);
    }
    // Returns on a notification, at the end of `limit`, or spuriously.
    void wait_for(std::unique_lock<Lock>& lock, std::chrono::milliseconds limit) {
        SleepConditionVariableSRW(&m_cv, lock.mutex()->native(), static_cast<DWORD>(limit.count()),
                                  0);
    }
    void notify_all() { WakeAllConditionVariable(&m_cv); }

private:
    CONDITION_VARIABLE m_cv = CONDITION_VARIABLE_INIT;
};

// A response header as text, or false with the last error set.
bool QueryText(HINTERNET request, DWORD level, std::wstring* value, DWORD* index) {
    DWORD bytes = 64 * sizeof(wchar_t);
    for (;;) {
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = bytes;
        if (HttpQueryInfoW(request, level, text.data(), &size, index)) {
            text.resize(size / sizeof(wchar_t));
            *value = std::move(text);
            return true;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size <= bytes)
            return false;
        bytes = size;
    }
}

// Whether a read that went pending wrote its piece into `piece` (Windows) or left
// it in WinINet for the next read (Wine). Only a write changes the length asked
// for; a full piece also overwrites `mark`, which the buffer's last bytes held
// before the read. A full piece that repeats 16 random bytes goes unnoticed:
// one chance in 2^128.
bool PieceWritten(const INTERNET_BUFFERSA& piece, DWORD asked, const unsigned char* mark) {
    if (piece.dwBufferLength != asked)
        return true;
    const char* end = static_cast<const char*>(piece.lpvBuffer) + asked;
    return std::memcmp(end - kMarkSize, mark, kMarkSize) != 0;
}

// The session's proxy: its setting ("host:port", "http=host:port https=...")
// and bypass list, both empty when it goes direct.
struct ProxySetting {
    std::wstring server;
    std::wstring bypass;
};

ProxySetting ProxyOf(HINTERNET session) {
    ProxySetting setting;
    DWORD bytes = 0;
    InternetQueryOptionW(session, INTERNET_OPTION_PROXY, nullptr, &bytes);
    if (bytes < sizeof(INTERNET_PROXY_INFO))
        return setting;
    std::vector<unsigned char> room(bytes);
    if (!InternetQueryOptionW(session, INTERNET_OPTION_PROXY, room.data(), &bytes))
        return setting;
    const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(room.data());
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY)
        return setting;
    if (info->lpszProxy)
        setting.server = reinterpret_cast<const wchar_t*>(info->lpszProxy);
    if (info->lpszProxyBypass)
        setting.bypass = reinterpret_cast<const wchar_t*>(info->lpszProxyBypass);
    return setting;
}

// Whether the session's proxy settings ask for loopback to be proxied too.
bool ProxiesLoopback(const ProxySetting& setting) {
    std::wstring bypass = setting.bypass;
    for (wchar_t& c : bypass)
        c = static_cast<wchar_t>(std::towlower(c));
    return !setting.server.empty() && bypass.find(L"<-loopback>") != std::wstring::npos;
}

// The address ("host:port") of the proxy that a URL of this scheme goes through:
// the setting's entry for the scheme, else its entry for every scheme, without
// a scheme or a user part of its own.
std::wstring ProxyAddress(const std::wstring& setting, bool https) {
    const std::wstring scheme = https ? L"https=" : L"http=";
    std::wstring chosen, any;
    for (std::size_t at = 0; at < setting.size();) {
        std::size_t end = setting.find_first_of(L" ;", at);
        if (end == std::wstring::npos)
            end = setting.size();
        std::wstring entry = setting.substr(at, end - at);
        at = end + 1;
        if (entry.compare(0, scheme.size(), scheme) == 0)
            chosen = entry.substr(scheme.size());
        else if (!entry.empty() && entry.find(L'=') == std::wstring::npos && any.empty())
            any = entry;
    }
    std::wstring address = chosen.empty() ? any : chosen;
    if (std::size_t start = address.find(L"://"); start != std::wstring::npos)
        address.erase(0, start + 3);
    if (std::size_t at = address.rfind(L'@'); at != std::wstring::npos)
        address.erase(0, at + 1);
    while (!address.empty() && address.back() == L'/')
        address.pop_back();
    return address;
}

// The user name and password this user's Credential Manager holds for the proxy
// at `address`: the generic credential saved under "host:port", else under the
// host alone (as cmdkey /generic: or the control panel save one).
bool StoredProxyCredential(const std::wstring& address, std::wstring* user,
                           std::wstring* password) {
    const std::wstring names[] = {address, address.substr(0, address.rfind(L':'))};
    for (const std::wstring& name : names) {
        if (name.empty())
            continue;
        PCREDENTIALW credential = nullptr;
        if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &credential))
            continue;
        bool usable = credential->UserName && *credential->UserName;
        if (usable) {
            *user = credential->UserName;
            password->assign(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                             credential->CredentialBlobSize / sizeof(wchar_t));
        }
        if (credential->CredentialBlob)
            SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        CredFree(credential);
        if (usable)
            return true;
    }
    return false;
}

} // namespace

// ---- The transfer behind an internet file ----

struct Pipe;

namespace {

// One request of a transfer: the first, or one that asks for the rest of a body
// cut short. WinINet calls back with the request's context, also after the
// request was given up and after the reader and the transfer thread may have
// gone; the context is a number looked up here, so a late callback finds nothing
// rather than freed memory, and a given-up request's late completion never
// passes for a later request's.
struct Leg {
    DWORD_PTR id = 0;
    std::weak_ptr<Pipe> pipe;
    // Set by WinINet's callback when a call that returned ERROR_IO_PENDING has
    // completed, with its result. Not under the pipe's lock: the reader closes
    // the request under it, and a close may complete a pending call on the spot.
    HANDLE completion = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD_PTR result = 0;
    DWORD error = 0;

    ~Leg();
};

struct LegRegistry {
    Lock lock;
    std::map<DWORD_PTR, std::weak_ptr<Leg>> legs;
    DWORD_PTR next = 1;
};

LegRegistry& Legs() {
    static LegRegistry registry;
    return registry;
}

std::shared_ptr<Leg> NewLeg(const std::shared_ptr<Pipe>& pipe) {
    auto leg = std::make_shared<Leg>();
    leg->pipe = pipe;
    LegRegistry& r = Legs();
    std::lock_guard<Lock> lock(r.lock);
    leg->id = r.next++;
    r.legs[leg->id] = leg;
    return leg;
}

Leg::~Leg() {
    {
        LegRegistry& r = Legs();
        std::lock_guard<Lock> lock(r.lock);
        r.legs.erase(id);
    }
    if (completion)
        CloseHandle(completion);
}

std::shared_ptr<Leg> FindLeg(DWORD_PTR id) {
    LegRegistry& r = Legs();
    std::lock_guard<Lock> lock(r.lock);
    auto it = r.legs.find(id);
    return it == r.legs.end() ? nullptr : it->second.lock();
}

// A read's buffer and its description, which WinINet may write into until the
// read completes: kept as long as the pipe when the read is given up.
struct ReadRoom {
    INTERNET_BUFFERSA piece{};
    std::vector<char> chunk = std::vector<char>(kReadSize);
};

// The first response's header fields that the reader may ask for.
constexpr DWORD kKeptFields[] = {HTTP_QUERY_CONTENT_TYPE, HTTP_QUERY_CONTENT_ENCODING,
                                 HTTP_QUERY_CONTENT_LENGTH};

} // namespace

// What the reader and the transfer thread share. Kept alive by both, so a thread
// that is still inside WinINet after the reader has gone touches nothing freed.
struct Pipe {
    Lock mutex;
    Condition changed;
    // Set when the transfer thread is to stop waiting for WinINet: the reader has
    // gone (`leave`), or it found the call stalled (`stalled`). Set and reset
    // under `mutex`.
    HANDLE giveUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unsigned char mark[kMarkSize] = {}; // see PieceWritten

    ~Pipe() {
        if (giveUp)
            CloseHandle(giveUp);
    }

    std::shared_ptr<void> session; // the session stays open while the request uses it
    std::wstring url;
    std::wstring headers;
    DWORD flags = 0;
    long stallSeconds = kStallSeconds;
    std::wstring proxy; // the proxy's address, when the request goes through one

    std::shared_ptr<Leg> leg;    // the current request's
    HINTERNET request = nullptr; // set by the transfer thread once a response has come
    bool requestClosed = false;
    std::map<DWORD, std::vector<std::wstring>> fields; // the first response's, by query level

    // The transfer thread's state.
    bool opened = false; // the first response's headers are in
    bool ended = false;  // the body has ended, or the transfer failed
    DWORD failure = 0;   // why it failed, when it did
    std::wstring failureText;
    bool inCall = false; // inside a blocking WinINet call, since `callStart`
    bool connected = false;
    Clock::time_point callStart;
    bool leave = false; // the reader has gone: stop at the next chance
    // Who waits for the other: a notification is sent only then, not per piece.
    bool readerWaits = false;
    bool writerWaits = false;
    bool resumable = false; // a body cut short may be asked again from where it broke
    bool stalled = false;   // the reader found the current call stalled

    DWORD status = 0;
    std::wstring reason;
    long long expected = -1; // Content-Length, when the response gives a usable one
    long long received = 0;
    std::vector<char> incoming;                     // body bytes the reader has not taken yet
    std::vector<std::unique_ptr<ReadRoom>> retired; // of reads given up
    // Where a refusal's body is read off; WinINet may write it until the pipe goes.
    INTERNET_BUFFERSA scrapPiece{};
    char scrap[4096] = {};

    // Closes the current request handle once, whoever comes first. Holds `mutex`.
    void CloseRequest() {
        if (request && !requestClosed) {
            requestClosed = true;
            InternetCloseHandle(request);
        }
    }

    // Marks the start of a blocking call, or false when the reader has gone.
    bool EnterCall() {
        if (leave)
            return false;
        inCall = true;
        callStart = Clock::now();
        return true;
    }

    // Marks the end of a call. A stall the reader found is over either way: the
    // call was given up for it, or it completed meanwhile.
    void LeaveCall() {
        inCall = false;
        if (stalled && !leave) {
            stalled = false;
            ResetEvent(giveUp);
        }
    }

    // The reader is gone; the transfer thread stops waiting for WinINet.
    void Leave() {
        leave = true;
        SetEvent(giveUp);
    }

    void Fail(DWORD code, std::wstring text = std::wstring()) {
        failure = code;
        failureText = std::move(text);
        ended = true;
    }

    // Waits for `leg`'s pending call: true when it completed, false when it was
    // given up (the reader left, or found it stalled).
    bool Await(Leg& leg) {
        HANDLE either[] = {leg.completion, giveUp};
        return WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0;
    }

    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                  DWORD length) {
        if (context == 0 || (status != INTERNET_STATUS_CONNECTED_TO_SERVER &&
                             status != INTERNET_STATUS_REQUEST_COMPLETE))
            return;
        std::shared_ptr<Leg> leg = FindLeg(context);
        if (!leg)
            return;
        if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
            const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
            bool given = result && length >= sizeof *result;
            leg->result = given ? result->dwResult : 0;
            leg->error = given ? result->dwError : ERROR_INTERNET_INTERNAL_ERROR;
            SetEvent(leg->completion);
            return;
        }
        std::shared_ptr<Pipe> pipe = leg->pipe.lock();
        if (!pipe)
            return;
        // The stall clock counts from the connection, not from the name lookup.
        std::lock_guard<Lock> lock(pipe->mutex);
        if (pipe->leg != leg)
            return;
        pipe->connected = true;
        pipe->callStart = Clock::now();
    }

    // Opens `url` on a new request with `lines` as its extra header lines, which
    // becomes the current one once published: its handle, or null with `*error`.
    // A pending open is given up when the reader leaves or finds it stalled; a
    // handle WinINet makes after that goes with the session. Holds the lock,
    // releasing it during the call.
    HINTERNET OpenRequest(std::unique_lock<Lock>& lock, const std::shared_ptr<Pipe>& self,
                          const std::wstring& url, const std::wstring& lines, DWORD* error) {
        *error = ERROR_INTERNET_OPERATION_CANCELLED;
        if (!EnterCall())
            return nullptr;
        std::shared_ptr<Leg> next = NewLeg(self);
        if (!next->completion) {
            *error = GetLastError();
            LeaveCall();
            return nullptr;
        }
        leg = next;
        lock.unlock();
        HINTERNET opened = InternetOpenUrlW(static_cast<HINTERNET>(session.get()), url.c_str(),
                                            lines.empty() ? nullptr : lines.c_str(),
                                            static_cast<DWORD>(lines.size()), flags, next->id);
        DWORD e = opened ? ERROR_SUCCESS : GetLastError();
        bool givenUp = false;
        if (!opened && e == ERROR_IO_PENDING) {
            if (Await(*next)) {
                opened = reinterpret_cast<HINTERNET>(next->result);
                e = opened ? ERROR_SUCCESS
                           : (next->error ? next->error : ERROR_INTERNET_INTERNAL_ERROR);
            } else {
                givenUp = true;
            }
        }
        if (opened && !proxy.empty() && StatusOf(opened) == HTTP_STATUS_PROXY_AUTH_REQ) {
            opened = SignInToProxy(*next, opened, url, lines, &e);
            givenUp = !opened && e == ERROR_SUCCESS;
        }
        lock.lock();
        LeaveCall();
        if (givenUp) {
            *error = leave ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_INTERNET_TIMEOUT;
            return nullptr;
        }
        *error = e;
        return opened;
    }

    static DWORD StatusOf(HINTERNET request) {
        DWORD status = 0, size = sizeof status;
        if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                            &size, nullptr))
            status = 0;
        return status;
    }

    // A proxy that asks who is there is told what the system holds for it, and the
    // request goes again: the handle of the answer, which replaces `refused`.
    // Without a stored credential the refusal stands, as when the proxy refuses
    // the one given: the 407 is the answer. Null when asking again failed
    // (`*error`) or was given up (`*error` left at ERROR_SUCCESS). Without the lock.
    HINTERNET SignInToProxy(Leg& leg, HINTERNET refused, const std::wstring& url,
                            const std::wstring& lines, DWORD* error) {
        *error = ERROR_SUCCESS;
        std::wstring user, password;
        if (!StoredProxyCredential(proxy, &user, &password))
            return refused;
        auto tell = [&](HINTERNET request) {
            return InternetSetOptionW(request, INTERNET_OPTION_PROXY_USERNAME, user.data(),
                                      static_cast<DWORD>(user.size() + 1)) &&
                   InternetSetOptionW(request, INTERNET_OPTION_PROXY_PASSWORD, password.data(),
                                      static_cast<DWORD>(password.size() + 1));
        };
        struct Forget {
            std::wstring& secret;
            ~Forget() { SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t)); }
        } forget{password};
        if (!tell(refused))
            return refused;
        // A new request: Wine keeps what a request is told for its whole session,
        // and sends the same request again wrongly through a tunnel (https), where
        // a new one goes through. Windows keeps it for the request told: a new one
        // is refused again and is told in turn, below.
        InternetCloseHandle(refused);
        ResetEvent(leg.completion);
        HINTERNET request = InternetOpenUrlW(static_cast<HINTERNET>(session.get()), url.c_str(),
                                             lines.empty() ? nullptr : lines.c_str(),
                                             static_cast<DWORD>(lines.size()), flags, leg.id);
        DWORD e = request ? ERROR_SUCCESS : GetLastError();
        if (!request && e == ERROR_IO_PENDING) {
            if (!Await(leg))
                return nullptr;
            request = reinterpret_cast<HINTERNET>(leg.result);
            e = request ? ERROR_SUCCESS : (leg.error ? leg.error : ERROR_INTERNET_INTERNAL_ERROR);
        }
        if (!request) {
            *error = e;
            return nullptr;
        }
        if (StatusOf(request) != HTTP_STATUS_PROXY_AUTH_REQ || !tell(request))
            return request;
        // The refusal's own body is read off first: the request goes again on the
        // same connection. A pending read completes with what came (Windows) or
        // leaves it for the next read (Wine); either way the next read goes on.
        for (int round = 0; round < 4096; ++round) {
            INTERNET_BUFFERSA& piece = scrapPiece;
            piece = INTERNET_BUFFERSA{};
            piece.dwStructSize = sizeof piece;
            piece.lpvBuffer = scrap;
            piece.dwBufferLength = sizeof scrap;
            ResetEvent(leg.completion);
            BOOL ok = InternetReadFileExA(request, &piece, IRF_NO_WAIT, leg.id);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                if (!Await(leg)) {
                    InternetCloseHandle(request);
                    return nullptr;
                }
                if (!leg.result)
                    break;
                continue;
            }
            if (!ok || piece.dwBufferLength == 0)
                break;
        }
        ResetEvent(leg.completion);
        BOOL sent = HttpSendRequestW(request, nullptr, 0, nullptr, 0);
        e = sent ? ERROR_SUCCESS : GetLastError();
        if (!sent && e == ERROR_IO_PENDING) {
            if (!Await(leg)) {
                InternetCloseHandle(request);
                return nullptr;
            }
            sent = leg.result != 0;
            e = sent ? ERROR_SUCCESS : (leg.error ? leg.error : ERROR_INTERNET_INTERNAL_ERROR);
        }
        if (sent)
            return request;
        InternetCloseHandle(request);
        *error = e;
        return nullptr;
    }

    // Makes `opened` the current request. Holds the lock.
    void Publish(HINTERNET opened) {
        request = opened;
        requestClosed = false;
        if (leave)
            CloseRequest();
    }

    enum class BodyEnd { kDone, kCut };

    // Reads the current request's body into `incoming` until it ends, the transfer
    // fails or the reader goes (kDone), or the connection fails part way (kCut,
    // with the code and text of that failure). Holds the lock, releasing it
    // during each call.
    BodyEnd Pump(std::unique_lock<Lock>& lock, HINTERNET from, DWORD* code, std::wstring* text) {
        std::shared_ptr<Leg> current = leg;
        auto room = std::make_unique<ReadRoom>();
        while (!ended) {
            // Room for more: the reader takes what is there as a whole.
            writerWaits = true;
            changed.wait(lock, [this] { return leave || incoming.size() < kBufferCap; });
            writerWaits = false;
            if (!EnterCall())
                return BodyEnd::kDone;
            lock.unlock();
            // Takes what has come, never waiting for more: a slow server's bytes
            // reach the reader as they arrive, and a pending call always means a
            // silent server.
            INTERNET_BUFFERSA& piece = room->piece;
            piece = INTERNET_BUFFERSA{};
            piece.dwStructSize = sizeof piece;
            piece.lpvBuffer = room->chunk.data();
            piece.dwBufferLength = kReadSize;
            std::memcpy(room->chunk.data() + kReadSize - kMarkSize, mark, kMarkSize);
            ResetEvent(current->completion);
            BOOL ok = InternetReadFileExA(from, &piece, IRF_NO_WAIT, current->id);
            DWORD got = ok ? piece.dwBufferLength : 0;
            DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            bool again = false, givenUp = false;
            if (!ok && error == ERROR_IO_PENDING) {
                // Nothing had come; the completion says something has. `room`
                // stays in place until then, as WinINet may write it.
                if (!Await(*current)) {
                    givenUp = true;
                } else {
                    ok = current->result != 0;
                    error = ok ? ERROR_SUCCESS
                               : (current->error ? current->error : ERROR_INTERNET_INTERNAL_ERROR);
                    if (ok && PieceWritten(piece, kReadSize, mark))
                        got = piece.dwBufferLength; // 0: the body's end
                    else
                        again = ok; // WinINet holds it: the next round takes it
                }
            }
            lock.lock();
            LeaveCall();
            if (givenUp)
                retired.push_back(std::move(room));
            if (leave)
                return BodyEnd::kDone;
            if (givenUp) {
                *code = ERROR_INTERNET_TIMEOUT;
                *text = Detailed(ERROR_INTERNET_TIMEOUT, StallText(true, stallSeconds)).str();
                return BodyEnd::kCut;
            }
            if (!ok) {
                *code = error;
                text->clear();
                return BodyEnd::kCut;
            }
            if (again)
                continue;
            if (got == 0) {
                if (expected >= 0 && received < expected) {
                    *code = ERROR_INTERNET_CONNECTION_ABORTED;
                    *text = ShortBodyText(received, expected);
                    return BodyEnd::kCut;
                }
                ended = true;
            } else {
                incoming.insert(incoming.end(), room->chunk.data(), room->chunk.data() + got);
                received += got;
            }
            if (readerWaits || ended)
                changed.notify_all();
        }
        return BodyEnd::kDone;
    }

    // Asks for the rest of the body on new requests to `at`, after the growing
    // pauses, until one answers with exactly the bytes still missing; a request
    // that fails by connection is the next attempt. The answer's handle, made the
    // current request; null when the attempts are spent, an answer does not fit
    // or the reader went. Holds the lock, releasing it while it waits.
    HINTERNET Resume(std::unique_lock<Lock>& lock, const std::shared_ptr<Pipe>& self,
                     const std::wstring& at, const std::wstring& validator, int* attempt) {
        CloseRequest(); // the broken one
        while (*attempt < kResumeAttempts && !leave) {
            ++*attempt;
            lock.unlock();
            // The reader's leaving ends the pause; so does the wizard's cancel, which
            // the reader may not be there to see.
            WaitForSingleObject(giveUp, static_cast<DWORD>(ResumePause(*attempt).count()));
            lock.lock();
            if (leave || lw::CancelRequested())
                return nullptr;
            DWORD error = 0;
            HINTERNET next =
                OpenRequest(lock, self, at, headers + ResumeHeaders(received, validator), &error);
            if (!next)
                continue;
            lock.unlock();
            DWORD code = 0, size = sizeof code;
            if (!HttpQueryInfoW(next, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &size,
                                nullptr))
                code = 0;
            std::wstring range;
            QueryText(next, HTTP_QUERY_CONTENT_RANGE, &range, nullptr);
            lock.lock();
            if (leave || !ResumeFits(code, range, received, expected)) {
                // Another file, another total or not a range: the bytes so far
                // cannot be trusted to go on.
                InternetCloseHandle(next);
                return nullptr;
            }
            Publish(next);
            return next;
        }
        return nullptr;
    }

    // The transfer thread: opens the URL, then reads the body into `incoming`,
    // asking again for the rest when the connection fails part way.
    static void Run(std::shared_ptr<Pipe> self) {
        Pipe& p = *self;
        std::unique_lock<Lock> lock(p.mutex);
        DWORD error = 0;
        HINTERNET request = p.OpenRequest(lock, self, p.url, p.headers, &error);
        if (!request) {
            if (!p.leave)
                p.Fail(error);
            p.changed.notify_all();
            return;
        }
        lock.unlock();
        DWORD status = 0;
        DWORD size = sizeof status;
        if (!HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                            &size, nullptr))
            status = 0;
        std::wstring reason, length, etag, lastModified, encoding, effective;
        QueryText(request, HTTP_QUERY_STATUS_TEXT, &reason, nullptr);
        long long expected = -1;
        unsigned long long n = 0;
        bool overflow = false;
        if (QueryText(request, HTTP_QUERY_CONTENT_LENGTH, &length, nullptr) &&
            ParseLength(length, &n, &overflow) && !overflow &&
            n <= static_cast<unsigned long long>(~0ull >> 1))
            expected = static_cast<long long>(n);
        std::map<DWORD, std::vector<std::wstring>> fields;
        for (DWORD level : kKeptFields) {
            std::vector<std::wstring>& values = fields[level];
            std::wstring value;
            for (DWORD index = 0; QueryText(request, level, &value, &index);)
                values.push_back(value);
        }
        // The validator, from the response the body belongs to: a range of another
        // copy would splice two files. A coded body's bytes are not the file's.
        QueryText(request, HTTP_QUERY_ETAG, &etag, nullptr);
        QueryText(request, HTTP_QUERY_LAST_MODIFIED, &lastModified, nullptr);
        std::wstring validator = IfRangeValidator(etag, lastModified);
        bool encoded = !fields[HTTP_QUERY_CONTENT_ENCODING].empty();
        // The rest is asked where the first request ended up, past its redirects:
        // that server's validator is the one at hand.
        DWORD bytes = 0;
        InternetQueryOptionW(request, INTERNET_OPTION_URL, nullptr, &bytes);
        if (bytes > 0) {
            std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
            if (InternetQueryOptionW(request, INTERNET_OPTION_URL, text.data(), &bytes))
                effective.assign(text.c_str());
        }

        lock.lock();
        p.Publish(request);
        p.opened = true;
        p.status = status;
        p.reason = CleanReason(reason);
        p.expected = expected;
        p.fields = std::move(fields);
        p.resumable =
            status >= 200 && status <= 299 && expected >= 0 && !validator.empty() && !encoded;
        p.changed.notify_all();

        const std::wstring& at = effective.empty() ? p.url : effective;
        int attempt = 0;
        bool cut = false;
        DWORD firstCode = 0;
        std::wstring firstText;
        while (!p.ended && !p.leave) {
            DWORD code = 0;
            std::wstring text;
            if (p.Pump(lock, request, &code, &text) == BodyEnd::kDone)
                break;
            if (!cut) {
                cut = true;
                firstCode = code;
                firstText = text;
            }
            if (!p.resumable) {
                p.Fail(code, std::move(text));
                break;
            }
            request = p.Resume(lock, self, at, validator, &attempt);
            if (!request) {
                // The failure is the one the user would have seen without the
                // attempts: what broke the body first.
                if (!p.leave)
                    p.Fail(firstCode, std::move(firstText));
                break;
            }
        }
        p.changed.notify_all();
        // The request handle stays open for the reader; the reader closes it.
    }
};

struct WinInetTransfer final : CInternetFile::Transfer {
    std::shared_ptr<Pipe> pipe;
    std::thread thread;
    UINT_PTR context = 1;
    long stallSeconds = kStallSeconds;

    // Body bytes the reader holds: [pos, local.size()).
    std::vector<char> local;
    std::size_t pos = 0;

    ~WinInetTransfer() override {
        if (!pipe)
            return;
        bool inCall;
        {
            std::lock_guard<Lock> lock(pipe->mutex);
            pipe->Leave();
            pipe->CloseRequest();
            inCall = pipe->inCall;
        }
        pipe->changed.notify_all();
        // A thread between calls leaves at once. One inside WinINet is left to
        // end on its own: the pipe it uses outlives this object.
        if (thread.joinable()) {
            if (inCall)
                thread.detach();
            else
                thread.join();
        }
    }

    // Waits until `ready` holds (under the pipe's lock) or the transfer has
    // ended. The wizard's cancel throws at once; a stall ends the transfer with
    // its failure, which comes after the bytes that did arrive, unless the body
    // can be asked again: then the transfer thread gives the call up and does.
    template <class Ready> void Wait(std::unique_lock<Lock>& lock, Ready ready) {
        Pipe& p = *pipe;
        for (;;) {
            // Asked on every call, not only after a quiet poll: on a slow link each
            // piece wakes the reader before its poll ends (at 64 KiB/s one comes
            // every 62 ms), and the cancel would wait for the body's end.
            if (lw::CancelRequested()) {
                Stop(ERROR_INTERNET_OPERATION_CANCELLED, std::wstring());
                lock.unlock();
                Throw(ERROR_INTERNET_OPERATION_CANCELLED, context);
            }
            if (ready() || p.ended)
                return;
            p.readerWaits = true;
            p.changed.wait_for(lock, kPoll);
            p.readerWaits = false;
            if (p.inCall && !p.stalled &&
                Clock::now() - p.callStart >= std::chrono::seconds(stallSeconds)) {
                if (p.opened && p.resumable) {
                    p.stalled = true;
                    SetEvent(p.giveUp);
                } else {
                    std::wstring text = StallText(p.opened || p.connected, stallSeconds);
                    Stop(ERROR_INTERNET_TIMEOUT, Detailed(ERROR_INTERNET_TIMEOUT, text).str());
                }
            }
        }
    }

    // Ends the transfer for good with `code`. Holds the pipe's lock.
    void Stop(DWORD code, std::wstring text) {
        Pipe& p = *pipe;
        p.Leave();
        // Ends a blocking call on Windows; the thread leaves once it returns.
        p.CloseRequest();
        if (!p.ended)
            p.Fail(code, std::move(text));
        p.changed.notify_all();
    }

    // Throws the transfer's failure. Called with the pipe's lock, which it releases.
    [[noreturn]] void ThrowFailure(std::unique_lock<Lock>& lock) {
        DWORD code = pipe->failure;
        CString text(pipe->failureText);
        lock.unlock();
        Throw(code, context, std::move(text));
    }

    // Empties the reader's bytes and takes what the transfer thread has read, or
    // learns that the body has ended. False at its end, and when it failed while
    // the caller already has bytes to hand out (`mayThrow` false).
    bool Refill(bool mayThrow) {
        local.clear();
        pos = 0;
        std::unique_lock<Lock> lock(pipe->mutex);
        Pipe& p = *pipe;
        Wait(lock, [&p] { return !p.incoming.empty(); });
        if (p.incoming.empty()) {
            if (p.failure != 0 && mayThrow)
                ThrowFailure(lock);
            return false;
        }
        local.swap(p.incoming);
        if (p.writerWaits)
            p.changed.notify_all();
        return true;
    }
    UINT Read(void* out, UINT count) override {
        return ReadBuffered(local, pos, out, count,
                            [this](bool mayThrow) { return Refill(mayThrow); });
    }

    // The first response's fields, kept when it came: a resumed request's answer
    // has lengths of its own.
    DWORD Field(DWORD header, DWORD* at, std::wstring* text) const override {
        std::lock_guard<Lock> lock(pipe->mutex);
        auto it = pipe->fields.find(header);
        if (it == pipe->fields.end() || *at >= it->second.size())
            return ERROR_HTTP_HEADER_NOT_FOUND;
        // A length is kept as text: WinINet's own number form reads "12abc" as 12
        // and clips a value past 32 bits, where a wrong length must not pass for a
        // right one.
        *text = it->second[*at];
        ++*at;
        return ERROR_SUCCESS;
    }
};

// ---- CInternetSession ----

CInternetSession::CInternetSession(LPCWSTR agent, UINT_PTR context, DWORD accessType,
                                   LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags)
    : m_agent(agent ? CString(agent) : lw::AppName()), m_context(context), m_accessType(accessType),
      m_proxy(proxyName), m_bypass(proxyBypass) {
    // Asynchronous: see the top of this file.
    HINTERNET session = InternetOpenW(m_agent.GetString(), accessType, proxyName, proxyBypass,
                                      flags | INTERNET_FLAG_ASYNC);
    if (!session)
        Throw(GetLastError(), context);
    m_hSession.reset(session, [](void* handle) { InternetCloseHandle(handle); });
    // Status callbacks complete pending calls, and tell when a connection is made.
    InternetSetStatusCallbackW(session, &Pipe::OnStatus);
}

void CInternetSession::Close() {
    m_open = false;
    m_hSession.reset();
}

CStdioFile* CInternetSession::OpenURL(LPCWSTR url, UINT_PTR context, DWORD flags, LPCWSTR headers,
                                      DWORD headersLength) {
    CheckOpen(m_open && m_hSession, url ? url : L"", context);
    std::wstring u = url ? url : L"";
    auto t = std::make_unique<WinInetTransfer>();
    t->context = context;
    t->stallSeconds = StallSeconds();
    t->local.reserve(kBufferCap);
    t->pipe = std::make_shared<Pipe>();
    Pipe& p = *t->pipe;
    if (!p.giveUp)
        Throw(GetLastError(), context);
    NTSTATUS random =
        BCryptGenRandom(nullptr, p.mark, sizeof p.mark, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (random < 0)
        Throw(ERROR_INTERNET_INTERNAL_ERROR, context);
    p.session = m_hSession;
    // This machine is never reached through a proxy, as browsers have it: the
    // system's bypass rules may leave loopback out ("<local>" covers names without
    // a dot only), so a loopback URL goes on a direct session of its own, unless
    // the settings ask for loopback to be proxied ("<-loopback>").
    ProxySetting proxy = ProxyOf(static_cast<HINTERNET>(m_hSession.get()));
    if (m_accessType == INTERNET_OPEN_TYPE_PRECONFIG && IsLoopbackUrl(u) &&
        !ProxiesLoopback(proxy)) {
        HINTERNET direct = InternetOpenW(m_agent.GetString(), INTERNET_OPEN_TYPE_DIRECT, nullptr,
                                         nullptr, INTERNET_FLAG_ASYNC);
        if (!direct)
            Throw(GetLastError(), context);
        p.session.reset(direct, [](void* handle) { InternetCloseHandle(handle); });
        InternetSetStatusCallbackW(direct, &Pipe::OnStatus);
    } else if (!proxy.server.empty()) {
        p.proxy = ProxyAddress(proxy.server, _wcsnicmp(u.c_str(), L"https://", 8) == 0);
    }
    p.url = std::move(u);
    p.headers = RequestHeaders(flags, headers, headersLength);
    // The caller's flags as given, plus NO_UI: the request runs on a thread with no
    // window and no message loop, so a dialog WinINet raised there (a cookie or
    // certificate prompt) would have no owner, could open behind the wizard and
    // would hold the transfer until the stall limit failed it. With the flag WinINet
    // decides or fails instead; nothing else about the request changes.
    p.flags = flags | INTERNET_FLAG_NO_UI;
    p.stallSeconds = t->stallSeconds;
    p.incoming.reserve(kBufferCap);

    DWORD backstop = static_cast<DWORD>(t->stallSeconds) * 1000 + kBackstopMs;
    HINTERNET session = static_cast<HINTERNET>(p.session.get());
    InternetSetOptionW(session, INTERNET_OPTION_CONNECT_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &backstop, sizeof backstop);
    InternetSetOptionW(session, INTERNET_OPTION_SEND_TIMEOUT, &backstop, sizeof backstop);

    t->thread = std::thread(&Pipe::Run, t->pipe);

    std::unique_lock<Lock> lock(p.mutex);
    t->Wait(lock, [&p] { return p.opened; });
    if (!p.opened)
        t->ThrowFailure(lock);
    long long status = p.status;
    std::wstring reason = p.reason;
    lock.unlock();
    CheckStatus(status, reason, context);
    return new CHttpFile(std::move(t));
}
