// The daemon's process: command line, start-up, the report of the last update, the wait for
// SIGINT and the stop order. main() only adds the signal handler and the real SysOps.
#pragma once

#include "DevCommunication.h"
#include "SysOps.h"

#include <atomic>

namespace KFSYS {

// Sends 1202 or 1203 for a result left by the last update, then removes the result file.
void ReportLastUpdate(SysOps& ops, DevCommunication& channel);

// The whole daemon; returns the process's exit status once quit is set.
//
// Threads: this (main) thread starts the channel and then polls quit once a second; the
// channel's receive thread handles every request; the handler's update worker flashes the
// bridge chip. Stop order: the receive thread is joined (stop), then the handler, which
// joins the worker, goes.
int RunTavrel(int argc, char** argv, SysOps& ops, const std::atomic<bool>& quit, const std::atomic<int>& signalNumber);

}  // namespace KFSYS
