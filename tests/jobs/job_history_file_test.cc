/*
 * Checks how JobHistoryFile keeps a list of job snapshots on disk and what it does when the file
 * cannot be used. Each fixture test gets a fresh temporary home, builds snapshots with a helper,
 * and then either saves and loads them or plants bad content at the history path before loading.
 * An unusable file must give an empty list and leave its path free, so that a later save can
 * succeed.
 */
#include "core/jobs/job_history_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using std::chrono::milliseconds;
using testing::TemporaryFolder;

// Fills the fields that go with the status, so a round trip covers set and unset optionals alike.
// An active job has no finishedAt; the others finish 59.322 s after createdAt (1767323105000 -
// 1767323045678 ms).
VideoJobSnapshot job(const std::string& id, JobStatus status) {
  VideoJobSnapshot s = VideoJobSnapshot::make(id, VideoMode::mp4);
  s.status = status;
  s.title = "标题 " + id;
  s.url = "https://example.com/" + id;
  s.createdAt = UTCTime(milliseconds(1767323045678));
  if (!isActive(status)) s.finishedAt = UTCTime(milliseconds(1767323105000));
  if (status == JobStatus::completed) {
    s.progress = 100;
    s.filename = s.title + ".mp4";
  }
  if (status == JobStatus::failed) {
    s.error = "页面不存在或已被删除。";
    s.detail = "ERROR: [generic] " + id + ": HTTP Error 404: Not Found";
    s.updateMayHelp = false;
  }
  return s;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class JobHistoryFileTest : public ::testing::Test {
 protected:
  // Two levels below home_, neither of which exists at first, so save() has to create both.
  std::string folder() const { return home_.path() + "/state/zarnel-video-engine"; }
  std::string path() const { return folder() + "/jobs.json"; }
  void write(const std::string& text) {
    std::filesystem::create_directories(folder());
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // test calls load().
    std::ofstream(path(), std::ios::binary) << text;
  }
  // The names beside the history file, the broken-<time> suffix cut off.
  std::vector<std::string> setAside() {
    // Collects the contents of the files, not their names, so that a test can compare them with
    // what was planted.
    std::vector<std::string> out;
    for (const std::string& name : testing::folderEntries(folder())) {
      if (name.starts_with("jobs.json.broken-")) out.push_back(readFile(folder() + "/" + name));
    }
    return out;
  }

  TemporaryFolder home_;
  // Must stay declared after home_, because path() reads home_ while this member is initialized.
  JobHistoryFile history_{path()};
};

TEST_F(JobHistoryFileTest, RoundTripInAPrivateFolderAndFile) {
  EXPECT_EQ(history_.load(), std::vector<VideoJobSnapshot>{});  // nothing kept yet
  const std::vector<VideoJobSnapshot> jobs = {
      job("a", JobStatus::downloading), job("b", JobStatus::completed),
      job("c", JobStatus::failed), job("d", JobStatus::cancelled)};
  history_.save(jobs);
  EXPECT_EQ(history_.load(), jobs);
  // A second object has only the disk to read from, so equality here cannot come from anything
  // history_ remembers.
  EXPECT_EQ(JobHistoryFile(path()).load(), jobs);
  EXPECT_EQ(readFile(path()).substr(0, 21), "{\"version\":1,\"jobs\":[");

  struct stat st;
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_.path() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  history_.save({});
  EXPECT_EQ(history_.load(), std::vector<VideoJobSnapshot>{});
  // Neither save may leave a working file behind, and loading a good file sets nothing aside.
  EXPECT_EQ(testing::folderEntries(folder()), std::vector<std::string>{"jobs.json"});
}

TEST_F(JobHistoryFileTest, ASaveThatCannotBeWrittenThrows) {
  std::filesystem::create_directories(home_.path() + "/state");
  std::ofstream(home_.path() + "/state/zarnel-video-engine") << "a file in the folder's place";
  EXPECT_THROW(history_.save({job("a", JobStatus::completed)}), EngineError);
}

// What cannot be read is set aside, byte for byte, and the history starts
// empty; the next save writes a fresh file.
TEST_F(JobHistoryFileTest, AnUnreadableFileIsSetAside) {
  // Left open after one valid job, so the cases below can append a second entry and close the
  // array; that valid job is not salvaged.
  const std::string good = "{\"version\":1,\"jobs\":[" + job("a", JobStatus::completed).toJSON();
  const std::string cases[] = {
      "",
      "not json",
      "{\"version\":1,\"jobs\":[",
      "[]",
      "{\"jobs\":[]}",
      "{\"version\":2,\"jobs\":[]}",
      "{\"version\":1,\"jobs\":{}}",
      "{\"version\":1,\"jobs\":[1]}",
      good + ",{\"id\":\"b\"}]}",                                   // one bad job
      good + "," + job("a", JobStatus::failed).toJSON() + "]}",    // the same id twice
      "{\"version\":1,\"jobs\":[" + job("", JobStatus::failed).toJSON() + "]}",
      std::string(JobHistoryFile::kSizeLimit + 1, ' ') + "{\"version\":1,\"jobs\":[]}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    // Clears what earlier rounds set aside; otherwise the count of one below would fail from the
    // second case on.
    std::filesystem::remove_all(folder());
    write(text);
    EXPECT_EQ(history_.load(), std::vector<VideoJobSnapshot>{});
    EXPECT_FALSE(std::filesystem::exists(path()));
    std::vector<std::string> kept = setAside();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0] == text);
    history_.save({job("z", JobStatus::completed)});
    EXPECT_EQ(history_.load().size(), 1u);
  }

  // Not a file at all.
  std::filesystem::remove_all(folder());
  // Makes jobs.json itself a directory.
  std::filesystem::create_directories(path());
  EXPECT_EQ(history_.load(), std::vector<VideoJobSnapshot>{});
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(setAside().size(), 1u);

  std::filesystem::remove_all(folder());
  std::filesystem::create_directories(folder());
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. For the
  // same reason setAside() is not called afterwards: readFile() would block on the renamed FIFO.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  EXPECT_EQ(history_.load(), std::vector<VideoJobSnapshot>{});  // and does not hang
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST(JobHistoryFileNameTest, SetAsideNameCarriesTheTime) {
  // 1767323045678 ms after the epoch is 2026-01-02 03:04:05.678 UTC; the milliseconds stay in the
  // suffix.
  EXPECT_EQ(JobHistoryFile::setAsideName("/s/jobs.json", UTCTime(milliseconds(1767323045678))),
            "/s/jobs.json.broken-20260102T030405.678Z");
}

}  // namespace
}  // namespace zarnel
