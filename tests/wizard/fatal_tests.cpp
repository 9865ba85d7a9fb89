// Fatal errors end the process with status 1 after one box, skipping exit-time routines.
#include "app/HResult.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The probe run directly (no shell) with `codes` as its arguments.
lwtest::ProgramRun RunProbe(const std::string& codes) {
    std::vector<std::string> argv = lwtest::Words(codes);
    argv.insert(argv.begin(), (lwtest::BuildDir() / "tests/wizard/lwfatalprobe").string());
    return lwtest::RunProgram(argv, {"QT_QPA_PLATFORM=offscreen"});
}

TEST(FatalError, SuccessCodesReturnSilently) {
    lwtest::ProgramRun r = RunProbe("0 1 0x7FFFFFFF");
    EXPECT_EQ(r.output, "returned|0\nreturned|1\nreturned|0x7FFFFFFF\natexit ran\n");
    EXPECT_EQ(r.status, 0);
}

TEST(FatalError, FailureShowsOneBoxAndExitsWithStatusOneSkippingAtexit) {
    struct Case {
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        // A code with a text in the table, and one without: the fallback form.
        {"0x80070005", "Access is denied.\r\n"},
        {"0x80041234", "HRESULT=0x80041234\r\n"},
        {"0xDEADBEEF", "HRESULT=0xDEADBEEF\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        lwtest::ProgramRun r = RunProbe(std::string("1 ") + c.code + " 0");
        // The probe runs under its own name; the title is checked in the whole-program tests.
        std::string expectedTail = std::string("Fatal Error:\r\n\r\n") + c.text +
                                   "\r\nFile: PageProbe.cpp\r\nLine: 102|16\n";
        ASSERT_NE(r.output.find("returned|1\nbox|lwfatalprobe|"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(expectedTail), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("returned|" + std::string(c.code)), std::string::npos);
        EXPECT_EQ(r.output.find("atexit ran"), std::string::npos);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(HResultMessageText, CutAt511AndFallback) {
    EXPECT_EQ(HResultMessage(static_cast<HRESULT>(0x80070002)),
              L"The file or folder does not exist.\r\n");
    EXPECT_EQ(HResultMessage(static_cast<HRESULT>(0x8004ABCD)), L"HRESULT=0x8004ABCD\r\n");
    // The fallback is formed for a success code too, padded to eight digits.
    EXPECT_EQ(HResultMessage(static_cast<HRESULT>(0x0000ABCD)), L"HRESULT=0x0000ABCD\r\n");
}

} // namespace
