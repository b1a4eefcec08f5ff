#include "core/platform/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(SafeFilesTest, ReadsOnlyRegularFilesAndOnlyTheirTail) {
  TemporaryFolder folder;
  const std::string dir = folder.path();
  std::ofstream(dir + "/file") << "0123456789";
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(dir + "/file", dir + "/link");
  fs::create_directory(dir + "/folder");
  const struct {
    const char* name;
    size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {"file", 100, "0123456789"},
      {"file", 4, "6789"},
      {"fifo", 100, std::nullopt},  // and it never blocks
      {"link", 100, std::nullopt},
      {"folder", 100, std::nullopt},
      {"missing", 100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readRegularFileTail(dir + "/" + c.name, c.limit), c.expected) << c.name;
  }
}

TEST(SafeFilesTest, AFreshFileReplacesWhateverHadItsName) {
  TemporaryFolder folder, outside;
  const std::string dir = folder.path();
  std::ofstream(outside.path() + "/target") << "keep";
  fs::create_symlink(outside.path() + "/target", dir + "/link");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  std::ofstream(dir + "/old") << "old content";
  for (const char* name : {"link", "fifo", "old", "new"}) {
    SCOPED_TRACE(name);
    UniqueFD fd = createFreshFile(dir + "/" + name);
    writeAll(fd.get(), "fresh");
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readRegularFileTail(dir + "/" + name, 100), "fresh");
  }
  EXPECT_EQ(readRegularFileTail(outside.path() + "/target", 100), "keep");
  EXPECT_THROW(createFreshFile(dir + "/no/such/folder/file"), EngineError);
}

TEST(SafeFilesTest, AnOpenFolderFollowsNoLink) {
  TemporaryFolder folder, outside;
  const std::string dir = folder.path();
  std::ofstream(outside.path() + "/x") << "x";
  fs::create_directory_symlink(outside.path(), dir + "/planted");
  OpenFolder top = OpenFolder::open(dir);
  fs::create_directory(dir + "/taken");
  std::ofstream(dir + "/taken/kept") << "k";
  // Whatever exists under the name is never used: a link, a real folder.
  EXPECT_THROW(top.createChild("planted"), EngineError);
  EXPECT_THROW(top.createChild("taken"), EngineError);
  EXPECT_EQ(testing::folderEntries(dir + "/taken"), std::vector<std::string>{"kept"});

  OpenFolder work = top.createChild("work");
  fs::create_directory_symlink(outside.path(), dir + "/work/sub");
  fs::create_symlink(outside.path() + "/x", dir + "/work/x");
  std::ofstream(dir + "/work/real") << "r";
  EXPECT_TRUE(work.holdsRegularFile("real"));
  EXPECT_FALSE(work.holdsRegularFile("x"));
  EXPECT_FALSE(work.holdsRegularFile("sub/x"));
  EXPECT_THROW(work.descend("sub", false), EngineError);
  EXPECT_THROW(work.moveInto("x", top, "x"), EngineError);

  // Moves never replace; the second gets a number.
  std::ofstream(dir + "/real") << "older";
  EXPECT_EQ(work.moveInto("real", top, "real"), "real (2)");
  EXPECT_EQ(readRegularFileTail(dir + "/real", 100), "older");

  top.removeChildTree("work");
  EXPECT_FALSE(fs::exists(dir + "/work"));
  EXPECT_EQ(testing::folderEntries(outside.path()), std::vector<std::string>{"x"});
}

// A held folder stays while its holder has it open, wherever the sweep
// runs; a link, another file and a folder let go are dealt with as said.
TEST(SafeFilesTest, AHeldFolderIsLeftByTheSweep) {
  TemporaryFolder temp, outside;
  const std::string dir = temp.path();
  const OpenFolder top = OpenFolder::open(dir);
  std::optional<OpenFolder> held(top.createHeldChild("held"));
  std::ofstream(dir + "/held/part") << "p";
  EXPECT_THROW(top.createHeldChild("held"), EngineError);  // never an existing entry
  fs::create_directory_symlink(outside.path(), dir + "/link");
  std::ofstream(outside.path() + "/keep") << "k";
  std::ofstream(dir + "/file") << "f";

  // From another process, as another engine's sweep.
  pid_t child = ::fork();
  if (child == 0) {
    const OpenFolder again = OpenFolder::open(dir);
    ::_exit(again.removeChildUnlessHeld("held") ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process removed it";
  EXPECT_FALSE(top.removeChildUnlessHeld("held"));
  EXPECT_FALSE(top.removeChildUnlessHeld("link"));
  EXPECT_FALSE(top.removeChildUnlessHeld("file"));
  EXPECT_FALSE(top.removeChildUnlessHeld("missing"));
  EXPECT_EQ(testing::folderEntries(dir + "/held"), std::vector<std::string>{"part"});
  EXPECT_EQ(testing::folderEntries(outside.path()), std::vector<std::string>{"keep"});

  held.reset();
  EXPECT_TRUE(top.removeChildUnlessHeld("held"));
  EXPECT_EQ(testing::folderEntries(dir), (std::vector<std::string>{"file", "link"}));
}

// A file's identity follows it through a move and tells it from a file put
// at its name; a link, a folder or nothing has none.
TEST(SafeFilesTest, AMovedFileKeepsItsIdentity) {
  TemporaryFolder temp;
  const std::string dir = temp.path();
  const OpenFolder top = OpenFolder::open(dir);
  const OpenFolder work = top.createChild("work");
  std::ofstream(dir + "/work/a.mp4") << "a";
  const std::optional<FileIdentity> before = work.regularFileIdentity("a.mp4");
  ASSERT_TRUE(before);
  FileIdentity moved;
  EXPECT_EQ(work.moveInto("a.mp4", top, "a.mp4", &moved), "a.mp4");
  EXPECT_EQ(moved, *before);
  EXPECT_EQ(top.regularFileIdentity("a.mp4"), before);
  std::ofstream(dir + "/b.mp4") << "a";
  fs::rename(dir + "/a.mp4", dir + "/aside");
  fs::rename(dir + "/b.mp4", dir + "/a.mp4");
  EXPECT_NE(top.regularFileIdentity("a.mp4"), before);
  fs::create_symlink(dir + "/aside", dir + "/link.mp4");
  EXPECT_FALSE(top.regularFileIdentity("link.mp4"));
  EXPECT_FALSE(top.regularFileIdentity("work"));
  EXPECT_FALSE(top.regularFileIdentity("missing"));
}

}  // namespace
}  // namespace zarnel
