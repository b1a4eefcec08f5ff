#include "core/server/request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarnel {
namespace {

using State = RequestReader::State;

// Feeds each piece as one receive.
RequestReader readPieces(const std::vector<std::string>& pieces) {
  RequestReader reader;
  for (const std::string& piece : pieces) {
    if (reader.state() != State::kReading) break;
    reader.feed(piece);
  }
  return reader;
}

std::optional<HTTPRequest> readWhole(const std::string& bytes) {
  RequestReader reader;
  reader.feed(bytes);
  if (reader.state() == State::kReading) reader.fail();  // the peer closes
  if (reader.state() != State::kDone) return std::nullopt;
  return reader.takeRequest();
}

std::string withHeaders(const std::string& headerLines, const std::string& body = "") {
  return "POST /api/video/jobs HTTP/1.1\r\nHost: 127.0.0.1:8767\r\n" + headerLines + "\r\n" + body;
}

TEST(RequestReaderTest, ParsesMethodPathHeadersAndBody) {
  auto request = readWhole(
      "get   /api/video/jobs/x?y=1   HTTP/1.0\r\nHOST:\t 127.0.0.1:8767 \r\nX-Name: first\r\n"
      "x-name: 　second　\r\nno colon here\r\nHost : spaced\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "get");
  EXPECT_EQ(request->path, "/api/video/jobs/x");
  EXPECT_EQ(request->headers.at("host"), "127.0.0.1:8767");
  EXPECT_EQ(request->headers.at("x-name"), "second");  // last wins, U+3000 trimmed
  EXPECT_EQ(request->headers.at("host "), "spaced");
  EXPECT_EQ(request->headers.size(), 4u);
  EXPECT_EQ(request->body, "body");
}

TEST(RequestReaderTest, FindsEndOfHeadSplitAcrossReceives) {
  for (size_t split = 1; split <= 4; ++split) {
    std::string head = "GET /api/video/health HTTP/1.1\r\nHost: a\r\n\r\n";
    size_t cut = head.size() - split;
    RequestReader reader = readPieces({head.substr(0, cut), head.substr(cut)});
    EXPECT_EQ(reader.state(), State::kDone) << split;
  }
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  std::vector<std::string> bytes;
  for (char c : head) bytes.emplace_back(1, c);
  EXPECT_EQ(readPieces(bytes).state(), State::kDone);
}

TEST(RequestReaderTest, HeadLimitIsCheckedBeforeEachReceive) {
  // 16 receives of 4096 bytes without a blank line: refused.
  std::string filler = "GET / HTTP/1.1\r\nX: " + std::string(4096 * 16, 'a');
  RequestReader reader;
  for (int i = 0; i < 16; ++i) reader.feed(std::string_view(filler).substr(i * 4096, 4096));
  EXPECT_EQ(reader.state(), State::kFailed);

  // 65,520 bytes, then a receive that passes 65,536 and holds the blank line.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(65520 + 100 - 19 - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 65620u);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < 65520; i += 4095) pieces.push_back(head.substr(i, 4095));
  pieces.push_back(head.substr(65520));
  EXPECT_EQ(readPieces(pieces).state(), State::kDone);

  // Lines ending in LF alone never end the head.
  std::string lfOnly = "GET / HTTP/1.1\nHost: a\n\n";
  EXPECT_FALSE(readWhole(lfOnly));
  RequestReader endless;
  while (endless.state() == State::kReading) endless.feed(lfOnly);
  EXPECT_EQ(endless.state(), State::kFailed);
}

TEST(RequestReaderTest, ContentLengthForms) {
  struct Case {
    std::string value;
    std::optional<size_t> length;
  } cases[] = {
      {"5", 5},         {"+5", 5},          {"-0", 0},          {" 7\t", 7},
      {"0", 0},         {"00012", 12},      {"65536", 65536},   {"65537", std::nullopt},
      {"-1", std::nullopt}, {"5a", std::nullopt}, {"0x5", std::nullopt}, {"1e3", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"5 5", std::nullopt}, {"٥", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"-99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string body(c.length.value_or(0), 'b');
    auto request = readWhole(withHeaders("Content-Length: " + c.value + "\r\n", body));
    ASSERT_EQ(request.has_value(), c.length.has_value()) << "'" << c.value << "'";
    if (request) {
      EXPECT_EQ(request->body.size(), *c.length);
    }
  }
  // Refused before any body byte: the reader asks for nothing more.
  RequestReader tooLong;
  tooLong.feed(withHeaders("Content-Length: 65537\r\n"));
  EXPECT_EQ(tooLong.state(), State::kFailed);
  EXPECT_EQ(tooLong.nextReceiveSize(), 0u);

  auto twice = readWhole(withHeaders("Content-Length: 9\r\nContent-Length: 2\r\n", "ok"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->body, "ok");
}

TEST(RequestReaderTest, ReadsTheBodyInPiecesOfAtMost4096) {
  RequestReader reader;
  reader.feed(withHeaders("Content-Length: 10000\r\n", "abc"));
  EXPECT_EQ(reader.nextReceiveSize(), 4096u);
  std::string rest(9997, 'x');
  rest += "NEXT REQUEST";
  // Bytes beyond the declared length stay with the caller, as in a socket.
  EXPECT_EQ(reader.feed(rest), 9997u);
  ASSERT_EQ(reader.state(), State::kDone);
  EXPECT_EQ(reader.takeRequest().body.size(), 10000u);
}

TEST(RequestReaderTest, RefusesMalformedRequests) {
  const std::string refused[] = {
      withHeaders("Transfer-Encoding: chunked\r\n"),
      withHeaders("transfer-encoding:\r\nContent-Length: 0\r\n"),
      "GET / HTTP/2\r\nHost: a\r\n\r\n",
      "GET /\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: a\r\n\r\n",
      "GET / http/1.1\r\nHost: a\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET\t/ HTTP/1.1\r\n\r\n",
      // Pipelined: bytes after the head although no body was declared.
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
      withHeaders("Content-Length: 2\r\n", "abc"),
      "GET /\xff HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n",  // overlong
      "GET / HTTP/1.1\r\nX: \xed\xa0\x80\r\n\r\n",  // surrogate
      withHeaders("Content-Length: 5\r\n", "abc"),  // the peer closes early
  };
  for (const std::string& bytes : refused) {
    EXPECT_FALSE(readWhole(bytes)) << bytes;
  }
  EXPECT_TRUE(readWhole("GET /中文 HTTP/1.1\r\nX: 值\r\n\r\n"));
}

TEST(RequestReaderTest, PathIsTheTargetBeforeItsQuery) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/api/video/health?x=1", "/api/video/health"},
      {"?", "/"},
      {"??", "/"},
      {"?a?b", "a"},
      {"??a", "a"},
      {"/a?b?c", "/a"},
      {"/%41", "/%41"},
      {"*", "*"},
  };
  for (const Case& c : cases) EXPECT_EQ(framing::pathOfTarget(c.target), c.path) << c.target;
}

TEST(RequestReaderTest, IntegerParsingKeeps64BitRange) {
  EXPECT_EQ(framing::parseInteger("-9223372036854775808"), std::numeric_limits<long long>::min());
  EXPECT_EQ(framing::parseInteger("9223372036854775807"), std::numeric_limits<long long>::max());
  EXPECT_FALSE(framing::parseInteger("9223372036854775808"));
  EXPECT_FALSE(framing::parseInteger("-"));
}

}  // namespace
}  // namespace zarnel
