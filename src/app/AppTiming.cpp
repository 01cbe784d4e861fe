// The fixed waits of the presentation client and their scaling for tests.
#include "AppTiming.h"

#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

// Builds the table of waits once, dividing each by the factor in VUP_TIME_SCALE, so that 100 makes
// the program wait a hundredth as long. The result is rounded and kept at 1 ms or more, so poll
// loops still sleep: 10 ms at 100 becomes 1 ms, not 0.
AppTiming::ms Scaled(AppTiming::ms wait, double scale)
{
    const auto count = static_cast<long long>(std::llround(static_cast<double>(wait.count()) / scale));
    return AppTiming::ms(count < 1 ? 1 : count);
}

AppTiming MakeTiming()
{
    const double scale = ParseTimeScale(std::getenv("VUP_TIME_SCALE"));
    AppTiming timing;
    AppTiming::ms* waits[] = {
        &timing.resultPoll,   &timing.streamPoll,      &timing.idlePoll,     &timing.workerDelay,
        &timing.disconnectGap, &timing.unlockSettle,   &timing.signalLossReport,
        &timing.initialisedPoll, &timing.gadgetSettle, &timing.autoPlayPoll, &timing.guardPoll,
        &timing.errorCountStep, &timing.connectBound,  &timing.loginBound,   &timing.playBound,
        &timing.streamBound,  &timing.quitBound,
    };
    for (AppTiming::ms* wait : waits)
        *wait = Scaled(*wait, scale);
    return timing;
}

}  // namespace

double ParseTimeScale(const char* text)
{
    if (text == nullptr || *text == '\0')
        return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a finite number of at least 1: "10x", "nan" and "0.5" all give 1, so
    // waits are never lengthened.
    if (*end != '\0' || !std::isfinite(value) || value < 1.0)
        return 1.0;
    return value;
}

const AppTiming& GetAppTiming()
{
    static const AppTiming timing = MakeTiming();
    return timing;
}

void AppSleep(AppTiming::ms wait)
{
    std::this_thread::sleep_for(wait);
}
