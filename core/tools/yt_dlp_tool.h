#ifndef ZARNEL_CORE_TOOLS_YT_DLP_TOOL_H_
#define ZARNEL_CORE_TOOLS_YT_DLP_TOOL_H_

#include <memory>
#include <string>
#include <vector>

namespace zarnel {

// The yt-dlp one job runs, chosen once when the job starts: the executable,
// options that go before the job's own (the JavaScript runtime of a managed
// copy), and a hold that keeps that copy on disk until the job lets go.
struct YtDlpTool {
  std::string path;
  std::vector<std::string> options = {};
  std::shared_ptr<const void> hold = nullptr;
};

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_YT_DLP_TOOL_H_
