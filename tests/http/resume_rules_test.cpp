// When a body cut short may go on with a range: the validator If-Range carries and
// the answers that continue exactly where the bytes broke off.
#include "platform/shared/http-internal.h"

#include <gtest/gtest.h>

namespace {

using namespace lw::http;

TEST(ResumeRules, ValidatorIsAStrongTagElseTheDate) {
    const wchar_t* date = L"Sat, 02 Jan 2027 10:00:00 GMT";
    struct Case {
        const wchar_t* etag;
        const wchar_t* lastModified;
        const wchar_t* want;
    } cases[] = {
        {L"\"65f-1a2b\"", date, L"\"65f-1a2b\""},
        {L"  \"x\"\r\n", L"", L"\"x\""},
        {L"W/\"65f\"", date, date}, // weak: names no exact bytes
        {L"W/\"65f\"", L"", L""},
        {L"", date, date},
        {L"", L"", L""},
        {L"unquoted", L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IfRangeValidator(c.etag, c.lastModified), c.want)
            << c.etag << " / " << c.lastModified;
}

TEST(ResumeRules, OnlyARangeFromTheBrokenByteToTheSameEndGoesOn) {
    struct Case {
        long long status;
        const wchar_t* range;
        bool fits;
    } cases[] = {
        {206, L"bytes 300-999/1000", true},
        {206, L"Bytes 300-999/1000 ", true},
        {200, L"bytes 300-999/1000", false}, // the whole file again
        {206, L"bytes 0-999/1000", false},   // not where it broke
        {206, L"bytes 301-999/1000", false},
        {206, L"bytes 300-998/1000", false},  // stops short of the end
        {206, L"bytes 300-1999/2000", false}, // another version of the file
        {206, L"bytes 300-999/*", false},
        {206, L"bytes */1000", false},
        {206, L"", false},
        {206, L"items 300-999/1000", false},
        {206, L"bytes 300-999/1000, 0-1/1000", false},
        {416, L"bytes */1000", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResumeFits(c.status, c.range, 300, 1000), c.fits) << c.status << " " << c.range;
    EXPECT_TRUE(ResumeFits(206, L"bytes 0-999/1000", 0, 1000));
    EXPECT_FALSE(ResumeFits(206, L"bytes 1000-999/1000", 1000, 1000)) << "nothing was missing";
}

TEST(ResumeRules, RequestAsksForTheRestUnderTheValidator) {
    EXPECT_EQ(ResumeHeaders(300, L"\"tag\""), L"Range: bytes=300-\r\nIf-Range: \"tag\"\r\n");
}

TEST(ResumeRules, PausesGrowAndStayShort) {
    EXPECT_LT(ResumePause(1), ResumePause(2));
    EXPECT_LT(ResumePause(2), ResumePause(3));
    EXPECT_LE(ResumePause(kResumeAttempts), std::chrono::seconds(2));
}

} // namespace
