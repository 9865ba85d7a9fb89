// What one cross-thread SendMessageW costs here: a worker thread sends to windows
// of a user-interface thread that waits in GetMessage, as the Download page's
// worker does once per 1 KiB chunk. Plain Win32, none of the layer: the figures
// are the system's (Wine's) own.
//
//   bench_sendmessage [count (default 20000)]
#include <windows.h>

#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

HWND g_plain = nullptr;    // a window of the UI thread that only answers
HWND g_progress = nullptr; // a visible progress bar of the UI thread
HANDLE g_ready = nullptr;

LRESULT CALLBACK PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER + 2)
        return static_cast<LRESULT>(wParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

DWORD WINAPI UiThread(LPVOID) {
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    WNDCLASSW wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"BenchPlain";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassW(&wc);
    g_plain = CreateWindowExW(0, wc.lpszClassName, L"bench", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                              400, 120, nullptr, nullptr, wc.hInstance, nullptr);
    g_progress = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 10, 10, 360, 20,
                                 g_plain, nullptr, wc.hInstance, nullptr);
    SetEvent(g_ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}

double MicrosPerSend(HWND target, UINT message, int count, bool post = false) {
    auto start = Clock::now();
    for (int i = 1; i <= count; ++i) {
        if (post)
            PostMessageW(target, message, static_cast<WPARAM>(i), 0);
        else
            SendMessageW(target, message, static_cast<WPARAM>(i), 0);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    g_ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE ui = CreateThread(nullptr, 0, &UiThread, nullptr, 0, &id);
    WaitForSingleObject(g_ready, INFINITE);
    SendMessageW(g_progress, PBM_SETRANGE32, 0, count);
    std::printf("cross-thread SendMessageW, %d sends each (microseconds per send):\n", count);
    std::printf("  to a plain window:             %8.1f\n",
                MicrosPerSend(g_plain, WM_USER + 2, count));
    std::printf("  PBM_SETPOS to a progress bar:  %8.1f\n",
                MicrosPerSend(g_progress, PBM_SETPOS, count));
    // The same posted (no wait for the answer), for comparison.
    std::printf("  PostMessageW to a plain window: %7.1f\n",
                MicrosPerSend(g_plain, WM_USER + 3, count > 9000 ? 9000 : count, true));
    PostThreadMessageW(id, WM_QUIT, 0, 0);
    WaitForSingleObject(ui, 5000);
    return 0;
}
