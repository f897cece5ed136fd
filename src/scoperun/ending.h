// The ending of a run: the status and error formed from how the command
// ended, and the wrapper ending by the signal that ended the command. Called
// from the run's thread; DieBy also from the signal handler.
#pragma once

#include "core/error.h"

namespace evr::scoperun {

struct ExecResult;

// The result of a command waited for with wait status st: N for exit N,
// 128+S for signal S, 255 for any other end. A failure of the wrapper's own
// (copy_err) turns a success into status 1. Notes the signal for
// LastCommandSignal.
ExecResult ResultOf(int st, const Error& copy_err);

// Ends the process by sig with its default action, without a core file.
// Called with sig blocked (in its handler, or blocked by the caller): it is
// taken when the handler returns or the caller unblocks it.
void DieBy(int sig);

}  // namespace evr::scoperun
