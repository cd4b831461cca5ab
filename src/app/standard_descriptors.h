// Standard input, output and error as the run needs them.
#pragma once

// Fills a closed standard input or error with /dev/null, so that nothing the
// run opens later (the serial port above all) can take their numbers. A closed
// standard output ends the run at once with the input/output failure status:
// the banner and the byte count would otherwise have nowhere to go, or worse,
// go onto the wire.
void ensureStandardDescriptors();
