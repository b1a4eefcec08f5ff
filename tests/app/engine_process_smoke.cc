// The real executable, headless on the service port 8767.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/error.h"
#include "core/platform/subprocess.h"
#include "tests/support/http_client.h"
#include "tests/support/tool_fixture.h"

namespace zarnel::testing {
namespace {

constexpr uint16_t kServicePort = 8767;

std::shared_ptr<Subprocess> startEngine(std::vector<std::string> arguments, int stderrFD) {
  // No test reaches the internet: the engine checks for a newer yt-dlp only
  // when asked.
  ::setenv("ZARNEL_VIDEO_AUTO_UPDATE", "0", 1);
  LaunchOptions options;
  options.executable = std::string(ZARNEL_BINARY_DIR) + "/bin/zarnel-video-engine";
  options.arguments = std::move(arguments);
  options.stdoutTarget = OutputTarget::file(stderrFD);
  options.stderrTarget = OutputTarget::file(stderrFD);
  return Subprocess::launch(options);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EngineProcessTest, ServesHealthOnTheServicePortAndPrintsNothing) {
  TemporaryFolder folder;
  std::string output = folder.path() + "/output";
  UniqueFD outputFD(::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto engine = startEngine({"--verbose", "--server"}, outputFD.get());
  std::optional<HTTPResponse> response;
  for (int i = 0; i < 500 && !response; ++i) {
    response = testing::exchange(kServicePort, makeRequest("GET", "/api/video/health", kServicePort));
    if (!response) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(engine->isRunning());
  engine->terminate();
  engine->wait();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->body.starts_with("{\"ok\":"));
  EXPECT_EQ(readFile(output), "");
}

TEST(EngineProcessTest, TakenPortIsOneLineOnStandardErrorAndStatus1) {
  UniqueFD holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Connections of an earlier engine may linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(kServicePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  TemporaryFolder folder;
  std::string output = folder.path() + "/output";
  UniqueFD outputFD(::open(output.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  auto engine = startEngine({"--server"}, outputFD.get());
  EXPECT_EQ(engine->wait(), 1);
  EXPECT_EQ(readFile(output), "Zarnel Video Engine: 本机视频服务端口 8767 已被占用或无法启动：" +
                                  systemErrorText(EADDRINUSE) + "\n");
}

}  // namespace
}  // namespace zarnel::testing
