/*
 * Checks the path of one request through curl: headers become a quoted configuration on standard
 * input, and curl's output is split into a status and a body. The parser and the quoting are
 * tested on plain strings first. The fetch tests then run a scripted curl whose log records the
 * arguments and input of each run, and the last group runs the system's curl against a local
 * server that echoes the headers it received. Error texts are compared exactly or by prefix, and
 * secrets must not show up in them or in the arguments.
 */
#include "usage/curl.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "platform/group_guardian.hpp"
#include "platform/process.hpp"
#include "tests/usage/fake_curl.hpp"

namespace orvo::usage {
namespace {

using test::FakeCurlHome;

// Joins every layer of the error, so a search for a secret covers the causes as well as the top
// message.
std::string chain_text(const Error& error) {
  std::string text;
  for (const auto& layer : error.chain()) text += layer + "\n";
  return text;
}

TEST(CurlOutput, StatusAndBodyFromTheFirstHeaderBlock) {
  struct Case {
    std::string_view output;
    std::optional<CurlResponse> want;  // nothing: "curl returned no HTTP status line"
  };
  // The status is the second blank-separated field of the first line. One leading plus sign is
  // accepted, and the value must fit 16 bits: 65535 passes, 65536 does not. The first empty line
  // ends the headers, with CRLF or LF endings, and later empty lines belong to the body. Output
  // that stops before an empty line gives an empty body, not an error.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nA: b\r\n\r\n{\"e\":1}", CurlResponse{404, "{\"e\":1}"}},
      {"HTTP/2 200\r\nA: b\r\n\r\n", CurlResponse{200, ""}},
      {"HTTP/2 200\r\nA: b\r\n", CurlResponse{200, ""}},
      {"HTTP/2 200\nA: b\n\nlf body", CurlResponse{200, "lf body"}},
      {"HTTP/2 200\r\n\r\nbody\r\n\r\nmore", CurlResponse{200, "body\r\n\r\nmore"}},
      // A proxy's block first: its status, and the server's block is the body.
      {"HTTP/1.1 200 Connection established\r\n\r\nHTTP/2 401\r\n\r\nx",
       CurlResponse{200, "HTTP/2 401\r\n\r\nx"}},
      {"HTTP/1.1 +201 Created\r\n\r\n", CurlResponse{201, ""}},
      {"  HTTP/1.1 \t 65535\r\n\r\n", CurlResponse{65535, ""}},
      {"HTTP/2 200", CurlResponse{200, ""}},
      {"HTTP/2 2\xff\r\n\r\n", std::nullopt},
      {"", std::nullopt},
      {"HTTP/2\r\n\r\n", std::nullopt},
      {"HTTP/2 65536\r\n\r\n", std::nullopt},
      {"HTTP/2 -1\r\n\r\n", std::nullopt},
      {"HTTP/2 ++1\r\n\r\n", std::nullopt},
      {"HTTP/2 20x\r\n\r\n", std::nullopt},
      {"\r\nHTTP/2 200\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_curl_output(c.output);
    if (c.want) {
      ASSERT_TRUE(got) << c.output << ": " << got.error().diagnostic();
      EXPECT_EQ(*got, *c.want) << c.output;
    } else {
      ASSERT_FALSE(got) << c.output;
      EXPECT_EQ(got.error().message(), "curl returned no HTTP status line");
    }
  }
}

TEST(CurlOutput, InvalidUtf8InTheBodyIsReplaced) {
  // The literal is split because b is a hexadecimal digit: written together, \xffb would be read
  // as one escape.
  auto got = read_curl_output("HTTP/2 200\r\n\r\na\xff" "b");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "a\uFFFDb");
}

TEST(CurlConfig, OneQuotedLinePerHeader) {
  const std::vector<std::string> plain = {"Accept: application/json", "User-Agent: orvo"};
  EXPECT_EQ(curl_config(plain), "header = \"Accept: application/json\"\nheader = \"User-Agent: orvo\"\n");
  // Both the quote and the backslash get a backslash in front; otherwise the quote would end the
  // value early and the backslash would swallow the character after it.
  const std::vector<std::string> quoted = {R"(Authorization: Bearer a"b\c)"};
  EXPECT_EQ(curl_config(quoted), "header = \"Authorization: Bearer a\\\"b\\\\c\"\n");
  EXPECT_EQ(curl_config({}), "");
}

TEST(FetchWithCurl, ArgumentsAndConfigurationAsCurlGetsThem) {
  FakeCurlHome fake;
  fake.answer_http(200, "{}");
  const std::vector<std::string> headers = {"Authorization: Bearer tok\"en\\x", "Accept: application/json"};
  auto response = fetch_with_curl("https://example.invalid/path", headers, test::fake_curl_program());
  ASSERT_TRUE(response) << response.error().diagnostic();
  EXPECT_EQ(*response, (CurlResponse{200, "{}"}));
  const auto runs = fake.runs();
  ASSERT_EQ(runs.size(), 1u);
  // curl honours -q only as its first argument, where it turns off the default configuration file.
  // "-D -" puts the response headers on standard output ahead of the body, which is what
  // read_curl_output splits. "-K -" takes the headers from standard input, which keeps the token
  // out of the process list.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"-q", "-sS", "--max-time", "15", "-D", "-", "-K", "-",
                                                    "https://example.invalid/path"}));
  EXPECT_EQ(runs[0].stdin_text,
            "header = \"Authorization: Bearer tok\\\"en\\\\x\"\nheader = \"Accept: application/json\"\n");
  // Undoing the quoting must give back the input, so the escaping loses nothing.
  EXPECT_EQ(test::config_headers(runs[0].stdin_text), headers);
}

TEST(FetchWithCurl, NoHeadersStillSendsTheRequest) {
  FakeCurlHome fake;
  fake.answer_http(204, "");
  auto response = fetch_with_curl("https://example.invalid/", {}, test::fake_curl_program());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 204);
  ASSERT_EQ(fake.runs().size(), 1u);
  // With no headers the configuration is empty, but curl is still started with it.
  EXPECT_EQ(fake.runs()[0].stdin_text, "");
}

TEST(FetchWithCurl, AControlCharacterInAHeaderStartsNoCurl) {
  FakeCurlHome fake;
  fake.answer_http(200, "{}");
  // The NUL needs an explicit length, since a view built from the bare literal would stop at once
  // and be empty. A tab is refused like the line breaks.
  const std::string_view bad_characters[] = {"\n", "\r", std::string_view("\0", 1), "\x7f", "\t"};
  for (std::string_view bad : bad_characters) {
    const std::vector<std::string> headers = {"Accept: application/json",
                                              "Authorization: Bearer secret" + std::string(bad) + "tail"};
    auto response = fetch_with_curl("https://example.invalid/", headers, test::fake_curl_program());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Failed to pass the configuration to curl");
    // The second layer names the header at fault, so the problem can be found without printing its
    // value.
    EXPECT_EQ(response.error().chain().size(), 2u);
    EXPECT_NE(response.error().chain()[1].find("Authorization"), std::string::npos);
    EXPECT_EQ(chain_text(response.error()).find("secret"), std::string::npos);
  }
  EXPECT_TRUE(fake.runs().empty());
}

TEST(FetchWithCurl, AFailedRunGivesTheLastLineOfStandardError) {
  FakeCurlHome fake;
  // One trailing line break is removed before the last line is taken, and blanks around that line
  // are trimmed. In "text\n\n" the last line is therefore empty, which counts as unknown instead
  // of falling back to "text".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "curl failed: unknown error"},
      {"curl: (6) Could not resolve host: x\n", "curl failed: curl: (6) Could not resolve host: x"},
      {"first\nsecond\n", "curl failed: second"},
      {"first\r\n  second  \r\n", "curl failed: second"},
      {"first\nsecond", "curl failed: second"},
      {"text\n\n", "curl failed: unknown error"},
  };
  for (const auto& [err, want] : cases) {
    // Standard output holds a complete 200 answer, yet exit code 7 makes the run a failure: the
    // exit code outranks what was printed.
    fake.answer({{"HTTP/2 200\r\n\r\n", std::string(err), 7}});
    const std::vector<std::string> headers = {"Authorization: Bearer secret-token"};
    auto response = fetch_with_curl("https://example.invalid/", headers, test::fake_curl_program());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), want);
    EXPECT_EQ(chain_text(response.error()).find("secret-token"), std::string::npos);
  }
  for (const auto& run : fake.runs()) {
    for (const auto& arg : run.argv) EXPECT_EQ(arg.find("secret-token"), std::string::npos) << arg;
  }
}

TEST(FetchWithCurl, AMissingProgramIsTheStartFailure) {
  auto response = fetch_with_curl("https://example.invalid/", {}, "/nonexistent/curl");
  ASSERT_FALSE(response);
  // The message names the usual path even though another program was passed in. The cause beneath
  // it carries error 2, which is ENOENT on Linux.
  EXPECT_EQ(response.error().message(), "Failed to run /usr/bin/curl");
  ASSERT_EQ(response.error().chain().size(), 2u);
  EXPECT_NE(response.error().chain()[1].find("os error 2"), std::string::npos);
}

// This process's children, running or not yet reaped, less the guardian
// that the first spawn started.
std::string children_besides_the_guardian() {
  // Names of numeric /proc entries are process ids. A child that has ended stays listed until it
  // is waited for, which is how a missed reap shows up here. An empty result means no such child.
  std::string found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: it is then no child of ours.
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) continue;
    const std::string stat(buffer, static_cast<std::size_t>(got));
    // The parent follows the state, after the name's closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // The name may itself contain blanks or parentheses, so parsing starts after the last one. For
    // "30 (a) b) Z 12" the rest is " Z 12", giving state Z and parent 12.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    const pid_t pid = std::stoi(name);
    if (parent == ::getpid() && pid != platform::group_guardian_pid()) found += name + " ";
  }
  return found;
}

TEST(FetchWithCurl, ACurlThatEndsWithoutReadingItsInputIsReaped) {
  test_support::TempDir dir;
  const auto program = dir.path() / "curl";
  // The script closes its standard input before printing, so the write of the configuration may
  // meet a pipe without a reader.
  test_support::write_text(program, "#!/bin/sh\nexec 0<&-\nprintf 'HTTP/2 200\\r\\n\\r\\nok'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // By default a write to such a pipe would kill the test binary; ignored, it fails with EPIPE and
  // can be reported. No FakeCurlHome is built here to do this.
  std::signal(SIGPIPE, SIG_IGN);
  // Whether the write beats curl's closing of its input is up to the scheduler:
  // either curl's own answer counts or the write failure is reported, and in
  // both cases no child is left behind.
  const std::vector<std::string> headers = {"Accept: application/json"};
  for (int run = 0; run < 20; ++run) {
    auto response = fetch_with_curl("https://example.invalid/", headers, program);
    if (response) {
      EXPECT_EQ(response->body, "ok");
    } else {
      EXPECT_EQ(response.error().message(), "Failed to pass the configuration to curl");
    }
    // Checked after each run, so a leftover child is tied to the run that left it.
    EXPECT_EQ(children_besides_the_guardian(), "");
  }
}

// The real curl against a plain HTTP server on the loopback interface.
class RealCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion returns from here at once, but TearDown still runs, so it must
    // cope with members that were not filled in.
    if (!std::filesystem::exists(kSystemCurl)) GTEST_SKIP() << "no /usr/bin/curl on this machine";
    std::signal(SIGPIPE, SIG_IGN);
    // Debian's interpreter, as the fakes' own first lines name it: an
    // interpreter manager's shim on PATH costs more than the server's start.
    platform::ProcessCommand command("/usr/bin/python3");
    command.args = {(std::filesystem::path(ORVO_FAKES_DIR) / "header_echo_server.py").string()};
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    auto spawned = platform::spawn(command);
    ASSERT_TRUE(spawned);
    server_.emplace(std::move(*spawned));
    // Kept in the fixture so that the pipe stays open for the whole test.
    input_ = server_->take_stdin();
    platform::UniqueFd output = server_->take_stdout();
    // The server's first line is its port. Reading it blocks until the server has printed it, and
    // an empty line means that it ended without giving one.
    std::string line;
    char c = 0;
    while (::read(output.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_FALSE(line.empty());
    url_ = "http://127.0.0.1:" + line + "/api/oauth/usage";
    // curl reads ~/.curlrc of this HOME unless told not to.
    if (const char* old = ::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The pipe is closed before the wait: a server that runs until its input ends would otherwise
    // use up the ten seconds.
    input_.reset();
    if (server_) (void)server_->wait_for(std::chrono::seconds(10));
  }

  // Expects a body whose "headers" member is a list of [name, value] pairs. A list keeps order and
  // repeated names. If the body is not JSON, the test is marked failed and gets an empty list.
  std::vector<std::pair<std::string, std::string>> received_headers(const CurlResponse& response) {
    std::vector<std::pair<std::string, std::string>> out;
    auto body = json::parse(response.body);
    EXPECT_TRUE(body);
    if (!body) return out;
    for (const auto& pair : body->find("headers")->as_array())
      out.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
    return out;
  }

  test_support::TempDir home_{"orvo-usage-home"};
  // Empty when HOME was not set or SetUp returned early.
  std::optional<std::string> old_home_;
  std::optional<platform::Process> server_;
  platform::UniqueFd input_;
  std::string url_;
};

TEST_F(RealCurl, ATokenWithQuotesBackslashesAndBlanksArrivesExactly) {
  // Here curl itself undoes the quoting, not the test helper, so this proves that both sides agree
  // on the escapes, including the doubled backslash and the blank followed by #.
  const std::string token = R"(a"b\c #d e\\"f)";
  const std::vector<std::string> headers = {"Authorization: Bearer " + token, "User-Agent: orvo"};
  auto response = fetch_with_curl(url_, headers);
  ASSERT_TRUE(response) << response.error().diagnostic();
  EXPECT_EQ(response->status, 200);
  const auto got = received_headers(*response);
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>("Authorization", "Bearer " + token)),
            got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), std::pair<std::string, std::string>("User-Agent", "orvo")), got.end());
}

TEST_F(RealCurl, TheUsersCurlrcChangesNothing) {
  // SetUp made this directory HOME, so a curl started without -q would read the file and send the
  // extra header.
  test_support::write_text(home_.path() / ".curlrc", "header = \"X-From-Curlrc: yes\"\n");
  auto response = fetch_with_curl(url_, {});
  ASSERT_TRUE(response) << response.error().diagnostic();
  for (const auto& [name, value] : received_headers(*response)) EXPECT_NE(name, "X-From-Curlrc");
}

TEST_F(RealCurl, ARefusedConnectionGivesCurlsOwnLine) {
  // Nothing listens on port 1 of the loopback interface.
  auto response = fetch_with_curl("http://127.0.0.1:1/", {});
  ASSERT_FALSE(response);
  // 7 is curl's code for a failed connection. The prefix is enough, as the wording after it
  // differs between curl releases.
  EXPECT_TRUE(response.error().message().starts_with("curl failed: curl: (7) ")) << response.error().message();
  EXPECT_EQ(response.error().message().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvo::usage
