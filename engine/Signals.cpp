#include "engine/Signals.h"

// Defined in this order on purpose: they are built in it and torn down in reverse.
CEvent g_evStopCheck;
CEvent g_evWorkerDone;
CEvent g_evStopProgram;
CEvent g_evStopQuery;
