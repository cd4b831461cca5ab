// Signal dispositions of the run.
#pragma once

// A closed pipe on standard output becomes a write error (reported, status
// 217) instead of killing the process; an interrupt or termination drops the
// target's reset lines and closes the port before the process ends by it.
void installSignalHandlers();
