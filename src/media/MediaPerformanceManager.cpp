// The signal-presence step over the frames of one statistics period.
#include "MediaPerformanceManager.h"

int SignalPresence::Step(int frames)
{
    bool high = false;
    if (frames < kLowestWeak) {
        signalState = kNoSignal;
    } else if (frames < kUnchanged) {
        signalState = kWeakSignal;
        high = true;
    } else if (frames > kUnchanged) {
        signalState = kSignalPresent;
        high = true;
    } else {
        // Exactly 20 frames leave signalState alone and follow it, so after no signal the period
        // still counts as low.
        high = signalState != kNoSignal;
    }

    int event = kNoEvent;
    if (!high) {
        // From 3, three low periods count down and the fourth gives the event; setting 3 again
        // repeats it on every fourth low period.
        if (countdown > 0) {
            --countdown;
        } else {
            event = kNoSignal;
            countdown = kCountdownStart;
        }
        previous = kNoSignal;
    } else {
        if (previous == kNoSignal) {
            event = kSignalPresent;
            countdown = kCountdownStart;
        }
        previous = signalState;
    }
    return event;
}
