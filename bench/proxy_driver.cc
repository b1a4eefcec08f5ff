// Wall time of a large download through the tools' forward proxy against the
// same download without it, in one run, as a ratio.
//
// The tests' media server serves a file of pseudo-random bytes and answers
// absolute-form requests itself, so "without the guard" is the client
// talking to the server as its proxy, and "through the guard" is the client
// talking to the engine's forward proxy, which judges the destination and
// relays to the server. Two clients: Debian's yt-dlp (the engine's real
// downloader) and curl (much faster, so it shows the relay's own ceiling).
// The sides run in rotation, each writing a fresh file that must equal the
// served one. Prints every run, the medians and guard/direct.
//
//   proxy_driver [--runs N] [--mebibytes M] [--client yt-dlp|curl|both]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/net/address_rules.h"
#include "core/net/forward_proxy.h"
#include "tests/support/media_server.h"
#include "tests/support/proxy_client.h"
#include "tests/support/tool_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with stdout and stderr on /dev/null; the exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return 127;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::vector<std::string> command(const std::string& client, const std::string& proxy,
                                 const std::string& url, const std::string& out) {
  if (client == "curl") {
    return {"/usr/bin/curl", "--silent", "--fail", "--proxy", proxy, "--output", out, url};
  }
  return {"/usr/bin/yt-dlp",
          "--ignore-config",
          "--no-warnings",
          "--no-playlist",
          "--proxy",
          proxy,
          "--output",
          out,
          url};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  for (;;) {
    x.read(bx.data(), bx.size());
    y.read(by.data(), by.size());
    if (x.gcount() != y.gcount()) return false;
    if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    if (x.gcount() == 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  size_t mebibytes = 512;
  std::string clients = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--mebibytes") mebibytes = static_cast<size_t>(std::atol(argv[i + 1]));
    if (flag == "--client") clients = argv[i + 1];
  }
  zarnel::testing::TemporaryFolder media, out, home;
  // No configuration or proxy setting of the caller's may steer the tools.
  zarnel::testing::routeToolsThrough("", home.path());
  for (const char* name : {"http_proxy", "HTTP_PROXY"}) ::unsetenv(name);
  {
    std::ofstream file(media.path() + "/big.mp4", std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<uint64_t> block(1 << 17);
    for (size_t written = 0; written < mebibytes << 20; written += block.size() * 8) {
      for (uint64_t& word : block) word = random();
      file.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  zarnel::testing::MediaServer server(media.path());
  const std::string port = std::to_string(server.port());
  const sockaddr_storage site = zarnel::testing::socketAddress("127.0.0.1:" + port);
  zarnel::ForwardProxy::Rules policy = zarnel::addressPolicyRules();
  zarnel::ForwardProxy::Options options;
  options.rules.forbiddenAddress = [policy, site](const sockaddr& address) {
    return !zarnel::testing::sameAddress(address, site) && policy.forbiddenAddress(address);
  };
  options.rules.forbiddenName = policy.forbiddenName;
  options.resolve = zarnel::testing::tableResolver({{"media.example.test", {"127.0.0.1"}}});
  zarnel::ForwardProxy guard(std::move(options));
  guard.start();

  std::vector<std::string> clientList;
  if (clients == "both" || clients == "curl") clientList.push_back("curl");
  if (clients == "both" || clients == "yt-dlp") clientList.push_back("yt-dlp");
  const std::map<std::string, std::pair<std::string, std::string>> sides = {
      {"direct", {server.proxyAddress(), "http://media.example.test/big.mp4"}},
      {"guard", {guard.proxyURL("bench"), "http://media.example.test:" + port + "/big.mp4"}},
  };
  std::printf("%zu MiB, %d runs per side\n", mebibytes, runs);
  for (const std::string& client : clientList) {
    std::map<std::string, std::vector<double>> seconds;
    for (int round = 0; round <= runs; ++round) {  // round 0 warms up, unmeasured
      for (int k = 0; k < 2; ++k) {
        const std::string side = (round + k) % 2 == 0 ? "direct" : "guard";
        const std::string file = out.path() + "/" + side + ".mp4";
        std::filesystem::remove(file);
        auto start = Clock::now();
        int status = run(command(client, sides.at(side).first, sides.at(side).second, file));
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0 || !sameBytes(file, media.path() + "/big.mp4")) {
          std::fprintf(stderr, "%s %s: status %d or different bytes\n", client.c_str(),
                       side.c_str(), status);
          return 1;
        }
        if (round > 0) {
          seconds[side].push_back(elapsed);
          std::printf("%-6s %-6s %7.3f s %8.1f MiB/s\n", client.c_str(), side.c_str(), elapsed,
                      static_cast<double>(mebibytes) / elapsed);
        }
      }
    }
    const double direct = median(seconds["direct"]);
    const double guarded = median(seconds["guard"]);
    std::printf(
        "%-6s median direct %.3f s (%.1f MiB/s), guard %.3f s (%.1f MiB/s), guard/direct %.3f\n",
        client.c_str(), direct, static_cast<double>(mebibytes) / direct, guarded,
        static_cast<double>(mebibytes) / guarded, guarded / direct);
  }
  return 0;
}
