#pragma once
#include "platform/Event.h"

// The three stop signals the dialog sets when it closes under a running worker, and the
// signal the worker sets as its very last act.
extern CEvent g_evStopCheck;
extern CEvent g_evWorkerDone;
extern CEvent g_evStopProgram;
extern CEvent g_evStopQuery;

// True (and the signal cleared) when sig is set. A stop poll must not cost a millisecond a
// block, so it does not wait.
inline bool StopRequested(CEvent& sig) { return WaitForSingleObject(sig, 0) == WAIT_OBJECT_0; }
