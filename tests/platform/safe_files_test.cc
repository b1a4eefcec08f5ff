#include "core/platform/safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace zarnel
