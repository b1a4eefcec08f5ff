#include "core/tools/js_runtime.h"

#include <algorithm>
#include <vector>

#include "core/policy/ascii_text.h"

namespace zarnel {
namespace {

struct Candidate {
  const char* name;
  const char* executable;
  const char* question;
};

// yt-dlp's own order of preference.
constexpr Candidate kCandidates[] = {
    {"deno", "deno", "--version"},
    {"node", "node", "--version"},
    {"quickjs", "qjs", "--help"},
    {"bun", "bun", "--version"},
};

std::string_view firstLine(std::string_view text) {
  size_t end = text.find_first_of("\r\n");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

std::string_view firstWord(std::string_view text) {
  size_t end = text.find_first_of(" \t");
  return end == std::string_view::npos ? text : text.substr(0, end);
}

// The leading numbers of a version, split at '.' and '-' ("2025-04-26" and
// "1.2.19-canary" alike); yt-dlp compares them the same way.
std::vector<long> numbers(std::string_view version) {
  std::vector<long> out;
  long value = 0;
  bool any = false;
  for (char c : version) {
    if (isASCIIDigit(c)) {
      // Held at a bound no version reaches, so that no answer overflows.
      value = std::min(value, 1'000'000'000L) * 10 + (c - '0');
      any = true;
    } else if ((c == '.' || c == '-') && any) {
      out.push_back(value);
      value = 0;
      any = false;
    } else {
      break;
    }
  }
  if (any) out.push_back(value);
  return out;
}

bool atLeast(std::string_view version, std::vector<long> minimum) {
  std::vector<long> have = numbers(version);
  return !have.empty() && have >= minimum;
}

}  // namespace

std::optional<std::string> jsRuntimeVersion(std::string_view name, std::string_view output) {
  std::string_view line = firstLine(output);
  std::string_view version;
  if (name == "deno") {
    if (!line.starts_with("deno ")) return std::nullopt;
    version = firstWord(line.substr(5));
  } else if (name == "node") {
    if (!line.starts_with("v")) return std::nullopt;
    version = firstWord(line.substr(1));
  } else if (name == "quickjs") {
    for (std::string_view prefix : {"QuickJS-ng version ", "QuickJS version "}) {
      if (line.starts_with(prefix)) version = firstWord(line.substr(prefix.size()));
    }
  } else if (name == "bun") {
    version = firstWord(line);
  }
  // Kept, sent and shown: only a version's length and characters.
  if (numbers(version).empty() || version.size() > kLongestJSRuntimeVersion) return std::nullopt;
  for (char c : version) {
    if (!isASCIIAlphanumeric(c) && c != '.' && c != '-' && c != '+' && c != '_') return std::nullopt;
  }
  return std::string(version);
}

bool isSupportedJSRuntime(std::string_view name, std::string_view version) {
  if (name == "deno") return atLeast(version, {2, 3, 0});
  if (name == "node") return atLeast(version, {22});
  if (name == "quickjs") return atLeast(version, {2023, 12, 9});
  // yt-dlp's newest Bun bound is a floor only: above 1.3.14 it warns that
  // Bun is deprecated but still runs it.
  if (name == "bun") return atLeast(version, {1, 2, 11});
  return false;
}

std::optional<JSRuntime> findJSRuntime(ToolPrograms& programs) {
  for (const Candidate& candidate : kCandidates) {
    std::optional<std::string> path = programs.find(candidate.executable);
    if (!path) continue;
    std::optional<ProgramOutput> answer = programs.run(*path, {candidate.question});
    if (!answer || answer->timedOut) continue;
    std::optional<std::string> version = jsRuntimeVersion(candidate.name, answer->output);
    // QuickJS-ng has no release dates: any version will do.
    bool ng = answer->output.starts_with("QuickJS-ng");
    if (version && (ng || isSupportedJSRuntime(candidate.name, *version))) {
      return JSRuntime{candidate.name, *path, *version};
    }
  }
  return std::nullopt;
}

}  // namespace zarnel
