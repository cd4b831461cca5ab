// Ours from version 3: the stage into RAM, then its frames: blocks that
// differ, numbered and windowed, the area's CRC, the entry stored last, the
// start (doc/conversation.md).
#pragma once

#include "link/upload_run.h"

// After the signature: the whole rest of the upload.
bool stageUpload(UploadRun& run);
