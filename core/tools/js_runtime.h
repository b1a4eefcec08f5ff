#ifndef ZARNEL_CORE_TOOLS_JS_RUNTIME_H_
#define ZARNEL_CORE_TOOLS_JS_RUNTIME_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool_programs.h"

namespace zarnel {

// A JavaScript runtime that current yt-dlp can use to solve the main video
// site's challenges.
struct JSRuntime {
  std::string name;     // as yt-dlp's --js-runtimes names it: deno, node, quickjs, bun
  std::string path;
  std::string version;
};

// The first runtime on the search path that current yt-dlp accepts, in
// yt-dlp's order of preference: Deno 2.3.0 or later, Node.js 22 or later,
// QuickJS 2023-12-09 or later (any QuickJS-ng), Bun 1.2.11 or later.
// Each candidate found is asked for its version once.
std::optional<JSRuntime> findJSRuntime(ToolPrograms& programs);

// The longest runtime version believed.
inline constexpr size_t kLongestJSRuntimeVersion = 32;

// The version a runtime printed for its version question ("deno 2.4.1 …",
// "v22.11.0", "QuickJS version 2025-04-26", "1.2.19"); nothing when the
// output has no version, or one longer than kLongestJSRuntimeVersion or
// with other characters than letters, digits and ".-+_". Pure.
std::optional<std::string> jsRuntimeVersion(std::string_view name, std::string_view output);

// Whether current yt-dlp accepts that runtime at that version. Pure.
bool isSupportedJSRuntime(std::string_view name, std::string_view version);

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_JS_RUNTIME_H_
