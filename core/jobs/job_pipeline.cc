#include "core/jobs/video_job_manager.h"

namespace zarnel {

// Placeholder until the pipeline lands: the job stays "queued".
void VideoJobManager::process(const std::shared_ptr<VideoJob>&) {}

}  // namespace zarnel
