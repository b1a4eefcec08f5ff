/*
 * Checks the way from a folder and a file name to a file shown on the desktop: the path must stay
 * inside the folder, is turned into a file URI, and is handed to commands found in a search path.
 * The last two tests run real processes. With a private D-Bus bus and a helper in the file
 * manager's place, the file itself must be shown; with no bus to reach, a stub xdg-open must be
 * given the folder. The commands run in the background and report through files in stubs_, so the
 * tests poll for the results.
 */
#include "core/platform/desktop_reveal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/file_path.h"
#include "core/platform/subprocess.h"
#include "tests/support/job_waits.h"
#include "tests/support/tool_fixture.h"

namespace zarnel {
namespace {

using testing::TemporaryFolder;

// The name is joined to the folder and standardized before it is judged, so "../dl/x.mp3" comes
// back to /home/u/dl/x.mp3 and is accepted. "../dl2/x.mp3" becomes /home/u/dl2/x.mp3, which begins
// with the same text as the folder but lies outside it: comparing bare prefixes would let it in.
// "." and the empty name mean the folder itself and give no target.
TEST(DesktopRevealTest, TargetMustStayInsideTheFolderAfterStandardizing) {
  struct Case {
    const char* folder;
    const char* filename;
    std::optional<std::string> target;
  } cases[] = {
      {"/home/u/Zarnel 视频", "a b.mp4", "/home/u/Zarnel 视频/a b.mp4"},
      {"/home/u/dl/", "./x.mp3", "/home/u/dl/x.mp3"},
      {"/home/u/dl", "sub/../x.mp3", "/home/u/dl/x.mp3"},
      {"/home/u/dl", "../dl/x.mp3", "/home/u/dl/x.mp3"},
      {"/home/u/./dl", "x.mp3", "/home/u/dl/x.mp3"},
      {"/home/u/dl", "../x.mp3", std::nullopt},
      {"/home/u/dl", "../dl2/x.mp3", std::nullopt},
      {"/home/u/dl", "..", std::nullopt},
      {"/home/u/dl", ".", std::nullopt},
      {"/home/u/dl", "", std::nullopt},
      {"/home/u/dl", "../../../../etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(revealTarget(c.folder, c.filename), c.target) << c.folder << " + " << c.filename;
  }
  EXPECT_EQ(standardizePath("/a//b/./c/../d/"), "/a/b/d");
  // At the root ".." has nowhere to go and is dropped.
  EXPECT_EQ(standardizePath("/../.."), "/");
}

TEST(DesktopRevealTest, FileURIEncodesEverythingButUnreservedAndSlash) {
  // A character outside ASCII is encoded byte by byte: 中 is E4 B8 AD in UTF-8.
  EXPECT_EQ(fileURI("/tmp/a b,'\"\\%中.mp4"),
            "file:///tmp/a%20b%2C%27%22%5C%25%E4%B8%AD.mp4");
  EXPECT_EQ(fileURI("/A-z_0.9~/"), "file:///A-z_0.9~/");
}

TEST(DesktopRevealTest, FindsExecutablesInSearchPathOrder) {
  TemporaryFolder one, two;
  std::ofstream(two.path() + "/tool") << "#!/bin/sh\n";
  ::chmod((two.path() + "/tool").c_str(), 0755);
  // The first folder's file has the right name but no execute permission, so the search must go on
  // to the second.
  std::ofstream(one.path() + "/tool") << "not executable";
  EXPECT_EQ(findExecutable("tool", one.path() + ":" + two.path()), two.path() + "/tool");
  EXPECT_FALSE(findExecutable("tool", one.path()));
}

// A missing file reads as empty, which the polling and the check that the stub was not run both
// rely on.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits up to 10 s for path to hold text; returns what it holds.
std::string waitForContent(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::string text = readFile(path);
    // The writers end their text with a newline, so without one the line may still be
    // half-written.
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readFile(path);
}

// Gives up silently after 1000 rounds of 10 ms, so the caller must check childPids() itself.
void waitForNoChildren() {
  for (int i = 0; i < 1000 && !testing::childPids().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends a helper process when the test leaves, however it leaves.
struct Stopper {
  std::shared_ptr<Subprocess> process;
  // wait() reaps the process, so that it is not still counted among the children in a later test.
  ~Stopper() {
    process->terminate();
    process->wait();
  }
};

// Reads one byte at a time so that nothing after the newline is taken from the pipe. When the
// output ends early the result is what came so far, empty for a process that printed nothing.
std::string readLine(Subprocess& process) {
  std::string line;
  char c;
  while (process.read(&c, 1) == 1 && c != '\n') line += c;
  return line;
}

// A file with awkward characters in its name, and a stub xdg-open first in
// the launcher's search path that records its argument.
class RevealTest : public ::testing::Test {
 protected:
  RevealTest() {
    target_ = downloads_.path() + "/片段 a,'b\".mp4";
    std::ofstream(target_) << "media";
    std::string stub = stubs_.path() + "/xdg-open";
    // The stub appends, so a second call would show up as a second line.
    std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << stubs_.path() << "/opened'\n";
    ::chmod(stub.c_str(), 0755);
  }

  TemporaryFolder downloads_, stubs_;
  std::string target_;
  // Declared after stubs_, because its initializer uses that folder's path.
  DesktopLauncher launcher_{4, stubs_.path() + ":/usr/bin:/bin"};
};

TEST_F(RevealTest, AsksTheSessionFileManagerToShowTheFile) {
  std::string config = stubs_.path() + "/bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << stubs_.path()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\"/><allow send_type=\"method_call\"/>"
                           "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
  LaunchOptions busOptions;
  busOptions.executable = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon as the child that busStopper can end, and --print-address puts the
  // address to connect to on the pipe.
  busOptions.arguments = {"--config-file=" + config, "--nofork", "--print-address"};
  busOptions.stdoutTarget = OutputTarget::pipe();
  auto bus = Subprocess::launch(busOptions);
  Stopper busStopper{bus};
  std::string address = readLine(*bus);
  ASSERT_FALSE(address.empty());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  LaunchOptions serviceOptions;
  serviceOptions.executable = "/usr/bin/python3";
  serviceOptions.arguments = {std::string(ZARNEL_SOURCE_DIR) + "/tests/platform/file_manager_stand_in.py",
                              stubs_.path() + "/shown"};
  serviceOptions.stdoutTarget = OutputTarget::pipe();
  auto service = Subprocess::launch(serviceOptions);
  // Destroyed before busStopper, so the helper ends while its bus is still running.
  Stopper serviceStopper{service};
  // Without this wait the reveal could come before the helper can answer, and the fallback would
  // run.
  ASSERT_EQ(readLine(*service), "ready");

  // One place: the chain has ended once this launcher takes a command again.
  DesktopLauncher launcher(1, launcher_.searchPath());
  EXPECT_TRUE(revealInFileManager(target_, launcher));
  EXPECT_EQ(waitForContent(stubs_.path() + "/shown"), fileURI(target_) + "\n");
  // A command held while the hold file exists, so that launch() says true
  // exactly when it started it.
  const std::string hold = stubs_.path() + "/hold";
  std::ofstream(hold) << "";
  LaunchOptions held{"/bin/sh", {"-c", "while [ -e '" + hold + "' ]; do sleep 0.02; done"},
                     OutputTarget::null(), OutputTarget::null()};
  // Retried, because false here can mean that the reveal's chain still holds the only place.
  EXPECT_TRUE(testing::eventually([&] { return launcher.launch({held}); }));
  // A fallback would have recorded its argument before the chain ended.
  EXPECT_EQ(readFile(stubs_.path() + "/opened"), "");
  // Lets the held shell leave its loop; until it has ended, the count below cannot come down to
  // two.
  std::filesystem::remove(hold);
  // Only the two helpers are left: gdbus has been reaped.
  EXPECT_TRUE(testing::eventually([] { return testing::childPids().size() == 2; }))
      << testing::childPids().size();
}

TEST_F(RevealTest, OpensTheFolderWhenNoFileManagerAnswers) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + stubs_.path() + "/no-bus").c_str(), 1);
  revealInFileManager(target_, launcher_);
  EXPECT_EQ(waitForContent(stubs_.path() + "/opened"), downloads_.path() + "\n");
  // The stub's text can appear before its process has been reaped.
  waitForNoChildren();
  EXPECT_TRUE(testing::childPids().empty());
}

}  // namespace
}  // namespace zarnel
