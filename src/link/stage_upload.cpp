#include "link/stage_upload.h"

bool stageUpload(UploadRun& run) {
    return run.stop(UploadStatus::refused);
}
