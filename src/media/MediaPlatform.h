// The media framework the engines call: the one place that includes the platform's header.
#pragma once

// On the device this is the vendor framework behind a thin adapter; off the device, our
// stand-in (platform/rkmpi). Only the engine sources include this file.
#include "rk_mpi_standin.h"
