// brindo: asks the camera engine's dump service for a module dump, or prints local clock, memory and version dumps.
#include "DumpApp.h"

#include <csignal>

int main(int argc, char** argv)
{
    // A reader that goes away shows up as a failed write (EPIPE), reported and in the status.
    signal(SIGPIPE, SIG_IGN);
    DumpApp app(DumpSettings::FromEnvironment());
    return app.run(argc, argv);
}
