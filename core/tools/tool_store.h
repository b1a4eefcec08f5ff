#ifndef ZARNEL_CORE_TOOLS_TOOL_STORE_H_
#define ZARNEL_CORE_TOOLS_TOOL_STORE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarnel {

// Where the tool keeper keeps its copies of a program (yt-dlp, the Deno it
// provides) and its record of them:
// the one seam through which it touches the file system. Installed copies
// never change: each version has a file of its own, so a job that runs one
// keeps it while another is installed. Tests keep the files in memory.
//
// Thread-safety: implementations may be called from any thread; the keeper
// calls the writing operations from one thread at a time.
class ToolStore {
 public:
  virtual ~ToolStore() = default;

  // The record last saved, when there is one.
  virtual std::optional<std::string> loadRecord() = 0;
  // Replaces the record in one atomic step. Throws EngineError.
  virtual void saveRecord(std::string_view record) = 0;

  // Writes bytes as a new executable file apart from the installed copies
  // and returns its path. Throws EngineError.
  virtual std::string stage(std::string_view bytes) = 0;
  // Moves a staged file into place as version with one rename and returns
  // its path; a damaged copy of the same version is replaced. Throws
  // EngineError.
  virtual std::string install(const std::string& staged, const std::string& version) = 0;
  // Deletes a staged file; failures are ignored.
  virtual void discard(const std::string& staged) = 0;

  // The path of an installed version whose file is there.
  virtual std::optional<std::string> installed(const std::string& version) = 0;
  // Every installed version.
  virtual std::vector<std::string> versions() = 0;
  // Deletes an installed version; failures are ignored.
  virtual void remove(const std::string& version) = 0;
  // The contents of a file; nothing when it cannot be read.
  virtual std::optional<std::string> read(const std::string& path) = 0;
};

// The real store of one program under one folder
// ($XDG_DATA_HOME/zarnel-video-engine/tools in production): "record.json",
// "<program>/<version>/<program>", and staged files in ".staging-*" folders
// beside them. Stores of different programs may share the folder (the
// keeper's yt-dlp and the Deno it provides) as long as one thread writes at
// a time: staging sweeps every ".staging-*". Creates the folder when first
// writing. The keeper writes one file at a time, so whatever a crash left
// mid-write is removed when the same kind of file is next written.
class FolderToolStore final : public ToolStore {
 public:
  explicit FolderToolStore(std::string folder, std::string program = "yt-dlp");

  std::optional<std::string> loadRecord() override;
  void saveRecord(std::string_view record) override;
  std::string stage(std::string_view bytes) override;
  std::string install(const std::string& staged, const std::string& version) override;
  void discard(const std::string& staged) override;
  std::optional<std::string> installed(const std::string& version) override;
  std::vector<std::string> versions() override;
  void remove(const std::string& version) override;
  std::optional<std::string> read(const std::string& path) override;

 private:
  // Constant after construction.
  const std::string folder_;
  const std::string program_;
};

// The tool folder for a data home: dataHome + "/zarnel-video-engine/tools",
// where dataHome is $XDG_DATA_HOME when absolute, else home + "/.local/share".
// Pure.
std::string toolFolder(const std::optional<std::string>& xdgDataHome, const std::string& home);

}  // namespace zarnel

#endif  // ZARNEL_CORE_TOOLS_TOOL_STORE_H_
