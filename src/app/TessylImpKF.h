// The protocol facade type the application facade drives: KF, or its interim stand-in while KF lacks operations the facade calls.
#pragma once

#ifdef TSL_TESSYLIMP_INTERIM_KF
#include "InterimKF.h"
using TessylImpKF = InterimKF;
#else
#include "KF.h"
using TessylImpKF = KF;
#endif
