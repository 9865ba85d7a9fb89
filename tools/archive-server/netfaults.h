// The link faults and pacing that lwarchived and lwlinkd both put on the bytes
// they send, and the reading of their options: one copy, so that a rate, a jitter
// seed, a reset or a bad number means the same in both tools.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace netfaults {

// The largest piece either tool sends at once.
constexpr std::size_t kMaxPiece = 256 * 1024;

// A decimal option value; none for a sign, trailing text or an overflow.
std::optional<std::uint64_t> ParseNumber(const char* text);

// Walks a tool's command line an option at a time. A mistake goes to `fail`,
// which prints the tool's usage and exits; --help and -h print `usage` and exit.
class OptionReader {
public:
    using Failure = void (*)(const std::string& why); // does not return
    OptionReader(int argc, char** argv, const char* usage, Failure fail)
        : m_argc(argc), m_argv(argv), m_usage(usage), m_fail(fail) {}

    // Moves to the next option; false after the last.
    bool Next();
    const std::string& name() const { return m_name; }
    // The option's value, the argument after it.
    const char* Value();
    // The value as a decimal number.
    std::uint64_t Number();
    [[noreturn]] void Fail(const std::string& why) const;

private:
    int m_argc;
    char** m_argv;
    const char* m_usage;
    Failure m_fail;
    int m_at = 0;
    std::string m_name;
};

// Blocks SIGTERM and SIGINT (threads started later inherit the mask) and ignores
// SIGPIPE; the set returned is for sigwait.
sigset_t BlockStopSignals();

// Pieces of a twentieth of the rate (bytes per second, 0: no rate), so that the
// rate holds over any twentieth of a second.
std::size_t PieceSize(std::uint64_t rate);

// When the piece after `sent` bytes may go, from the first piece: what the rate
// allows plus up to `jitterMs` later, uniform, from one sequence for the whole
// process (seeded by the first call) so that a seed gives the same run again.
std::chrono::microseconds Due(std::uint64_t sent, std::uint64_t rate, std::uint64_t jitterMs,
                              std::uint64_t seed);

// Waits until `due`; false when `stopping` is set first.
bool WaitUntil(std::chrono::steady_clock::time_point due, const std::atomic<bool>& stopping);

// True when the peer has closed its side or the socket failed, within timeoutMs.
bool PeerGone(int fd, int timeoutMs);

// Until the peer has acknowledged every byte written, so that a reset that
// follows discards none of them and the cut falls at exactly the byte asked for.
// Gives up when the peer goes, `stopping` is set, or after 30 s of a peer that
// does not read.
void WaitUntilSent(int fd, const std::atomic<bool>& stopping);

// Aborts the connection with a reset (RST) instead of an orderly close, now.
void Reset(int fd);

// Appends "ID OFFSET BYTES DUE_US SENT_US" to the send log at `path`.
void LogPiece(const std::string& path, std::uint64_t id, std::uint64_t offset, std::size_t count,
              std::chrono::microseconds due, std::chrono::microseconds sent);

} // namespace netfaults
