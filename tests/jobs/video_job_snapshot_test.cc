/*
 * Checks the JSON form of a job snapshot and the words used for its status and stage. A snapshot
 * is built with make, its fields are set by hand, and the text from toJSON is compared in full or
 * searched for fragments. Feeding that text back through fromJSON must give an equal snapshot, so
 * writer and reader have to change together. The strict reading tests start from hand-written JSON
 * instead, which is either accepted or answered with an empty optional.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jobs/video_job_snapshot.h"

namespace zarnel {
namespace {

// Holds only hex digits and hyphens, so it goes into the expected JSON without escaping and cannot
// contain a word such as queued that a test searches for.
const char* kId = "0f8e2c1a-6b7d-4e3f-9a1b-2c3d4e5f6a7b";

TEST(VideoJobSnapshotTest, NewJobHasSixMembers) {
  const VideoJobSnapshot s = VideoJobSnapshot::make(kId, VideoMode::mp3);
  EXPECT_EQ(s.status, JobStatus::queued);
  EXPECT_EQ(s.progress, 0);
  EXPECT_EQ(s.title, "正在读取视频标题…");
  EXPECT_EQ(s.mode, VideoMode::mp3);
  EXPECT_EQ(s.requestedMode, VideoMode::mp3);
  // The || tests presence, not content: an optional holding an empty string would count as set and
  // fail here.
  EXPECT_FALSE(s.filename || s.message || s.error);
  EXPECT_EQ(s.toJSON(),
            std::string("{\"id\":\"") + kId +
                "\",\"status\":\"queued\",\"progress\":0.0,\"title\":\"正在读取视频标题…\","
                "\"mode\":\"mp3\",\"requestedMode\":\"mp3\"}");
}

TEST(VideoJobSnapshotTest, WritesOnlyPresentMembersAndNoNull) {
  VideoJobSnapshot failed = VideoJobSnapshot::make(kId, VideoMode::mp4);
  failed.status = JobStatus::failed;
  failed.progress = 42.7;
  failed.error = "网络请求失败";
  const std::string json = failed.toJSON();
  // The comma in the searched text pins the end of the number, so 42.7 has to be written in its
  // short form, without trailing digits.
  EXPECT_NE(json.find("\"progress\":42.7,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"error\":\"网络请求失败\""), std::string::npos) << json;
  EXPECT_EQ(json.find("filename"), std::string::npos) << json;
  EXPECT_EQ(json.find("message"), std::string::npos) << json;
  EXPECT_EQ(json.find("null"), std::string::npos) << json;

  VideoJobSnapshot done = VideoJobSnapshot::make(kId, VideoMode::mp4);
  done.status = JobStatus::completed;
  done.progress = 100;
  // Mode and requested mode differ here, so the expected text has mp3 beside mp4 and a mix-up of
  // the two members would show.
  done.mode = VideoMode::mp3;
  done.filename = "标题 [abc].mp3";
  done.message = "";  // empty is present, not absent
  EXPECT_EQ(done.toJSON(),
            std::string("{\"id\":\"") + kId +
                "\",\"status\":\"completed\",\"progress\":100.0,\"title\":\"正在读取视频标题…\","
                "\"mode\":\"mp3\",\"requestedMode\":\"mp4\",\"filename\":\"标题 [abc].mp3\","
                "\"message\":\"\"}");
  // An empty optional never equals a snapshot, so a refused read fails here just as a changed
  // field does.
  EXPECT_EQ(VideoJobSnapshot::fromJSON(done.toJSON()), done);
  EXPECT_EQ(VideoJobSnapshot::fromJSON(failed.toJSON()), failed);

  // A failure's detail and update flag follow its error, and come back
  // from the history as written.
  failed.detail = "ERROR: [generic] x: HTTP Error 404: Not Found";
  // False is a value of its own: it has to be written out, and only an unset flag is left out of
  // the JSON.
  failed.updateMayHelp = false;
  // The closing brace belongs to the searched text, so the flag must be the last member and the
  // detail must sit directly between it and the error.
  EXPECT_NE(failed.toJSON().find("\"error\":\"网络请求失败\",\"detail\":\"ERROR: [generic] x: "
                                 "HTTP Error 404: Not Found\",\"updateMayHelp\":false}"),
            std::string::npos)
      << failed.toJSON();
  EXPECT_EQ(VideoJobSnapshot::fromJSON(failed.toJSON()), failed);
  failed.detail.reset();
  failed.updateMayHelp = true;
  EXPECT_NE(failed.toJSON().find("\"error\":\"网络请求失败\",\"updateMayHelp\":true}"),
            std::string::npos)
      << failed.toJSON();
  EXPECT_EQ(VideoJobSnapshot::fromJSON(failed.toJSON()), failed);
}

TEST(VideoJobSnapshotTest, LaterMembersFollowInOrderOnlyWhenKnown) {
  VideoJobSnapshot s = VideoJobSnapshot::make(kId, VideoMode::mp4);
  s.status = JobStatus::downloading;
  s.progress = 42.7;
  s.title = "片名";
  s.url = "https://example.com/watch?v=1";
  // This count of milliseconds since the epoch is 2026-01-02T03:04:05.678Z. The odd 678 makes a
  // writer that drops the fraction fail.
  s.createdAt = UTCTime(std::chrono::milliseconds(1767323045678));
  s.downloadedBytes = 4477420;
  s.totalBytes = 10485760;
  s.speed = 1048576;
  s.eta = 5;
  s.stage = JobStage::download;
  EXPECT_EQ(s.toJSON(), std::string("{\"id\":\"") + kId +
                            "\",\"status\":\"downloading\",\"progress\":42.7,\"title\":\"片名\","
                            "\"mode\":\"mp4\",\"requestedMode\":\"mp4\","
                            "\"url\":\"https://example.com/watch?v=1\","
                            "\"createdAt\":\"2026-01-02T03:04:05.678Z\",\"downloadedBytes\":4477420,"
                            "\"totalBytes\":10485760,\"speed\":1048576,\"eta\":5,\"stage\":\"download\"}");
  EXPECT_EQ(VideoJobSnapshot::fromJSON(s.toJSON()), s);

  // An ending: the transfer and the stage are over, the end time is known.
  s.status = JobStatus::completed;
  s.progress = 100;
  s.filename = "片名 [1].mp4";
  s.finishedAt = UTCTime(std::chrono::milliseconds(1767323105000));
  s.downloadedBytes = s.totalBytes = s.speed = s.eta = std::nullopt;
  s.stage.reset();
  const std::string json = s.toJSON();
  // The optional filename keeps its place ahead of url even when the members after it are set, so
  // adding later members does not move the earlier ones.
  EXPECT_NE(json.find(",\"filename\":\"片名 [1].mp4\",\"url\":"), std::string::npos) << json;
  // Whole seconds still carry three decimals, and the brace shows that finishedAt closes the
  // object once the transfer fields are gone.
  EXPECT_NE(json.find("\"finishedAt\":\"2026-01-02T03:05:05.000Z\"}"), std::string::npos) << json;
  for (const char* gone : {"downloadedBytes", "totalBytes", "speed", "eta", "stage", "null"}) {
    EXPECT_EQ(json.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(VideoJobSnapshot::fromJSON(json), s);
}

TEST(VideoJobSnapshotTest, WritingNeverFails) {
  VideoJobSnapshot s = VideoJobSnapshot::make(kId, VideoMode::mp4);
  // The bytes \xff and \xfe cannot occur in UTF-8. Each becomes its own U+FFFD, so two bad bytes
  // give two replacement characters, while the quotes and the newline survive through escaping.
  s.title = "bad \xff\xfe title \"quoted\" \n";
  const std::string json = s.toJSON();
  const auto parsed = nlohmann::json::parse(json);  // valid UTF-8 JSON
  EXPECT_EQ(parsed["title"], "bad \uFFFD\uFFFD title \"quoted\" \n");
  // JSON has no NaN, and nlohmann would write it as null. The reader refuses a null progress, so
  // toJSON has to put something else there.
  s.progress = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(s.toJSON().find("null"), std::string::npos);
}

TEST(VideoJobSnapshotTest, ReadsStrictly) {
  // Leaves out progress and requestedMode, which are both required, so that each case can supply,
  // spoil or drop them.
  const std::string base = std::string("\"id\":\"") + kId +
                           "\",\"status\":\"downloading\",\"title\":\"t\",\"mode\":\"mp4\"";
  const auto read = [&](const std::string& members) {
    return VideoJobSnapshot::fromJSON("{" + base + "," + members + "}");
  };
  // A whole number will do for progress, null in an optional member reads as absent, and the
  // unknown member x does not spoil the read.
  const auto ok = read("\"progress\":37,\"requestedMode\":\"mp4\",\"message\":null,\"x\":[1]");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->progress, 37);
  EXPECT_FALSE(ok->message);
  EXPECT_EQ(ok->status, JobStatus::downloading);
  // The later members: null is absent, and any RFC 3339 time is read.
  const auto later = read(
      "\"progress\":1,\"requestedMode\":\"mp4\",\"url\":null,\"stage\":null,\"eta\":null,"
      "\"createdAt\":\"2026-01-02T11:04:05.5+08:00\",\"speed\":0");
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->url || later->stage || later->eta);
  // 11:04:05.5 at +08:00 is 03:04:05.5 UTC, and the single fraction digit means 500 ms, hence the
  // ending 45500.
  EXPECT_EQ(later->createdAt, UTCTime(std::chrono::milliseconds(1767323045500)));
  EXPECT_EQ(later->speed, 0);

  // Each entry breaks one rule on top of a valid base, so a refusal points at that rule. The eta
  // of 18446744073709551615 is 2^64 - 1, which does not fit a signed 64-bit integer and must be
  // refused, not wrapped to -1.
  const char* failing[] = {
      "\"requestedMode\":\"mp4\"",                            // no progress
      "\"progress\":\"1\",\"requestedMode\":\"mp4\"",         // progress as text
      "\"progress\":true,\"requestedMode\":\"mp4\"",          // progress as Boolean
      "\"progress\":null,\"requestedMode\":\"mp4\"",          // no default
      "\"progress\":1,\"requestedMode\":\"MP4\"",             // upper-case mode
      "\"progress\":1",                                       // no requestedMode
      "\"progress\":1,\"requestedMode\":\"mp4\",\"error\":5",  // optional of wrong type
      "\"progress\":1,\"requestedMode\":\"mp4\",\"url\":[]",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"createdAt\":\"2026-01-02 03:04:05Z\"",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"finishedAt\":1767323045678",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"downloadedBytes\":-1",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"totalBytes\":1.5",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"speed\":\"1MiB/s\"",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"eta\":18446744073709551615",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"stage\":\"Merge\"",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"detail\":1",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"updateMayHelp\":\"true\"",
      "\"progress\":1,\"requestedMode\":\"mp4\",\"updateMayHelp\":1",
  };
  for (const char* members : failing) EXPECT_FALSE(read(members)) << members;
  // Text that is broken, or valid JSON but no usable object, must also give an empty optional; an
  // exception escaping from the parser would fail the test.
  for (const char* text : {"", "[]", "null", "\"x\"", "{", "{\"id\":1}"}) {
    EXPECT_FALSE(VideoJobSnapshot::fromJSON(text)) << text;
  }
}

TEST(JobStageTest, WordsRoundTrip) {
  const struct {
    JobStage stage;
    const char* word;
  } cases[] = {{JobStage::download, "download"},
               {JobStage::merge, "merge"},
               {JobStage::convert, "convert"},
               {JobStage::extractAudio, "extract-audio"},
               {JobStage::verify, "verify"}};
  for (const auto& c : cases) {
    EXPECT_EQ(stageText(c.stage), c.word);
    EXPECT_EQ(jobStageFromText(c.word), c.stage);
  }
  // Matching is exact. The enumerator's own spelling, a capital letter, an empty word and a
  // trailing space all miss.
  for (const char* word : {"extractAudio", "Verify", "", "download "}) {
    EXPECT_FALSE(jobStageFromText(word)) << word;
  }
}

TEST(JobStatusTest, WordsRoundTripAndOnlyThreeAreActive) {
  const struct {
    JobStatus status;
    const char* word;
    bool active;
  } cases[] = {
      {JobStatus::queued, "queued", true},       {JobStatus::analyzing, "analyzing", true},
      {JobStatus::downloading, "downloading", true}, {JobStatus::completed, "completed", false},
      {JobStatus::failed, "failed", false},      {JobStatus::cancelled, "cancelled", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(statusText(c.status), c.word);
    EXPECT_EQ(jobStatusFromText(c.word), c.status);
    EXPECT_EQ(isActive(c.status), c.active) << c.word;
    // The JSON form carries the word, and only the six words read back.
    VideoJobSnapshot s = VideoJobSnapshot::make(kId, VideoMode::mp4);
    s.status = c.status;
    EXPECT_EQ(VideoJobSnapshot::fromJSON(s.toJSON()), s);
  }
  for (const char* word : {"Queued", "queued ", "", "done"}) {
    EXPECT_FALSE(jobStatusFromText(word)) << word;
    std::string json = VideoJobSnapshot::make(kId, VideoMode::mp4).toJSON();
    // The first queued in the text is the status value, because only the id comes before it, and 6
    // is the length of that word. The empty word therefore leaves "status":"".
    json.replace(json.find("queued"), 6, word);
    EXPECT_FALSE(VideoJobSnapshot::fromJSON(json)) << word;
  }
}

}  // namespace
}  // namespace zarnel
