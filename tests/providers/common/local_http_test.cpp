#include "providers/common/local_http.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/loopback_listener.hpp"

namespace orvo::providers {
namespace {

// Accepts one connection, reads the request (head and declared body), then
// sends `answer` in the given pieces and either closes or waits for the
// client to hang up, so that a client that reads until the close would
// run into its time limit.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> pieces, bool close_after) {
    auto [listener, port] = test_support::listen_on_loopback();
    EXPECT_TRUE(listener);
    listener_ = std::move(listener);
    port_ = port;
    thread_ = std::thread([this, pieces = std::move(pieces), close_after] {
      platform::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      char buffer[4096];
      while (true) {
        const auto head_end = request_.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto length_at = request_.find("Content-Length: ");
          const auto declared = std::stoul(request_.substr(length_at + 16));
          if (request_.size() >= head_end + 4 + declared) break;
        }
        const auto got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request_.append(buffer, static_cast<std::size_t>(got));
      }
      for (const auto& piece : pieces) {
        ::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (close_after) return;
      while (::recv(client.get(), buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~ScriptedServer() { thread_.join(); }

  std::uint16_t port() const { return port_; }
  // Valid once the client's call has returned.
  const std::string& request() const { return request_; }

 private:
  platform::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

std::string outcome_of(const Result<json::Value>& result) {
  if (!result) return "error: " + result.error().message();
  return json::to_string(*result);
}

Result<json::Value> get(std::uint16_t port, std::string_view authorization = {}) {
  return send_local_http_request(LocalHttpRequest{.port = port,
                                                  .method = "GET",
                                                  .path = "/x",
                                                  .body = nullptr,
                                                  .time_limit = std::chrono::seconds(2),
                                                  .authorization = authorization});
}

TEST(LocalHttp, AnswersGiveTheValueOrTheExactError) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool close_after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"length 0, complete at the head", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false, "null"},
      {"204 without length", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, "null"},
      {"length, split across writes",
       {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 11\r\n\r\n{\"a\":", "[1,2]}"},
       false,
       "{\"a\":[1,2]}"},
      {"no length: read to the close", {"HTTP/1.1 200 OK\r\n\r\n", "[true", "]"}, true, "[true]"},
      {"chunked stops at the zero chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "3\r\n{\"a\r\n", "1a;name=value\r\n\":\"abcdefghijklmnopqrstu\"}\r\n",
        "0\r\n"},
       false,
       "{\"a\":\"abcdefghijklmnopqrstu\"}"},
      {"chunk sizes in either case",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n[1,2,3,4,5\r\na\r\n,6,7,8,9,0\r\n1\r\n]\r\n0\r\n\r\n"},
       false,
       "[1,2,3,4,5,6,7,8,9,0]"},
      {"gzip, chunked: read fully, kept raw",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
       false,
       "error: OpenCode returned invalid JSON for GET /x"},
      {"length with a space before the colon is no length",
       {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\n{}"},
       true,
       "{}"},
      {"404 keeps its body", {"HTTP/1.1 404 Not Found\r\nContent-Length: 17\r\n\r\n{\"error\":\"gone\"}\n"}, false,
       "error: OpenCode session request failed with HTTP 404: {\"error\":\"gone\"}\n"},
      {"401 chunked and empty",
       {"HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
       false,
       "error: OpenCode session request failed with HTTP 401: "},
      {"CR LF body is null", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n\r\n"}, false, "null"},
      {"closed before the blank line", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"}, true,
       "error: OpenCode returned an invalid HTTP response"},
      {"no status", {"HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, false, "error: OpenCode returned an invalid HTTP status"},
      {"bad length", {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n"}, false,
       "error: OpenCode returned an invalid HTTP content length"},
      {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}, false,
       "error: OpenCode returned an invalid HTTP chunk size"},
      {"chunk data without CR LF", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}xx"}, false,
       "error: OpenCode returned an invalid chunked response"},
      {"closed inside a size line", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1"}, true,
       "error: OpenCode returned an invalid chunked response"},
      {"closed inside chunk data", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}"}, true,
       "error: OpenCode returned a truncated HTTP chunk"},
      {"not JSON", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, false,
       "error: OpenCode returned invalid JSON for GET /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.pieces, c.close_after);
    const auto result = get(server.port());
    EXPECT_EQ(outcome_of(result), c.expected);
  }
}

TEST(LocalHttp, WritesTheHeadByteForByte) {
  const auto body = json::parse(R"({"agent":"build"})");
  ASSERT_TRUE(body);
  struct Case {
    const char* name;
    std::string authorization;
    const json::Value* body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no password, no body", "", nullptr,
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"password and body", basic_authorization("opencode", "s3cret"), &*body,
       "GET /x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nAuthorization: Basic b3BlbmNvZGU6czNjcmV0\r\n"
       "Accept: application/json\r\nContent-Type: application/json\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
       "{\"agent\":\"build\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
    ASSERT_TRUE(send_local_http_request(LocalHttpRequest{.port = server.port(),
                                                         .method = "GET",
                                                         .path = "/x",
                                                         .body = c.body,
                                                         .time_limit = std::chrono::seconds(2),
                                                         .authorization = c.authorization}));
    auto expected = c.expected;
    expected.replace(expected.find("PORT"), 4, std::to_string(server.port()));
    EXPECT_EQ(server.request(), expected);
  }
}

TEST(LocalHttp, ConnectionAndTimeLimitFailures) {
  // A server that closes without a word; its port is free afterwards.
  std::uint16_t free_port;
  {
    ScriptedServer server({}, true);
    free_port = server.port();
    EXPECT_EQ(outcome_of(get(free_port)), "error: OpenCode returned an invalid HTTP response");
  }
  const auto refused = get(free_port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not connect to OpenCode on local port " + std::to_string(free_port));
  EXPECT_EQ(refused.error().chain().size(), 2u);

  // A server that sends half a head and then nothing: the read time limit.
  ScriptedServer silent({"HTTP/1.1 200 OK\r\n"}, false);
  const auto stalled = send_local_http_request(LocalHttpRequest{
      .port = silent.port(), .method = "GET", .path = "/slow", .time_limit = std::chrono::milliseconds(200)});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "failed reading OpenCode response for GET /slow");
}

TEST(LocalHttp, CompletenessAndDecodingEdges) {
  // The zero chunk's line completes the answer before its final CR LF.
  EXPECT_EQ(local_http_response_complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"), true);
  EXPECT_EQ(local_http_response_complete("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0"), false);
  EXPECT_EQ(local_http_response_complete("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nab"), false);
  EXPECT_EQ(local_http_response_complete("HTTP/1.1 304 Not Modified\r\n\r\n"), true);
  EXPECT_EQ(local_http_response_complete("HTTP/1.1 200 OK\r\n\r\n{}"), false);
  // A body longer than its length is kept whole.
  EXPECT_EQ(parse_local_http_response("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n[1]"), "[1]");
  // Chunk sizes accept a "+" and ignore blanks around them.
  EXPECT_EQ(parse_local_http_response("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n +2 \r\nok\r\n0\r\n"), "ok");
  // A head that is not UTF-8 fails with the decoding error.
  EXPECT_FALSE(local_http_response_complete("HTTP/1.1 200 \xff\r\n\r\n"));
}

TEST(LocalHttp, HeaderLookup) {
  const std::string head = "HTTP/1.1 200 OK\r\nX-A:  one \r\nx-a: two\r\nbroken line\r\nContent-Length : 5\r\n";
  EXPECT_EQ(find_http_header_value(head, "x-a"), "one");
  EXPECT_EQ(find_http_header_value(head, "content-length"), std::nullopt);
  EXPECT_EQ(find_http_header_value("X-A: status line\r\n", "x-a"), std::nullopt);
}

TEST(LocalHttp, PathSegmentEncoding) {
  EXPECT_EQ(percent_encode_path_segment("ses 1/\xc3\xbc"), "ses%201%2F%C3%BC");
  EXPECT_EQ(percent_encode_path_segment("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode_path_segment(".."), "..");
  EXPECT_EQ(percent_encode_path_segment("a%b?c#"), "a%25b%3Fc%23");
}

}  // namespace
}  // namespace orvo::providers
