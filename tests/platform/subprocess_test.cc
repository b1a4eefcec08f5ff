#include "core/platform/subprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/platform/unique_fd.h"

namespace zarnel {
namespace {

using namespace std::chrono_literals;

std::string readAll(Subprocess& child) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = child.read(buffer, sizeof(buffer));
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Every launch behaviour holds for both ways of starting a child:
// posix_spawn, and fork and exec for a child that dies with its parent.
class SubprocessTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<Subprocess> launch(LaunchOptions options,
                                     const std::vector<std::string>& withoutVariables = {}) {
    options.dieWithParent = GetParam();
    options.withoutVariables = withoutVariables;
    return Subprocess::launch(options);
  }
  std::shared_ptr<Subprocess> run(std::string exe, std::vector<std::string> args,
                                  OutputTarget err = OutputTarget::null()) {
    return launch({std::move(exe), std::move(args), OutputTarget::pipe(), err});
  }
};

INSTANTIATE_TEST_SUITE_P(Launch, SubprocessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "DyingWithParent" : "Spawned";
                         });

// True once nothing with that pid is alive (gone or a zombie of someone else).
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_P(SubprocessTest, LaunchFailureIsAnErrorNotAnExitStatus) {
  char dir[] = "/tmp/zarnel-subprocess-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string plain = std::string(dir) + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  for (const std::string& exe : {std::string(dir) + "/missing", plain, std::string(dir)}) {
    SCOPED_TRACE(exe);
    try {
      run(exe, {});
      FAIL() << "launched";
    } catch (const EngineError& e) {
      EXPECT_NE(e.code(), 0);
      EXPECT_FALSE(e.description().empty());
    }
  }
  ::unlink(plain.c_str());
  ::rmdir(dir);
}

TEST_P(SubprocessTest, ArgumentsPassUnchangedAndStatusIsReported) {
  auto child = run("/usr/bin/printf", {"%s|", "a b", "视频 [x]", "$HOME", ""});
  EXPECT_EQ(readAll(*child), "a b|视频 [x]|$HOME||");
  EXPECT_EQ(child->wait(), 0);
  EXPECT_EQ(child->wait(), 0);  // idempotent
  EXPECT_FALSE(child->isRunning());

  auto failing = run("/bin/sh", {"-c", "exit 7"});
  EXPECT_EQ(failing->wait(), 7);
  auto killed = run("/bin/sh", {"-c", "kill -KILL $$"});
  EXPECT_EQ(killed->wait(), 128 + SIGKILL);
}

// The tools must not learn proxy exceptions: every spelling of the name is
// left out, and nothing else.
TEST_P(SubprocessTest, LeavesNamedVariablesOutInAnyLetterCase) {
  for (const char* name : {"no_proxy", "NO_PROXY", "No_Proxy"}) ::setenv(name, "127.0.0.1", 1);
  ::setenv("NO_PROXY_NOT", "kept", 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto child = launch({"/usr/bin/env", {}, OutputTarget::pipe(), OutputTarget::null()}, {"no_proxy"});
  const std::string environment = "\n" + readAll(*child);
  child->wait();
  EXPECT_EQ(environment.find("\nno_proxy="), std::string::npos);
  EXPECT_EQ(environment.find("\nNO_PROXY="), std::string::npos);
  EXPECT_EQ(environment.find("\nNo_Proxy="), std::string::npos);
  EXPECT_NE(environment.find("\nNO_PROXY_NOT=kept\n"), std::string::npos);
  EXPECT_NE(environment.find("\nhttp_proxy=http://127.0.0.1:9\n"), std::string::npos);
  // Without the list, the whole environment is inherited.
  auto plain = run("/usr/bin/env", {});
  EXPECT_NE(("\n" + readAll(*plain)).find("\nNo_Proxy=127.0.0.1\n"), std::string::npos);
  plain->wait();
  for (const char* name : {"no_proxy", "NO_PROXY", "No_Proxy", "NO_PROXY_NOT", "http_proxy"}) {
    ::unsetenv(name);
  }
}

TEST_P(SubprocessTest, StreamsAndDescriptors) {
  // stdin is the null device; stderr can share the stdout pipe.
  auto child = run("/bin/sh", {"-c", "cat; echo out; echo err >&2"}, OutputTarget::sameAsStdout());
  EXPECT_EQ(readAll(*child), "out\nerr\n");
  EXPECT_EQ(child->wait(), 0);

  // A descriptor of the parent (close-on-exec, as all of the engine's are)
  // never reaches the child: ls sees only 0, 1, 2 and its own directory.
  int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(extra, 0);
  auto lister = run("/bin/ls", {"/proc/self/fd"});
  EXPECT_EQ(readAll(*lister), "0\n1\n2\n3\n");
  EXPECT_EQ(lister->wait(), 0);
  ::close(extra);

  // stderr into a file the caller opened.
  char path[] = "/tmp/zarnel-stderr-XXXXXX";
  int fd = ::mkostemp(path, O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto toFile =
      launch({"/bin/sh", {"-c", "echo oops >&2"}, OutputTarget::null(), OutputTarget::file(fd)});
  char none;
  EXPECT_EQ(toFile->read(&none, 1), -1);  // stdout is no pipe
  EXPECT_EQ(toFile->wait(), 0);
  ::close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "oops\n");
  ::unlink(path);
}

TEST_P(SubprocessTest, TerminateReachesTheWholeGroup) {
  auto child = run("/bin/sh", {"-c", "sleep 30 & echo $!; wait"});
  std::string line;
  char c;
  while (child->read(&c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), child->pid());
  EXPECT_TRUE(child->isRunning());
  child->terminate();
  EXPECT_EQ(child->wait(), 128 + SIGTERM);
  EXPECT_FALSE(child->isRunning());
  EXPECT_TRUE(goneWithin(grandchild, 5s));
  child->terminate();  // after reaping: nothing is signalled
}

TEST_P(SubprocessTest, WaitForAndTerminateAndWaitEndAStubbornChild) {
  auto child = run("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  char buffer[6];
  ASSERT_EQ(child->read(buffer, 6), 6);
  EXPECT_EQ(child->waitFor(50ms), std::nullopt);
  EXPECT_EQ(child->terminateAndWait(200ms), 128 + SIGKILL);
  EXPECT_FALSE(child->isRunning());

  auto quick = run("/bin/true", {});
  EXPECT_EQ(quick->waitFor(5s), 0);

  // kill() does not wait for a grace: the whole group ends at once.
  auto stubborn = run("/bin/sh", {"-c", "trap '' TERM; sleep 30 & echo $!; wait"});
  std::string line;
  char c;
  while (stubborn->read(&c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = std::stoi(line);
  stubborn->terminate();
  EXPECT_EQ(stubborn->waitFor(100ms), std::nullopt);
  stubborn->kill();
  EXPECT_EQ(stubborn->wait(), 128 + SIGKILL);
  EXPECT_TRUE(goneWithin(grandchild, 5s));
  stubborn->kill();  // after reaping: nothing is signalled
}

// The engine ignores SIGPIPE and its threads block the stop signals; a tool
// must start with neither.
TEST_P(SubprocessTest, TheChildStartsWithDefaultSignals) {
  struct sigaction ignore = {}, previous;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stops, &before), 0);

  auto child = run("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"});
  std::string status = readAll(*child);
  EXPECT_EQ(child->wait(), 0);

  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Signals 1 to 31: the C library keeps some real-time ones of its own.
  std::istringstream lines(status);
  std::string name;
  std::string mask;
  int seen = 0;
  while (lines >> name >> mask) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7fffffffULL, 0u);
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

// The kernel sends the parent-death signal when the launching thread ends:
// that is what happens to the job queue's thread when the engine dies.
TEST(ParentDeathSignalTest, AChildThatDiesWithItsParentEndsWithTheLaunchingThread) {
  for (bool dieWithParent : {false, true}) {
    SCOPED_TRACE(dieWithParent);
    std::shared_ptr<Subprocess> child;
    std::thread launcher([&] {
      LaunchOptions options{"/bin/sleep", {"30"}, OutputTarget::null(), OutputTarget::null()};
      options.dieWithParent = dieWithParent;
      child = Subprocess::launch(options);
    });
    launcher.join();
    if (dieWithParent) {
      EXPECT_EQ(child->wait(), 128 + SIGKILL);
    } else {
      EXPECT_EQ(child->waitFor(200ms), std::nullopt);
      EXPECT_EQ(child->terminateAndWait(5s), 128 + SIGTERM);
    }
  }
}

TEST_P(SubprocessTest, DestructionReapsTheChild) {
  pid_t pid;
  {
    auto child = run("/bin/sh", {"-c", "echo a lot; exit 3"});
    pid = child->pid();
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(SubprocessPassingTest, ThePassedDescriptorIsTheChildsThirdAndNothingElseIsOpen) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFD readEnd(fds[0]), writeEnd(fds[1]);
  LaunchOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", "printf passed >&3; for n in 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo open $n; done; echo checked"};
  options.stdoutTarget = OutputTarget::pipe();
  options.dieWithParent = true;
  options.passedDescriptor = writeEnd.get();
  auto child = Subprocess::launch(options);
  writeEnd.reset();
  EXPECT_EQ(readAll(*child), "checked\n");
  EXPECT_EQ(child->wait(), 0);
  char buffer[16] = {};
  EXPECT_EQ(::read(readEnd.get(), buffer, sizeof(buffer)), 6);
  EXPECT_STREQ(buffer, "passed");

  // Only a child that dies with its parent is given one.
  options.dieWithParent = false;
  EXPECT_THROW(Subprocess::launch(options), EngineError);
}

}  // namespace
}  // namespace zarnel
