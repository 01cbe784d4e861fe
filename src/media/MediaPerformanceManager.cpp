// The signal-presence step over the frames of one statistics period.
#include "MediaPerformanceManager.h"

int SignalPresence::Step(int) { return kNoEvent; }
