// Ours from version 3: the stage into RAM, then its frames: blocks that
// differ, numbered and windowed, the area's CRC, the entry stored last, the
// start (doc/conversation.md).
#pragma once

#include "link/upload_run.h"

// An entry word the loader would start a program through: 82, n in 1..121,
// an address inside those n blocks.
bool storedEntrySane(const std::uint8_t entry[4]);

// After the signature: the whole rest of the upload.
bool stageUpload(UploadRun& run);

// After the signature, writing nothing: the stage, its hello, the CRCs of
// run.blockCount blocks (or of the stored program's), the stored program
// started. False with the status set.
bool stageLook(UploadRun& run, bool crcsOfStored, BoardLook& look);
