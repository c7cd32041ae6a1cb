// Reading and writing a large task record (thousands of messages) and a
// stream of typical client messages, by our JSON module and by nlohmann::json
// in the same run. Each nlohmann case does the same work: text to the same
// records and back.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/define.hpp"
#include "protocol/client_message.hpp"

namespace bench {

using orvo::Uuid;

enum class Role { user, assistant, system };

struct Attachment {
  std::filesystem::path path;
  std::string mention;
  std::string name;
  bool is_dir = false;
  bool is_image = false;
  std::optional<std::string> blob_reference;
};

struct Message {
  Uuid id;
  std::optional<Uuid> turn_id;
  Role role = Role::user;
  std::string content;
  std::optional<std::string> display_content;
  std::vector<Attachment> attachments;
  std::uint64_t created_at = 0;
  bool streaming = false;
};

struct Turn {
  Uuid id;
  std::uint64_t turn_count = 0;
  std::string status;
  bool provider_turn_started = false;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> completed_at;
};

struct TaskRecord {
  Uuid id;
  std::string title;
  std::string provider;
  std::string model;
  double cost = 0;
  std::vector<Message> messages;
  std::vector<Turn> turns;
};

using namespace orvo::json;

constexpr auto json_enum(Of<Role>) {
  return enumeration("MessageRole", enum_value(Role::user, "user"), enum_value(Role::assistant, "assistant"),
                     enum_value(Role::system, "system"));
}
constexpr auto json_record(Of<Attachment>) {
  return record("MessageAttachment", field("path", &Attachment::path), field("mention", &Attachment::mention),
                field("name", &Attachment::name), field("is_dir", &Attachment::is_dir),
                field("is_image", &Attachment::is_image),
                field("blob_reference", &Attachment::blob_reference).omit_empty());
}
constexpr auto json_record(Of<Message>) {
  return record("Message",
                field("id", &Message::id),
                field("turn_id", &Message::turn_id),
                field("role", &Message::role),
                field("content", &Message::content),
                field("display_content", &Message::display_content).omit_empty(),
                field("attachments", &Message::attachments).defaulted().omit_empty(),
                field("created_at", &Message::created_at),
                field("streaming", &Message::streaming));
}
constexpr auto json_record(Of<Turn>) {
  return record("AgentTurn",
                field("id", &Turn::id),
                field("turn_count", &Turn::turn_count).with<Usize>(),
                field("status", &Turn::status),
                field("provider_turn_started", &Turn::provider_turn_started).defaulted(),
                field("started_at", &Turn::started_at),
                field("completed_at", &Turn::completed_at));
}
constexpr auto json_record(Of<TaskRecord>) {
  return record("AgentSession", field("id", &TaskRecord::id), field("title", &TaskRecord::title),
                field("provider", &TaskRecord::provider), field("model", &TaskRecord::model),
                field("cost", &TaskRecord::cost), field("messages", &TaskRecord::messages),
                field("turns", &TaskRecord::turns));
}

}  // namespace bench

// The same records through nlohmann::json.
namespace bench {

using nlohmann::json;

Uuid uuid_from(const json& j) { return Uuid::parse(j.get_ref<const std::string&>()).value(); }

void from_json(const json& j, Attachment& a) {
  a.path = j.at("path").get<std::string>();
  a.mention = j.at("mention").get<std::string>();
  a.name = j.at("name").get<std::string>();
  a.is_dir = j.at("is_dir").get<bool>();
  a.is_image = j.at("is_image").get<bool>();
  if (auto it = j.find("blob_reference"); it != j.end() && !it->is_null()) a.blob_reference = it->get<std::string>();
}
void to_json(json& j, const Attachment& a) {
  j = json{{"path", a.path.string()}, {"mention", a.mention}, {"name", a.name}, {"is_dir", a.is_dir},
           {"is_image", a.is_image}};
  if (a.blob_reference) j["blob_reference"] = *a.blob_reference;
}

Role role_from(const std::string& s) {
  if (s == "user") return Role::user;
  if (s == "assistant") return Role::assistant;
  if (s == "system") return Role::system;
  throw std::runtime_error("unknown role");
}
const char* role_name(Role r) { return r == Role::user ? "user" : r == Role::assistant ? "assistant" : "system"; }

void from_json(const json& j, Message& m) {
  m.id = uuid_from(j.at("id"));
  if (const auto& t = j.at("turn_id"); !t.is_null()) m.turn_id = uuid_from(t);
  m.role = role_from(j.at("role").get<std::string>());
  m.content = j.at("content").get<std::string>();
  if (auto it = j.find("display_content"); it != j.end() && !it->is_null()) m.display_content = it->get<std::string>();
  if (auto it = j.find("attachments"); it != j.end()) m.attachments = it->get<std::vector<Attachment>>();
  m.created_at = j.at("created_at").get<std::uint64_t>();
  m.streaming = j.at("streaming").get<bool>();
}
void to_json(json& j, const Message& m) {
  j = json::object();
  j["id"] = m.id.to_string();
  j["turn_id"] = m.turn_id ? json(m.turn_id->to_string()) : json(nullptr);
  j["role"] = role_name(m.role);
  j["content"] = m.content;
  if (m.display_content) j["display_content"] = *m.display_content;
  if (!m.attachments.empty()) j["attachments"] = m.attachments;
  j["created_at"] = m.created_at;
  j["streaming"] = m.streaming;
}

void from_json(const json& j, Turn& t) {
  t.id = uuid_from(j.at("id"));
  t.turn_count = j.at("turn_count").get<std::uint64_t>();
  t.status = j.at("status").get<std::string>();
  if (auto it = j.find("provider_turn_started"); it != j.end()) t.provider_turn_started = it->get<bool>();
  t.started_at = j.at("started_at").get<std::uint64_t>();
  if (const auto& c = j.at("completed_at"); !c.is_null()) t.completed_at = c.get<std::uint64_t>();
}
void to_json(json& j, const Turn& t) {
  j = json::object();
  j["id"] = t.id.to_string();
  j["turn_count"] = t.turn_count;
  j["status"] = t.status;
  j["provider_turn_started"] = t.provider_turn_started;
  j["started_at"] = t.started_at;
  j["completed_at"] = t.completed_at ? json(*t.completed_at) : json(nullptr);
}

void from_json(const json& j, TaskRecord& r) {
  r.id = uuid_from(j.at("id"));
  r.title = j.at("title").get<std::string>();
  r.provider = j.at("provider").get<std::string>();
  r.model = j.at("model").get<std::string>();
  r.cost = j.at("cost").get<double>();
  r.messages = j.at("messages").get<std::vector<Message>>();
  r.turns = j.at("turns").get<std::vector<Turn>>();
}
void to_json(json& j, const TaskRecord& r) {
  j = json::object();
  j["id"] = r.id.to_string();
  j["title"] = r.title;
  j["provider"] = r.provider;
  j["model"] = r.model;
  j["cost"] = r.cost;
  j["messages"] = r.messages;
  j["turns"] = r.turns;
}

// Client messages through nlohmann: the tag, then the variant's fields.
struct NlohmannMessage {
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string token;
  Uuid client_id, request_id, session_id, runtime_id;
  std::vector<orvo::protocol::ReplayCursor> cursors;
  std::string command;
  std::uint64_t turns = 0;
  std::string prompt;
};

NlohmannMessage read_nlohmann_message(const std::string& text) {
  NlohmannMessage m;
  json j = json::parse(text);
  m.type = j.at("type").get<std::string>();
  if (m.type == "hello") {
    m.protocol_version = j.at("protocolVersion").get<std::uint32_t>();
    m.token = j.at("token").get<std::string>();
    m.client_id = uuid_from(j.at("clientId"));
    if (auto it = j.find("resumeFrom"); it != j.end())
      for (const auto& c : *it)
        m.cursors.push_back({uuid_from(c.at("sessionId")), uuid_from(c.at("runtimeId")), uuid_from(c.at("epoch")),
                             c.at("sequence").get<std::uint64_t>()});
  } else if (m.type == "request") {
    m.request_id = uuid_from(j.at("requestId"));
    m.session_id = uuid_from(j.at("sessionId"));
    m.runtime_id = uuid_from(j.at("runtimeId"));
    const auto& c = j.at("command");
    m.command = c.at("type").get<std::string>();
    if (m.command == "rollback") m.turns = c.at("turns").get<std::uint64_t>();
    if (m.command == "prompt") m.prompt = c.at("prompt").get<std::string>();
  }
  return m;
}

json write_nlohmann_message(const orvo::protocol::ClientMessage& message) {
  json j = json::object();
  if (const auto* h = std::get_if<orvo::protocol::Hello>(&message)) {
    j["type"] = "hello";
    j["protocolVersion"] = h->protocol_version;
    j["token"] = h->token;
    j["clientId"] = h->client_id.to_string();
    json cursors = json::array();
    for (const auto& c : h->resume_from)
      cursors.push_back({{"sessionId", c.session_id.to_string()},
                         {"runtimeId", c.runtime_id.to_string()},
                         {"epoch", c.epoch.to_string()},
                         {"sequence", c.sequence}});
    j["resumeFrom"] = std::move(cursors);
  } else if (const auto* r = std::get_if<orvo::protocol::Request>(&message)) {
    j["type"] = "request";
    j["requestId"] = r->request_id.to_string();
    j["sessionId"] = r->session_id.to_string();
    j["runtimeId"] = r->runtime_id.to_string();
    json c = json::object();
    c["type"] = std::string(orvo::protocol::command_tag(r->command));
    if (const auto* rb = std::get_if<orvo::protocol::command::Rollback>(&r->command)) c["turns"] = rb->turns;
    if (const auto* p = std::get_if<orvo::protocol::command::Prompt>(&r->command)) c["prompt"] = p->prompt;
    j["command"] = std::move(c);
  } else {
    j["type"] = "shutdown";
  }
  return j;
}

// --- documents ---

std::string paragraph(std::mt19937_64& rng) {
  static const char* words[] = {"the",  "agent", "edited", "src/main.rs", "\"quoted\"", "tab\tand\nnewline",
                                "naïve", "café",  "日本語",  "emoji 😀",     "path\\to\\file", "function()"};
  std::string out;
  std::size_t n = 20 + rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += words[rng() % std::size(words)];
  }
  return out;
}

Uuid uuid(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return Uuid(b);
}

const TaskRecord& task_record() {
  static const TaskRecord record = [] {
    std::mt19937_64 rng(42);
    TaskRecord r;
    r.id = uuid(rng);
    r.title = "Refactor the event hub";
    r.provider = "claude";
    r.model = "claude-sonnet-4";
    r.cost = 1.2345;
    for (int i = 0; i < 5000; ++i) {
      Message m;
      m.id = uuid(rng);
      if (i % 3) m.turn_id = uuid(rng);
      m.role = static_cast<Role>(i % 3);
      m.content = paragraph(rng);
      if (i % 7 == 0) m.display_content = "shown: message " + std::to_string(i);
      if (i % 11 == 0)
        m.attachments.push_back({"/home/user/project/src/file" + std::to_string(i) + ".rs", "@file", "file.rs", false,
                                 i % 2 == 0, std::nullopt});
      m.created_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 1234;
      m.streaming = i == 4999;
      r.messages.push_back(std::move(m));
    }
    for (int i = 0; i < 500; ++i)
      r.turns.push_back({uuid(rng), static_cast<std::uint64_t>(i + 1), "completed", true,
                         1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 99,
                         i % 5 ? std::optional<std::uint64_t>(1'700'000'000'500ULL) : std::nullopt});
    return r;
  }();
  return record;
}

const std::string& task_record_text() {
  static const std::string text = orvo::json::to_string(task_record()).value();
  return text;
}

std::string quoted(const std::string& text) {
  orvo::json::Writer w;
  w.string(text);
  return w.text();
}

const std::vector<std::string>& client_message_texts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      std::string session = uuid(rng).to_string(), runtime = uuid(rng).to_string(), id = uuid(rng).to_string();
      std::string envelope = R"({"type":"request","requestId":")" + id + R"(","sessionId":")" + session +
                             R"(","runtimeId":")" + runtime + R"(","command":)";
      switch (i % 10) {
        case 0:
          out.push_back(R"({"type":"hello","protocolVersion":4,"token":"0123456789abcdef0123456789abcdef","clientId":")" +
                        id + R"(","resumeFrom":[{"sessionId":")" + session + R"(","runtimeId":")" + runtime +
                        R"(","epoch":")" + uuid(rng).to_string() + R"(","sequence":)" + std::to_string(rng() % 5000) +
                        "}]}");
          break;
        case 1:
        case 2:
          out.push_back(envelope + R"({"type":"rollback","turns":)" + std::to_string(i % 4) + "}}");
          break;
        case 3:
        case 4:
        case 5:
          out.push_back(envelope + R"({"type":"prompt","prompt":)" + quoted(paragraph(rng)) + "}}");
          break;
        case 6:
          out.push_back(R"({"type":"shutdown"})");
          break;
        default:
          out.push_back(envelope + R"({"type":"cancel"}})");
      }
    }
    return out;
  }();
  return texts;
}

const std::vector<orvo::protocol::ClientMessage>& client_messages() {
  static const std::vector<orvo::protocol::ClientMessage> messages = [] {
    std::vector<orvo::protocol::ClientMessage> out;
    for (const auto& t : client_message_texts()) out.push_back(orvo::protocol::parse_client_message_text(t).value());
    return out;
  }();
  return messages;
}

// --- benchmarks ---

void TaskRecordReadOurs(benchmark::State& state) {
  const auto& text = task_record_text();
  for (auto _ : state) {
    auto r = orvo::json::read<TaskRecord>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void TaskRecordReadNlohmann(benchmark::State& state) {
  const auto& text = task_record_text();
  for (auto _ : state) {
    auto r = json::parse(text).get<TaskRecord>();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void TaskRecordParseTreeOurs(benchmark::State& state) {
  const auto& text = task_record_text();
  for (auto _ : state) {
    auto v = orvo::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void TaskRecordParseTreeNlohmann(benchmark::State& state) {
  const auto& text = task_record_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void TaskRecordWriteOurs(benchmark::State& state) {
  const auto& record = task_record();
  for (auto _ : state) {
    auto text = orvo::json::to_string(record);
    benchmark::DoNotOptimize(text);
  }
}
void TaskRecordWriteNlohmann(benchmark::State& state) {
  const auto& record = task_record();
  for (auto _ : state) {
    std::string text = json(record).dump();
    benchmark::DoNotOptimize(text);
  }
}
void ClientMessagesReadOurs(benchmark::State& state) {
  const auto& texts = client_message_texts();
  for (auto _ : state)
    for (const auto& t : texts) {
      auto m = orvo::protocol::parse_client_message_text(t);
      benchmark::DoNotOptimize(m);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
void ClientMessagesReadNlohmann(benchmark::State& state) {
  const auto& texts = client_message_texts();
  for (auto _ : state)
    for (const auto& t : texts) {
      auto m = read_nlohmann_message(t);
      benchmark::DoNotOptimize(m);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
void ClientMessagesWriteOurs(benchmark::State& state) {
  const auto& messages = client_messages();
  for (auto _ : state)
    for (const auto& m : messages) {
      auto text = orvo::json::to_string(m);
      benchmark::DoNotOptimize(text);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}
void ClientMessagesWriteNlohmann(benchmark::State& state) {
  const auto& messages = client_messages();
  for (auto _ : state)
    for (const auto& m : messages) {
      std::string text = write_nlohmann_message(m).dump();
      benchmark::DoNotOptimize(text);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

BENCHMARK(TaskRecordReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordParseTreeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordParseTreeNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordWriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordWriteNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(ClientMessagesReadOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesReadNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesWriteOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesWriteNlohmann)->Unit(benchmark::kMicrosecond);

}  // namespace bench

BENCHMARK_MAIN();
