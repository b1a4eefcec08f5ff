#include "core/server/response_writer.h"

#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/platform/unique_fd.h"
#include "tests/support/http_client.h"

namespace zarnel {
namespace {

TEST(ResponseWriterTest, HeadInItsFixedOrderThenExtraHeadersAndBody) {
  EXPECT_EQ(responseBytes(202, "{\"a\":\"中\"}", {{"Vary", "Origin"}, {"X-B", "2"}}),
            "HTTP/1.1 202 Accepted\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 11\r\n"
            "Cache-Control: no-store\r\n"
            "Connection: close\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Vary: Origin\r\nX-B: 2\r\n"
            "\r\n{\"a\":\"中\"}");
  EXPECT_EQ(responseBytes(204, "", {}),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");
}

TEST(ResponseWriterTest, ReasonPhrases) {
  struct Case {
    int status;
    const char* phrase;
  } cases[] = {{200, "OK"},          {202, "Accepted"},  {204, "No Content"},
               {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
               {405, "Method Not Allowed"}, {409, "Conflict"}, {500, "Error"}, {201, "Error"}};
  for (const Case& c : cases) {
    EXPECT_EQ(reasonPhrase(c.status), c.phrase);
    EXPECT_TRUE(responseBytes(c.status, "", {}).starts_with(
        "HTTP/1.1 " + std::to_string(c.status) + " " + c.phrase + "\r\n"));
  }
}

TEST(ResponseWriterTest, ErrorBodyIsCompactUTF8) {
  EXPECT_EQ(errorBody("无效请求。"), "{\"error\":\"无效请求。\"}");
}

TEST(ResponseWriterTest, WritingToAClosedPeerNeitherRaisesSIGPIPENorFails) {
  // Default SIGPIPE action: a send without MSG_NOSIGNAL would end the test.
  ::signal(SIGPIPE, SIG_DFL);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFD ours(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(sendSome(ours.get(), std::string(1 << 20, 'x')), -1);
}

}  // namespace
}  // namespace zarnel
