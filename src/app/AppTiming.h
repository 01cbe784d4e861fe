// The fixed waits of the presentation client in one record, shortened for tests by VUP_TIME_SCALE.
#pragma once

#include <chrono>

// Every wait of the program start-up, the handlers and the workers, in milliseconds as they
// run on the device. VUP_TIME_SCALE (a number >= 1, read once at the first use) divides each
// of them, so that tests and the end-to-end harness run the same code paths in less time; a
// scaled wait never drops below 1 ms. Counts (rounds, attempts) are not scaled.
struct AppTiming {
    using ms = std::chrono::milliseconds;

    ms resultPoll{100};        // main's poll of iResult
    ms streamPoll{300};        // main's wait for the screen stream
    ms idlePoll{500};          // main's sleep until SIGINT
    ms workerDelay{100};       // the first wait of a one-shot worker
    ms disconnectGap{100};     // between stop and log-out
    ms unlockSettle{300};      // after the play of an unlock, before the key guard is released
    ms signalLossReport{200};  // signal lost while presenting: stop, then state 5
    ms initialisedPoll{200};   // conference bring-up waiting for the end of start-up
    ms gadgetSettle{5000};     // after the USB gadget was rebuilt
    ms autoPlayPoll{100};      // conference auto-start waiting for the gadget
    ms guardPoll{100};         // ThreadFunWaiting's wait on the key-action guard
    ms errorCountStep{500};    // ErrorOccurred's count-down step

    // Bounds of the start-up waits that would otherwise wait for ever.
    ms connectBound{20000};
    ms loginBound{15000};
    ms playBound{10000};
    ms streamBound{30000};
    ms quitBound{3000};        // SIGINT: the stop and disconnect results

    static constexpr int kStartupAttempts = 20;
    static constexpr int kErrorCountRounds = 20;
    static constexpr int kGuardPollRounds = 5;
};

// The process-wide record, scaled once by VUP_TIME_SCALE. Any thread.
const AppTiming& GetAppTiming();
// The divisor read from VUP_TIME_SCALE: 1 when unset or not a number >= 1.
double ParseTimeScale(const char* text);
// Sleeps for the given wait (already scaled by GetAppTiming).
void AppSleep(AppTiming::ms wait);
