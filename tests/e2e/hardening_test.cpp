// Attacks a hostile local program or a hostile environment can make on the
// real daemon process, one row each. After every attack the daemon must
// still serve a new client, and what it keeps on disk must be as it should.

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "json/json.hpp"
#include "tests/e2e/support/core_client.hpp"
#include "tests/e2e/support/daemon_process.hpp"
#include "tests/e2e/support/ws_client.hpp"
#include "tests/support/file_age.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/git_repo.hpp"
#include "tests/support/sanitizers.hpp"

namespace orvo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// The sanitizers slow the daemon several times over; the bounds below are
// the plain build's.
constexpr int kSlowdown = test_support::kUnderAddressSanitizer || test_support::kUnderThreadSanitizer ? 5 : 1;
constexpr std::size_t kMessageLimit = 50'331'648;

std::string json_text(std::string_view text) { return json::to_string(json::Value(std::string(text))); }

std::string start_command() {
  return R"({"type":"start","options":{"provider":"claude","binary":"/usr/bin/agent","cwd":"/w","mode":"auto",)"
         R"("interactionMode":"build","computerUseEnabled":false}})";
}

std::string workspace(std::string_view operation) {
  return R"({"type":"workspace","operation":)" + std::string(operation) + "}";
}

std::string read_text_file(const fs::path& root, std::string_view relative) {
  return workspace(R"({"type":"readTextFile","root":)" + json_text(root.string()) + R"(,"relative_path":)" +
                   json_text(relative) + "}");
}

// Imports an upload (its JSON) and returns the answer's attachment record.
json::Value import_attachment(Client& client, std::string_view upload) {
  auto imported = client.request(new_uuid(), new_uuid(),
                                 R"({"type":"importAttachment","name":"notes","upload":)" + std::string(upload) + "}");
  EXPECT_EQ(error(imported), "") << imported.text;
  const auto* attachment = error(imported).empty() ? payload(imported).find("attachment") : nullptr;
  return attachment != nullptr ? *attachment : json::Value();
}

// A folder outside the daemon's data, with one file.
fs::path outside_folder(const TempHome& home, std::string_view file, std::string_view text) {
  const fs::path outside = home.root() / "outside";
  write_text(outside / std::string(file), text);
  return outside;
}

bool set_descriptor_limit(pid_t pid, rlim_t limit) {
  rlimit wanted{.rlim_cur = limit, .rlim_max = RLIM_INFINITY};
  rlimit old{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
  wanted.rlim_max = old.rlim_max;
  return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

// A client past its hello, or nothing when the daemon did not answer in
// time.
std::unique_ptr<WsClient> try_client(const ReadyLine& ready) {
  auto ws = WsClient::connect(ready);
  if (!ws || !ws->hello().is_text(kDaemonHello)) return nullptr;
  return ws;
}

class HardeningEndToEnd;

// One attack and what must hold after it.
struct Row {
  const char* name;
  void (*run)(HardeningEndToEnd&);
};

class HardeningEndToEnd : public ::testing::TestWithParam<Row> {
 public:
  void launch(std::vector<std::string> env = {}) {
    env.push_back("ORVO_SCRIPTED_AGENT_LOG=" + (home_.root() / "agent.log").string());
    env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    daemon_ = std::make_unique<DaemonProcess>(home_, DaemonOptions{.binary = ORVO_SCRIPTED_DAEMON, .env = env});
    auto ready = daemon_->wait_ready();
    ASSERT_TRUE(ready) << daemon_->err().text();
    ready_ = *ready;
  }

  fs::path data() const { return home_.data() / "Tindlewharf"; }

  // Sets the daemon's soft descriptor limit. The daemon raises its own
  // limit after its ready line but before it serves, so a client served
  // first keeps that raise from undoing this one.
  void limit_descriptors(rlim_t limit) {
    ASSERT_TRUE(try_client(ready_)) << daemon_->err().text();
    ASSERT_TRUE(set_descriptor_limit(daemon_->pid(), limit));
  }

  // A new client is served: its hello answered and a request answered ok.
  void expect_serves_a_new_client() {
    ASSERT_FALSE(daemon_->wait_exit(Clock::now() + 10ms)) << daemon_->err().text();
    auto ws = WsClient::connect(ready_);
    ASSERT_TRUE(ws && ws->hello().is_text(kDaemonHello)) << daemon_->threads() << daemon_->err().text();
    ws.reset();
    Client client(ready_);
    auto loaded = client.request(new_uuid(), new_uuid(), R"({"type":"loadTaskState"})");
    EXPECT_EQ(error(loaded), "") << loaded.text;
  }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
  ReadyLine ready_;
};

// Idle clients use up a descriptor limit of 64; the daemon goes on, and
// serves once some of them leave.
void descriptors_with_idle_clients(HardeningEndToEnd& t) {
  std::vector<std::string> env;
  if (test_support::kUnderAddressSanitizer) {
    // UBSan checks the type of an object behind a virtual call by reading
    // it through a pipe. With no descriptor left it gets no pipe and takes
    // every type it has not met before for a wrong one. That one check is
    // off in this daemon; ASan's and UBSan's other checks stay.
    const fs::path suppressions = t.home_.root() / "ubsan-suppressions.txt";
    write_text(suppressions, "vptr:*\n");
    const char* options = std::getenv("UBSAN_OPTIONS");
    env.push_back("UBSAN_OPTIONS=" + (options && *options ? std::string(options) + ":" : std::string()) +
                  "suppressions=" + suppressions.string());
  }
  t.launch(std::move(env));
  t.limit_descriptors(64);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < 20; ++i) {
    auto ws = try_client(t.ready_);
    if (!ws) break;
    idle.push_back(std::move(ws));
  }
  ASSERT_LT(idle.size(), 20u) << "the limit was never reached";
  ASSERT_FALSE(t.daemon_->wait_exit(Clock::now() + 200ms)) << t.daemon_->err().text();
  idle.resize(idle.size() / 2);
  t.expect_serves_a_new_client();
  // One line for the whole run of failed accepts, however many tries it took.
  const std::string err = t.daemon_->err().text();
  const std::string line = "orvo-daemon paused accepting connections: Too many open files";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

// Agent sessions use up the common limit of 1,024 descriptors: the start
// that finds none left is answered with its error, the others go on.
void descriptors_with_agent_sessions(HardeningEndToEnd& t) {
  t.launch();
  // The soft limit most programs are given; the daemon raises its own to
  // the hard one as it starts.
  t.limit_descriptors(1024);
  if (::testing::Test::HasFatalFailure()) return;
  Client client(t.ready_);
  std::vector<std::pair<std::string, std::string>> sessions;
  std::optional<Message> refused;
  // Each session holds at least one descriptor: 1,024 starts must run out.
  while (!refused && sessions.size() < 1024) {
    sessions.emplace_back(new_uuid(), new_uuid());
    auto reply = client.request(sessions.back().first, sessions.back().second, start_command());
    if (!error(reply).empty()) refused = std::move(reply);
  }
  ASSERT_TRUE(refused) << "no start ran out of descriptors";
  // Not a start that timed out on a busy machine.
  EXPECT_NE(refused->text.find("Too many open files"), std::string::npos) << refused->text;
  sessions.pop_back();
  ASSERT_GE(sessions.size(), 4u) << refused->text;

  // The first session still answers its agent.
  auto prompted = client.request(sessions[0].first, sessions[0].second, R"({"type":"prompt","prompt":"still here"})");
  EXPECT_EQ(error(prompted), "") << prompted.text;
  EXPECT_EQ(client.events_of(sessions[0].first, 3).size(), 3u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto closed = client.request(sessions[i].first, sessions[i].second, R"({"type":"closeSession"})");
    EXPECT_EQ(error(closed), "") << closed.text;
  }
  t.expect_serves_a_new_client();
}

// A client that stops reading while its answers pile up is dropped as soon
// as they pass the outbound bound, not when it reads again.
void stalled_client(HardeningEndToEnd& t) {
  t.launch();
  write_text(t.home_.root() / "big.txt", std::string(4 << 20, 'x'));
  // A reading client has the answer made once. The daemon keeps it under
  // its request id and answers each repeat from there, so the stalled
  // client's answers pass the bound as soon as it has asked, in any build:
  // the time below is the drop's alone.
  Client reader(t.ready_);
  const std::string id = reader.send(new_uuid(), new_uuid(), read_text_file(t.home_.root(), "big.txt"));
  auto answered = reader.response(id);
  ASSERT_TRUE(answered);
  ASSERT_EQ(error(*answered), "");
  const std::string repeat = R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + new_uuid() +
                             R"(","runtimeId":")" + new_uuid() + R"(","command":)" +
                             read_text_file(t.home_.root(), "big.txt") + "}";

  RawWsClient stalled(t.ready_.host, t.ready_.port);
  ASSERT_TRUE(stalled.upgraded());
  ASSERT_TRUE(stalled.send_text(hello_json()));
  Clock::time_point last_sent;
  for (int i = 0; i < 24; ++i) {
    if (!stalled.send_text(repeat)) break;  // dropped already
    last_sent = Clock::now();
  }
  EXPECT_TRUE(t.daemon_->wait_stderr_contains("client is too slow", last_sent + kSlowdown * 4s))
      << t.daemon_->err().text();
  t.expect_serves_a_new_client();
}

struct TooLarge {
  const char* name;
  // Writes the file below `files` or into the repository `repo`, and
  // returns its request.
  std::function<std::string(const fs::path& files, const fs::path& repo)> prepare;
  std::string expected_prefix;
};

// Answers that would not fit a message fail with their size, and the read
// never holds much more than a message.
void answers_too_large(HardeningEndToEnd& t) {
  t.launch();
  test_support::GitRepo repo;
  const std::vector<TooLarge> rows = {
      {"100 MB text file",
       [](const fs::path& root, const fs::path&) {
         write_text(root / "big.txt", std::string(100'000'000, 'a'));
         return read_text_file(root, "big.txt");
       },
       "text file is too large to send (100000000 bytes)"},
      {"1 GiB sparse file",
       [](const fs::path& root, const fs::path&) {
         fs::resize_file((std::ofstream(root / "sparse.bin"), root / "sparse.bin"), std::uintmax_t(1) << 30);
         return read_text_file(root, "sparse.bin");
       },
       "text file is too large to send (1073741824 bytes)"},
      {"12 MB of control characters",
       [](const fs::path& root, const fs::path&) {
         write_text(root / "controls.txt", std::string(12'000'000, '\x01'));
         return read_text_file(root, "controls.txt");
       },
       // Each byte is written as \u0001, within quotation marks.
       "text file is too large to send (72000002 bytes)"},
      {"review diff over 12 MB of control characters",
       [](const fs::path&, const fs::path& root) {
         std::string line(999, '\x01');
         line += '\n';
         std::string text;
         while (text.size() < 12'000'000) text += line;
         write_text(root / "controls.txt", text);
         return workspace(R"({"type":"collectReviewDiff","cwd":)" + json_text(root.string()) +
                          R"(,"source":"uncommitted"})");
       },
       "review diff is too large to send ("},
  };
  Client client(t.ready_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = client.send(new_uuid(), new_uuid(), row.prepare(t.home_.root(), repo.root()));
    auto got = client.response(id);
    ASSERT_TRUE(got) << t.daemon_->threads() << t.daemon_->err().text();
    auto& answer = *got;
    EXPECT_TRUE(error(answer).starts_with(row.expected_prefix)) << answer.text.substr(0, 300);
  }
  if (test_support::kMemoryBoundsHold) {
    EXPECT_LT(peak_resident_bytes(t.daemon_->pid()), 3 * kMessageLimit);
  }
  t.expect_serves_a_new_client();
}

// Links, a FIFO and a device planted in the data folders are refused at
// once, never read.
void planted_entries(HardeningEndToEnd& t) {
  t.launch();
  Client client(t.ready_);
  const fs::path outside = outside_folder(t.home_, "secret.txt", "outside bytes");

  // Where the stores keep their files.
  auto stored = client.request(new_uuid(), new_uuid(), R"({"type":"storeBlob","mimeType":"image/png","bytes":")" +
                                                          base64_encode(std::string_view("png")) + R"("})");
  ASSERT_EQ(error(stored), "") << stored.text;
  const fs::path blob_dir = fs::path(payload(stored).find("path")->as_string()).parent_path();
  const auto attachment =
      import_attachment(client, R"({"kind":"directory","entries":[{"relativePath":"a.txt","dataBase64":"YQ=="}]})");
  ASSERT_TRUE(attachment.is_object());
  const std::string reference = attachment.find("reference")->as_string();
  const fs::path attachment_dir = fs::path(attachment.find("path")->as_string());

  struct Plant {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Plant> plants = {
      {"link outside", [&](const fs::path& at) { fs::create_symlink(outside / "secret.txt", at); }},
      {"FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }},
  };
  int n = 0;
  for (const auto& plant : plants) {
    SCOPED_TRACE(plant.name);
    const std::string blob_name = blob_dir.filename().string() + "00000000000000" + std::to_string(n++) + ".png";
    plant.make(blob_dir / blob_name);
    const std::string entry = "planted" + std::to_string(n);
    plant.make(attachment_dir / entry);
    const auto started = Clock::now();
    auto blob = client.request(new_uuid(), new_uuid(),
                               R"({"type":"readBlob","reference":"orvo-blob:)" + blob_name + R"("})");
    EXPECT_NE(error(blob), "") << blob.text.substr(0, 200);
    auto read = client.request(new_uuid(), new_uuid(),
                               R"({"type":"readAttachment","reference":")" + reference + R"(","path":)" +
                                   json_text((attachment_dir / entry).string()) + "}");
    EXPECT_NE(error(read), "") << read.text.substr(0, 200);
    EXPECT_LT(Clock::now() - started, kSlowdown * 1s);
  }
  // A folder of the attachment swapped for a link to another folder.
  fs::create_directories(attachment_dir / "sub");
  fs::remove(attachment_dir / "sub");
  fs::create_symlink(outside, attachment_dir / "sub");
  auto through = client.request(new_uuid(), new_uuid(),
                                R"({"type":"readAttachment","reference":")" + reference + R"(","path":)" +
                                    json_text((attachment_dir / "sub" / "secret.txt").string()) + "}");
  EXPECT_NE(error(through), "") << through.text;
  EXPECT_EQ(read_text(outside / "secret.txt"), "outside bytes");
  t.expect_serves_a_new_client();
}

// The sweep passes a link with an attachment's name: it removes the link,
// not what it names, and goes on to the expired attachments after it.
void sweep_past_planted_link(HardeningEndToEnd& t) {
  t.launch();
  Client client(t.ready_);
  const fs::path outside = outside_folder(t.home_, "keep.txt", "keep");
  std::vector<fs::path> expired;
  for (int i = 0; i < 6; ++i) {
    const auto attachment = import_attachment(client, R"({"kind":"file","data_base64":"YQ=="})");
    ASSERT_TRUE(attachment.is_object());
    expired.push_back(fs::path(attachment.find("path")->as_string()).parent_path());
  }
  const fs::path attachments = expired[0].parent_path();
  const fs::path link = attachments / new_uuid();
  fs::create_symlink(outside, link);
  const fs::path plain_file = attachments / new_uuid();
  write_text(plain_file, "not a folder");
  for (const auto& path : expired) ASSERT_TRUE(test_support::set_mtime_ago(path, 2h));
  ASSERT_TRUE(test_support::set_mtime_ago(link, 2h));
  ASSERT_TRUE(test_support::set_mtime_ago(plain_file, 2h));

  auto swept = client.request(new_uuid(), new_uuid(), R"({"type":"sweepBlobs"})");
  EXPECT_EQ(error(swept), "") << swept.text;
  for (const auto& path : expired) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  EXPECT_EQ(read_text(plain_file), "not a folder");
  EXPECT_TRUE(t.daemon_->wait_stderr_contains("sweep could not finish")) << t.daemon_->err().text();
  t.expect_serves_a_new_client();
}

std::vector<fs::path> set_aside(const fs::path& folder, std::string_view name) {
  std::vector<fs::path> found;
  const std::regex pattern(std::string(name) + R"(\.corrupt-[0-9a-f]{32})");
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (std::regex_match(entry.path().filename().string(), pattern)) found.push_back(entry.path());
  }
  return found;
}

// Damaged state files keep their bytes beside a fresh file, with a warning.
void damaged_state_files(HardeningEndToEnd& t) {
  const fs::path folder = t.data();
  write_text(folder / "state.json", "{\"app_state_version\": 1, damaged");
  write_text(folder / "composer-drafts.json", "{\"sessions\": [damaged");
  t.launch();
  // The ready line comes before the stored state is loaded: a first answer
  // shows that the load is over.
  Client client(t.ready_);
  auto loaded = client.request(new_uuid(), new_uuid(), R"({"type":"loadTaskState"})");
  EXPECT_EQ(error(loaded), "") << loaded.text;
  EXPECT_TRUE(t.daemon_->wait_stderr_contains("state.json.corrupt-")) << t.daemon_->err().text();
  auto state_copies = set_aside(folder, "state.json");
  ASSERT_EQ(state_copies.size(), 1u);
  EXPECT_EQ(read_text(state_copies[0]), "{\"app_state_version\": 1, damaged");
  EXPECT_TRUE(json::parse(read_text(folder / "state.json")));

  auto saved = client.request(new_uuid(), new_uuid(),
                              R"({"type":"saveComposerDrafts","drafts":{"new_sessions":{},"sessions":{}},"generation":1})");
  EXPECT_EQ(error(saved), "") << saved.text;
  EXPECT_TRUE(t.daemon_->wait_stderr_contains("composer-drafts.json.corrupt-")) << t.daemon_->err().text();
  auto draft_copies = set_aside(folder, "composer-drafts.json");
  ASSERT_EQ(draft_copies.size(), 1u);
  EXPECT_EQ(read_text(draft_copies[0]), "{\"sessions\": [damaged");
  EXPECT_EQ(read_text(folder / "composer-drafts.json"), "{}");
  t.expect_serves_a_new_client();
}

int connect_tcp(const ReadyLine& ready) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ready.port);
  ::inet_pton(AF_INET, ready.host.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A program keeps 64 connections open before their hello and reopens each
// as it closes; a client with the token still gets in at once.
void reopening_pre_hello_connections(HardeningEndToEnd& t) {
  t.launch();
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> reopened = 0;
  std::thread attacker([&] {
    std::vector<pollfd> fds;
    for (int i = 0; i < 64; ++i) fds.push_back({.fd = connect_tcp(t.ready_), .events = POLLIN, .revents = 0});
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (auto& entry : fds) {
        if (entry.revents == 0) continue;
        char byte;
        if (::recv(entry.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;
        ::close(entry.fd);
        entry.fd = connect_tcp(t.ready_);
        ++reopened;
      }
    }
    for (auto& entry : fds) ::close(entry.fd);
  });
  std::this_thread::sleep_for(200ms);
  int served = 0;
  std::string missed;
  for (int i = 0; i < 20; ++i) {
    const auto started = Clock::now();
    std::string why;
    auto ws = WsClient::connect(t.ready_, {}, &why);
    auto hello = ws ? ws->hello() : Received{};
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (hello.is_text(kDaemonHello) && took < kSlowdown * 1s) {
      ++served;
    } else {
      missed += "try " + std::to_string(i) + ": " + (ws ? describe(hello) : why) + " after " +
                std::to_string(took.count()) + " ms\n";
    }
  }
  stop = true;
  attacker.join();
  EXPECT_EQ(served, 20) << missed << "reopened " << reopened << " times";
  t.expect_serves_a_new_client();
}

// Every file and folder of an imported attachment reaches the disk before
// the rename that makes it visible, and the rename after it. The log comes
// from a library preloaded into the daemon that notes each fsync(2) and
// rename(2).
void attachment_import_syncs(HardeningEndToEnd& t) {
  const fs::path log = t.home_.root() / "sync.log";
  t.launch({"LD_PRELOAD=" + std::string(ORVO_SYNC_LOG_LIBRARY), "ORVO_SYNC_LOG=" + log.string()});
  Client client(t.ready_);
  const auto attachment = import_attachment(client, R"({"kind":"directory","entries":[)"
                                                    R"({"relativePath":"a.txt","dataBase64":"YQ=="},)"
                                                    R"({"relativePath":"sub/b.txt","dataBase64":"Yg=="}]})");
  ASSERT_TRUE(attachment.is_object());
  const fs::path folder = fs::path(attachment.find("path")->as_string()).parent_path();
  EXPECT_EQ(read_text(folder / "notes" / "sub" / "b.txt"), "b");

  std::vector<std::string> lines;
  std::istringstream text(read_text(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  if (std::ranges::none_of(lines, [](const std::string& l) { return l.starts_with("fsync "); })) {
    GTEST_SKIP() << "the sanitizer's own fsync comes before the preloaded one";
  }
  const std::string staging = (folder.parent_path() / ("." + folder.filename().string() + ".tmp")).string();
  auto at = [&](const std::string& wanted) {
    return std::ranges::find(lines, wanted) - lines.begin();
  };
  const auto renamed = at("rename " + staging + " " + folder.string());
  ASSERT_LT(renamed, static_cast<std::ptrdiff_t>(lines.size())) << read_text(log);
  for (const std::string& synced : {staging + "/notes/a.txt", staging + "/notes/sub/b.txt", staging + "/notes/sub",
                                    staging + "/notes", staging}) {
    EXPECT_LT(at("fsync " + synced), renamed) << synced << "\n" << read_text(log);
  }
  const auto parent = at("fsync " + folder.parent_path().string());
  EXPECT_GT(parent, renamed) << read_text(log);
  EXPECT_LT(parent, static_cast<std::ptrdiff_t>(lines.size())) << read_text(log);
  t.expect_serves_a_new_client();
}

const Row kRows[] = {
    {"DescriptorsWithIdleClients", descriptors_with_idle_clients},
    {"DescriptorsWithAgentSessions", descriptors_with_agent_sessions},
    {"StalledClient", stalled_client},
    {"AnswersTooLarge", answers_too_large},
    {"PlantedEntries", planted_entries},
    {"SweepPastPlantedLink", sweep_past_planted_link},
    {"DamagedStateFiles", damaged_state_files},
    {"ReopeningPreHelloConnections", reopening_pre_hello_connections},
    {"AttachmentImportSyncs", attachment_import_syncs},
};

TEST_P(HardeningEndToEnd, LeavesTheDaemonServing) { GetParam().run(*this); }

std::string row_name(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Attacks, HardeningEndToEnd, ::testing::ValuesIn(kRows), row_name);

}  // namespace
}  // namespace orvo::e2e
