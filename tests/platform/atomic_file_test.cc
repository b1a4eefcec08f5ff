#include "core/platform/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AtomicFileTest, ReplacesTheWholeFilePrivatelyAndLeavesNothingElse) {
  TemporaryFolder folder;
  const std::string path = folder.path() + "/jobs.json";
  replaceFileAtomically(path, "first");
  EXPECT_EQ(readFile(path), "first");
  replaceFileAtomically(path, "");
  EXPECT_EQ(readFile(path), "");
  replaceFileAtomically(path, "second");
  EXPECT_EQ(readFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::folderEntries(folder.path()), std::vector<std::string>{"jobs.json"});

  EXPECT_THROW(replaceFileAtomically(folder.path() + "/missing/jobs.json", "x"), EngineError);
  EXPECT_THROW(replaceFileAtomically(path + "/below-a-file", "x"), EngineError);
  EXPECT_EQ(testing::folderEntries(folder.path()), std::vector<std::string>{"jobs.json"});
}

// A write cut short by a crash leaves its temporary file; the next write of
// the same file removes it, and nothing else.
TEST(AtomicFileTest, TheNextWriteRemovesWhatACrashedOneLeft) {
  TemporaryFolder folder;
  const std::string path = folder.path() + "/jobs.json";
  for (const char* name : {"jobs.json.Ab12Cd", "jobs.json.broken-20260101T000000.000Z",
                           "jobs.json.Ab12C", "jobs.json.Ab-2Cd", "other.json.Ab12Cd"}) {
    std::ofstream(folder.path() + "/" + name) << "x";
  }
  replaceFileAtomically(path, "data");
  EXPECT_EQ(testing::folderEntries(folder.path()),
            (std::vector<std::string>{"jobs.json", "jobs.json.Ab-2Cd", "jobs.json.Ab12C",
                                      "jobs.json.broken-20260101T000000.000Z",
                                      "other.json.Ab12Cd"}));
}

// A reader racing the writer only ever finds one whole version. A plain
// truncate-and-write shows it empty or half-written.
TEST(AtomicFileTest, AReaderNeverSeesAPartialFile) {
  TemporaryFolder folder;
  const std::string path = folder.path() + "/jobs.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  replaceFileAtomically(path, a);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string seen = readFile(path);
      if (seen != a && seen != b) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) replaceFileAtomically(path, i % 2 ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

// Runs in a child: with a file size limit the write fails half-way, and the
// old file must stay whole with no temporary file left. Exits 0 when so.
[[noreturn]] void writeBeyondTheSizeLimit(const std::string& folder) {
  const std::string path = folder + "/jobs.json";
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  try {
    replaceFileAtomically(path, std::string(100000, 'n'));
    ::_exit(3);
  } catch (const EngineError&) {
  }
  if (readFile(path) != "old") ::_exit(4);
  if (testing::folderEntries(folder) != std::vector<std::string>{"jobs.json"}) ::_exit(5);
  ::_exit(0);
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldFile) {
  TemporaryFolder folder;
  replaceFileAtomically(folder.path() + "/jobs.json", "old");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeBeyondTheSizeLimit(folder.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarnel
