// Reading and writing a large task record (thousands of messages, turns and
// activities) and a stream of typical client messages, by our JSON module, by
// nlohmann::json and by simdjson in the same run. Each baseline does the same
// work: text to the same records (or tree) and back. UUID reading is measured
// beside a table-driven reference written here.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "json/json.hpp"
#include "protocol/agent_session.hpp"
#include "protocol/client_message.hpp"

namespace bench {
using orvo::Uuid;
}  // namespace bench

// The task record's nested records through nlohmann::json, found by
// argument-dependent lookup; each reads and writes the keys our writer does.
namespace orvo::protocol {

using nlohmann::json;

// The macro falls back to the first pair in both directions: a text that no pair lists reads as
// MessageRole::user, and an enumerator without a pair is written as "user", neither with an error.
// A new enumerator needs its pair here and in the maps below, where the first pair is likewise the
// fallback.
NLOHMANN_JSON_SERIALIZE_ENUM(MessageRole, {{MessageRole::user, "user"},
                                           {MessageRole::assistant, "assistant"},
                                           {MessageRole::system, "system"}})
NLOHMANN_JSON_SERIALIZE_ENUM(TurnStatus, {{TurnStatus::running, "running"},
                                          {TurnStatus::completed, "completed"},
                                          {TurnStatus::failed, "failed"},
                                          {TurnStatus::interrupted, "interrupted"}})
NLOHMANN_JSON_SERIALIZE_ENUM(ActivityKind, {{ActivityKind::reasoning, "reasoning"},
                                            {ActivityKind::command, "command"},
                                            {ActivityKind::file_change, "fileChange"},
                                            {ActivityKind::file_read, "fileRead"},
                                            {ActivityKind::file_search, "fileSearch"},
                                            {ActivityKind::file_list, "fileList"},
                                            {ActivityKind::search, "search"},
                                            {ActivityKind::plan, "plan"},
                                            {ActivityKind::tool, "tool"}})
NLOHMANN_JSON_SERIALIZE_ENUM(SessionStatus, {{SessionStatus::idle, "idle"},
                                             {SessionStatus::connecting, "connecting"},
                                             {SessionStatus::working, "working"},
                                             {SessionStatus::waiting, "waiting"},
                                             {SessionStatus::failed, "failed"}})
NLOHMANN_JSON_SERIALIZE_ENUM(RuntimeMode, {{RuntimeMode::plan, "plan"},
                                           {RuntimeMode::ask, "ask"},
                                           {RuntimeMode::auto_accept_edits, "autoAcceptEdits"},
                                           {RuntimeMode::auto_, "auto"},
                                           {RuntimeMode::full_access, "fullAccess"}})
NLOHMANN_JSON_SERIALIZE_ENUM(InteractionMode, {{InteractionMode::build, "build"}, {InteractionMode::plan, "plan"}})

inline Uuid uuid_from(const json& j) { return Uuid::parse(j.get_ref<const std::string&>()).value(); }
// Keeps the key in the document with an explicit null, for fields that our writer does not drop
// when empty.
inline json uuid_or_null(const std::optional<Uuid>& u) { return u ? json(u->to_string()) : json(nullptr); }
// Only null gives an empty result. Another value has to be a string, since get_ref in uuid_from
// throws a type error for anything else.
inline std::optional<Uuid> optional_uuid(const json& j) {
  return j.is_null() ? std::nullopt : std::optional<Uuid>(uuid_from(j));
}
// A missing key and an explicit null both read as empty, so one helper serves the fields that are
// dropped when unset and those written as null. A value that is neither null nor a string throws
// from get.
inline std::optional<std::string> optional_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

// Keys read with at() are required and throw when missing; only blob_reference may be left out.
// The get for the vector of attachments in Message calls this once per element.
void from_json(const json& j, MessageAttachment& a) {
  a.path = j.at("path").get<std::string>();
  a.mention = j.at("mention").get<std::string>();
  a.name = j.at("name").get<std::string>();
  a.is_dir = j.at("is_dir").get<bool>();
  a.is_image = j.at("is_image").get<bool>();
  a.blob_reference = optional_text(j, "blob_reference");
}
void to_json(json& j, const MessageAttachment& a) {
  // A braced list whose elements are all pairs starting with a string becomes an object, not an
  // array. The path is turned into a plain string first.
  j = json{{"path", a.path.string()}, {"mention", a.mention}, {"name", a.name}, {"is_dir", a.is_dir},
           {"is_image", a.is_image}};
  if (a.blob_reference) j["blob_reference"] = *a.blob_reference;
}

void from_json(const json& j, Message& m) {
  m.id = uuid_from(j.at("id"));
  // The id may be missing or null here; in both cases the field keeps its empty default.
  if (auto it = j.find("turn_id"); it != j.end()) m.turn_id = optional_uuid(*it);
  m.role = j.at("role").get<MessageRole>();
  m.content = j.at("content").get<std::string>();
  m.display_content = optional_text(j, "display_content");
  // The vector conversion calls the attachment reader above for each element. Without the key the
  // list stays empty, which matches the writer dropping the key for an empty list.
  if (auto it = j.find("attachments"); it != j.end()) m.attachments = it->get<std::vector<MessageAttachment>>();
  m.created_at = j.at("created_at").get<std::uint64_t>();
  m.streaming = j.at("streaming").get<bool>();
}
// Which empty fields become null and which are dropped matters: TaskRecordWriteNlohmann compares
// whole documents, and there a null value is not equal to a missing key. So turn_id is written as
// null, while display_content and attachments disappear.
void to_json(json& j, const Message& m) {
  j = json::object();
  j["id"] = m.id.to_string();
  j["turn_id"] = uuid_or_null(m.turn_id);
  j["role"] = m.role;
  j["content"] = m.content;
  if (m.display_content) j["display_content"] = *m.display_content;
  if (!m.attachments.empty()) j["attachments"] = m.attachments;
  j["created_at"] = m.created_at;
  j["streaming"] = m.streaming;
}

void from_json(const json& j, AgentTurn& t) {
  t.id = uuid_from(j.at("id"));
  t.turn_count = j.at("turn_count").get<std::uint64_t>();
  t.status = j.at("status").get<TurnStatus>();
  t.provider_turn_started = j.at("provider_turn_started").get<bool>();
  t.provider_resume_at = optional_text(j, "provider_resume_at");
  t.started_at = j.at("started_at").get<std::uint64_t>();
  // The key itself is required, as at() throws without it; a null value leaves the field empty.
  if (const auto& c = j.at("completed_at"); !c.is_null()) t.completed_at = c.get<std::uint64_t>();
}
void to_json(json& j, const AgentTurn& t) {
  j = json::object();
  j["id"] = t.id.to_string();
  j["turn_count"] = t.turn_count;
  j["status"] = t.status;
  j["provider_turn_started"] = t.provider_turn_started;
  if (t.provider_resume_at) j["provider_resume_at"] = *t.provider_resume_at;
  j["started_at"] = t.started_at;
  j["completed_at"] = t.completed_at ? json(*t.completed_at) : json(nullptr);
  // Written as a constant null to give the document the same keys as our writer's. The reader
  // above takes no notice of this key.
  j["checkpoint"] = nullptr;
}

void from_json(const json& j, ActivityItem& a) {
  a.id = uuid_from(j.at("id"));
  a.source_id = optional_text(j, "source_id");
  a.kind = j.at("kind").get<ActivityKind>();
  a.title = j.at("title").get<std::string>();
  a.detail = optional_text(j, "detail");
  a.arguments = optional_text(j, "arguments");
  a.output = optional_text(j, "output");
  a.failed = j.at("failed").get<bool>();
  a.complete = j.at("complete").get<bool>();
}
// Empty source_id and detail are written as null, but empty arguments and output are dropped. An
// activity from task_record with k = 0 therefore has "detail":null and no "arguments" key at all.
void to_json(json& j, const ActivityItem& a) {
  j = json::object();
  j["id"] = a.id.to_string();
  j["source_id"] = a.source_id ? json(*a.source_id) : json(nullptr);
  j["kind"] = a.kind;
  j["title"] = a.title;
  j["detail"] = a.detail ? json(*a.detail) : json(nullptr);
  if (a.arguments) j["arguments"] = *a.arguments;
  if (a.output) j["output"] = *a.output;
  j["failed"] = a.failed;
  j["complete"] = a.complete;
}

void from_json(const json& j, TranscriptBlock& b) {
  b.after_message = j.at("after_message").get<std::uint64_t>();
  b.turn_id = optional_uuid(j.at("turn_id"));
  const auto& content = j.at("content");
  // This reader handles the one kind of content that task_record produces. Any other kind throws
  // instead of giving a block with no activities.
  if (content.at("kind").get<std::string>() != "activities") throw std::runtime_error("unexpected content");
  b.activities = content.at("data").get<std::vector<ActivityItem>>();
}
void to_json(json& j, const TranscriptBlock& b) {
  j = json::object();
  j["after_message"] = b.after_message;
  j["turn_id"] = uuid_or_null(b.turn_id);
  j["content"] = json{{"kind", "activities"}, {"data", b.activities}};
}

// The vectors at the end pull in the readers above through argument-dependent lookup, so this one
// call builds the whole record. The result has to equal task_record() field for field, or
// TaskRecordReadNlohmann reports an error.
void from_json(const json& j, AgentSession& s) {
  s.id = uuid_from(j.at("id"));
  s.title = j.at("title").get<std::string>();
  s.auto_title = optional_text(j, "auto_title");
  s.project_id = uuid_from(j.at("project_id"));
  s.provider = parse_provider_kind(j.at("provider").get<std::string>()).value();
  s.model = optional_text(j, "model");
  s.runtime_mode = j.at("runtime_mode").get<RuntimeMode>();
  // Without the key the mode keeps the default that AgentSession gives it.
  if (auto it = j.find("interaction_mode"); it != j.end()) s.interaction_mode = it->get<InteractionMode>();
  s.reasoning_effort = optional_text(j, "reasoning_effort");
  s.service_tier = optional_text(j, "service_tier");
  s.context_window = optional_text(j, "context_window");
  s.agent_preset = optional_text(j, "agent_preset");
  s.status = j.at("status").get<SessionStatus>();
  s.created_at = j.at("created_at").get<std::uint64_t>();
  s.updated_at = j.at("updated_at").get<std::uint64_t>();
  if (auto it = j.find("last_reply_at"); it != j.end() && !it->is_null()) s.last_reply_at = it->get<std::uint64_t>();
  s.provider_session_id = optional_text(j, "provider_session_id");
  if (auto it = j.find("messages"); it != j.end()) s.messages = it->get<std::vector<Message>>();
  if (auto it = j.find("transcript_blocks"); it != j.end()) s.transcript_blocks = it->get<std::vector<TranscriptBlock>>();
  if (auto it = j.find("turns"); it != j.end()) s.turns = it->get<std::vector<AgentTurn>>();
}
void to_json(json& j, const AgentSession& s) {
  j = json::object();
  j["id"] = s.id.to_string();
  j["title"] = s.title;
  if (s.auto_title) j["auto_title"] = *s.auto_title;
  j["project_id"] = s.project_id.to_string();
  std::string provider = orvo::json::to_string(s.provider).value();  // the quoted wire name
  // Cuts off the quotes at both ends: "codex" with its quotes has 7 characters, and substr(1, 5)
  // leaves codex. This works only for names that need no JSON escapes.
  j["provider"] = provider.substr(1, provider.size() - 2);
  if (s.model) j["model"] = *s.model;
  j["runtime_mode"] = s.runtime_mode;
  j["interaction_mode"] = s.interaction_mode;
  if (s.reasoning_effort) j["reasoning_effort"] = *s.reasoning_effort;
  j["status"] = s.status;
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  if (s.last_reply_at) j["last_reply_at"] = *s.last_reply_at;
  // Like checkpoint in a turn, a constant null that keeps the set of keys equal to our writer's
  // for this record.
  j["provider_cursor"] = nullptr;
  j["messages"] = s.messages;
  j["transcript_blocks"] = s.transcript_blocks;
  j["turns"] = s.turns;
}

}  // namespace orvo::protocol

namespace bench {

using nlohmann::json;
using orvo::protocol::AgentSession;
using orvo::protocol::uuid_from;

// Client messages through nlohmann: the tag, then the variant's fields.
struct NlohmannMessage {
  // One flat struct takes the fields of every message kind, so the nlohmann and simdjson readers
  // fill the same target. Fields that the message does not carry keep their zero or empty
  // defaults.
  std::string type;
  std::uint32_t protocol_version = 0;
  std::string token;
  Uuid client_id, request_id, session_id, runtime_id;
  std::vector<orvo::protocol::ReplayCursor> cursors;
  std::string command;
  // Set for a rollback command only, as prompt below is for a prompt command; a cancel leaves its
  // tag in command and nothing else.
  std::uint64_t turns = 0;
  std::string prompt;
};

NlohmannMessage read_nlohmann_message(const std::string& text) {
  NlohmannMessage m;
  // The whole tree is built before any field is copied, so the tag can be looked up first wherever
  // it stands in the text. The simdjson reader below has no tree and must take keys as they come.
  json j = json::parse(text);
  m.type = j.at("type").get<std::string>();
  // A shutdown message matches neither branch and returns with only its type set.
  if (m.type == "hello") {
    m.protocol_version = j.at("protocolVersion").get<std::uint32_t>();
    m.token = j.at("token").get<std::string>();
    m.client_id = uuid_from(j.at("clientId"));
    // The list is optional; without it there are no cursors.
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

// Returns the tree, not the text: the caller's dump() is the second half of the work and belongs
// in the measured time.
json write_nlohmann_message(const orvo::protocol::ClientMessage& message) {
  json j = json::object();
  if (const auto* h = std::get_if<orvo::protocol::Hello>(&message)) {
    j["type"] = "hello";
    j["protocolVersion"] = h->protocol_version;
    j["token"] = h->token;
    j["clientId"] = h->client_id.to_string();
    // Starts as an explicit array, because a default json value is null and a Hello without
    // cursors would then be written as null instead of []. Each pushed list of pairs becomes one
    // object.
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
    // Rollback and Prompt are the only commands given fields here; any other is written as its tag
    // alone, which is enough for the cancel messages in the test set.
    if (const auto* rb = std::get_if<orvo::protocol::command::Rollback>(&r->command)) c["turns"] = rb->turns;
    if (const auto* p = std::get_if<orvo::protocol::command::Prompt>(&r->command)) c["prompt"] = p->prompt;
    j["command"] = std::move(c);
  } else {
    j["type"] = "shutdown";
  }
  return j;
}

// A table-driven UUID reader without error texts: the reference cost of
// reading the hyphenated form, and what the simdjson baseline pays per UUID.
std::optional<Uuid> reference_uuid(std::string_view s) {
  // Built at compile time, with an entry for each possible byte, so a lookup needs no range check.
  // Hex digits map to 0 to 15 in either case ('7' to 7, 'b' and 'B' to 11) and everything else to
  // -1.
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
    for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<std::int8_t>(10 + c);
    return t;
  }();
  // Position of the first of the two digits of each byte. The step is 2 within a group and 3
  // across a hyphen, as from 6 to 9 over the hyphen at 8.
  static constexpr std::array<std::uint8_t, 16> at = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  // The length is tested first, so the fixed indexes here and in the loop stay inside the text.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // Collects every digit with OR. Valid digits are 0 to 15 and never set the sign bit, while one
  // -1 makes the result negative for good, so a single test after the loop replaces a branch per
  // digit.
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // The cast is needed where char is signed: a byte above 127 would otherwise become a negative
    // index.
    int hi = table[static_cast<unsigned char>(s[at[i]])];
    int lo = table[static_cast<unsigned char>(s[at[i] + 1])];
    bad |= hi | lo;
    // The digits 3 and f give 3 << 4 | 15 = 63. A byte made from an invalid digit is meaningless,
    // but it is never returned, because bad is then negative.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (bad < 0) return std::nullopt;
  return Uuid(bytes);
}

// Client messages through simdjson's on-demand API, into the same fields.
Uuid simdjson_uuid(simdjson::ondemand::value v) {
  // The conversion throws if the value is not a string. The view it gives belongs to the parser's
  // buffers, which is fine here since the id is decoded at once into its own bytes.
  auto id = reference_uuid(std::string_view(v));
  if (!id) throw std::runtime_error("bad uuid");
  return *id;
}

// The parser is passed in so that its buffers are reused from one message to the next. The text
// must be a padded_string because simdjson reads in blocks that may run past the last character.
NlohmannMessage read_simdjson_message(simdjson::ondemand::parser& parser, const simdjson::padded_string& text) {
  NlohmannMessage m;
  simdjson::ondemand::document doc = parser.iterate(text);
  // On-demand parsing is a single forward pass: values are decoded when asked for, in document
  // order. Dispatching on each key therefore accepts any order of fields, and an unknown key is
  // simply passed over.
  for (auto field : doc.get_object()) {
    std::string_view key = field.unescaped_key();
    simdjson::ondemand::value v = field.value();
    if (key == "type") {
      // Assigning the view to a std::string copies it. The copy is needed because the result
      // outlives the parser's string buffer, which the next message overwrites.
      m.type = std::string_view(v);
    } else if (key == "protocolVersion") {
      // Numbers are read as 64 bits wide, and the cast keeps the low 32.
      m.protocol_version = static_cast<std::uint32_t>(std::uint64_t(v));
    } else if (key == "token") {
      m.token = std::string_view(v);
    } else if (key == "clientId") {
      m.client_id = simdjson_uuid(v);
    } else if (key == "requestId") {
      m.request_id = simdjson_uuid(v);
    } else if (key == "sessionId") {
      m.session_id = simdjson_uuid(v);
    } else if (key == "runtimeId") {
      m.runtime_id = simdjson_uuid(v);
    } else if (key == "resumeFrom") {
      // The nested array and its objects must be consumed here, while the outer loop stands on
      // this field; they can't be kept for later.
      for (auto item : v.get_array()) {
        orvo::protocol::ReplayCursor c;
        for (auto f : item.get_object()) {
          std::string_view k = f.unescaped_key();
          if (k == "sessionId") c.session_id = simdjson_uuid(f.value());
          else if (k == "runtimeId") c.runtime_id = simdjson_uuid(f.value());
          else if (k == "epoch") c.epoch = simdjson_uuid(f.value());
          else if (k == "sequence") c.sequence = std::uint64_t(f.value());
        }
        m.cursors.push_back(c);
      }
    } else if (key == "command") {
      // The tag may come after the other fields, so turns and prompt are taken whenever they
      // appear, without testing the command first as the nlohmann reader does.
      for (auto f : v.get_object()) {
        std::string_view k = f.unescaped_key();
        if (k == "type") m.command = std::string_view(f.value());
        else if (k == "turns") m.turns = std::uint64_t(f.value());
        else if (k == "prompt") m.prompt = std::string_view(f.value());
      }
    }
  }
  return m;
}

// --- documents ---

std::string paragraph(std::mt19937_64& rng) {
  // The words mix plain ASCII with quotes, backslashes, a tab, a newline and multi-byte UTF-8, so
  // writers have to escape and readers have to unescape and validate, not just copy.
  static const char* words[] = {"the",  "agent", "edited", "src/main.rs", "\"quoted\"", "tab\tand\nnewline",
                                "naïve", "café",  "日本語",  "emoji 😀",     "path\\to\\file", "function()"};
  std::string out;
  // Between 20 and 59 words, as the remainder runs from 0 to 39.
  std::size_t n = 20 + rng() % 40;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += words[rng() % std::size(words)];
  }
  return out;
}

// Takes the low byte of one draw for each of the 16 bytes, so the ids follow from the generator's
// seed. No version or variant bits are set.
Uuid uuid(std::mt19937_64& rng) {
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return Uuid(b);
}

const AgentSession& task_record() {
  using namespace orvo::protocol;
  // Built on the first call and shared from then on. The benchmarks fetch it before their timed
  // loops, so building it is not measured.
  static const AgentSession record = [] {
    // The fixed seed gives the same record in every run, which keeps the figures comparable.
    std::mt19937_64 rng(42);
    AgentSession r;
    r.id = uuid(rng);
    r.title = "Refactor the event hub";
    r.project_id = uuid(rng);
    r.provider = ProviderKind::claude;
    r.model = "claude-sonnet-4";
    r.runtime_mode = RuntimeMode::auto_accept_edits;
    r.reasoning_effort = "high";
    r.status = SessionStatus::working;
    r.created_at = 1'700'000'000;
    r.updated_at = 1'700'009'999;
    r.last_reply_at = 1'700'009'000;
    for (int i = 0; i < 5000; ++i) {
      Message m;
      m.id = uuid(rng);
      // Messages 0, 3, 6 and so on have no turn, so the text holds both ids and nulls.
      if (i % 3) m.turn_id = uuid(rng);
      // The cast cycles through the values 0, 1 and 2 and counts on MessageRole having exactly
      // these.
      m.role = static_cast<MessageRole>(i % 3);
      m.content = paragraph(rng);
      if (i % 7 == 0) m.display_content = "shown: message " + std::to_string(i);
      // Messages 0, 11, 22 up to 4994 get one attachment, 455 in all; the others leave the list
      // empty and so drop the key.
      if (i % 11 == 0)
        m.attachments.push_back({"/home/user/project/src/file" + std::to_string(i) + ".rs", "@file", "file.rs", false,
                                 i % 2 == 0, std::nullopt});
      m.created_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 1234;
      m.streaming = i == 4999;
      r.messages.push_back(std::move(m));
    }
    for (int i = 0; i < 500; ++i) {
      AgentTurn t{.id = uuid(rng),
                  .turn_count = static_cast<std::uint64_t>(i + 1),
                  .status = TurnStatus::completed,
                  .provider_turn_started = true,
                  .started_at = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i) * 99};
      // Every fifth turn, starting with turn 0, stays without a completion time and is written
      // with null: 100 of the 500.
      if (i % 5) t.completed_at = 1'700'000'000'500ULL;
      // The block takes its copy of the turn's id before the turn is moved into the record below.
      // Its message position runs from 0 to 4990 and so stays within the 5000 messages.
      TranscriptBlock b{.after_message = static_cast<std::uint64_t>(i * 10), .turn_id = t.id};
      // Four activities per turn make 2000, with source ids from call_0 to call_1999 (499 * 4 +
      // 3). Odd k gives a command with arguments, even k a file read without them, so both forms
      // of the optional key occur.
      for (int k = 0; k < 4; ++k)
        b.activities.push_back(ActivityItem{.id = uuid(rng),
                                            .source_id = "call_" + std::to_string(i * 4 + k),
                                            .kind = k % 2 ? ActivityKind::command : ActivityKind::file_read,
                                            .title = "Run tests",
                                            .arguments = k % 2 ? std::optional<std::string>("cargo test") : std::nullopt,
                                            .output = paragraph(rng),
                                            .complete = true});
      r.transcript_blocks.push_back(std::move(b));
      r.turns.push_back(std::move(t));
    }
    return r;
  }();
  return record;
}

// Our writer produces the text that all the task record readers are given, so they start from
// identical bytes.
const std::string& task_record_text() {
  static const std::string text = orvo::json::to_string(task_record()).value();
  return text;
}

// Returns the text with its surrounding quotes and with escapes, ready to be spliced into a JSON
// document. The paragraphs contain quotes and newlines that would break the message if inserted
// raw.
std::string quoted(const std::string& text) {
  orvo::json::Writer w;
  w.string(text);
  return w.text();
}

// The last digit of i picks the kind, so the 1000 messages are 100 hello, 200 rollback, 300
// prompt, 100 shutdown and 300 cancel.
const std::vector<std::string>& client_message_texts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(7);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      std::string session = uuid(rng).to_string(), runtime = uuid(rng).to_string(), id = uuid(rng).to_string();
      // Left open after the command key: each case that uses it appends the command object and one
      // more brace to close the request, hence the double braces at the ends below.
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
          // The count varies from 0 to 3: i = 1, 2, 11 and 12 give 1, 2, 3 and 0.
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

// The same texts, read once by our parser into typed messages. Both write benchmarks start from
// these objects, so they differ only in the writing.
const std::vector<orvo::protocol::ClientMessage>& client_messages() {
  static const std::vector<orvo::protocol::ClientMessage> messages = [] {
    std::vector<orvo::protocol::ClientMessage> out;
    // Every text above must be accepted by our parser, since value() is taken without a test; a
    // new kind of message has to be valid for it too.
    for (const auto& t : client_message_texts()) out.push_back(orvo::protocol::parse_client_message_text(t).value());
    return out;
  }();
  return messages;
}

// --- benchmarks ---

void TaskRecordReadOurs(benchmark::State& state) {
  // The first call builds the text, so it has to stay outside the loop. The same holds for the
  // other benchmarks that fetch shared inputs.
  const auto& text = task_record_text();
  for (auto _ : state) {
    auto r = orvo::json::read<AgentSession>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Keeps the compiler from dropping work whose result is otherwise unused.
    benchmark::DoNotOptimize(r);
  }
  // Total bytes read over all iterations, from which the library derives bytes per second, so
  // readers can be compared by throughput as well as by time.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void TaskRecordReadNlohmann(benchmark::State& state) {
  const auto& text = task_record_text();
  // Both sides must do the same work: the same record from the same text.
  if (!(json::parse(text).get<AgentSession>() == task_record())) state.SkipWithError("nlohmann read another record");
  for (auto _ : state) {
    // Builds the full tree and then copies it into the records; both steps are part of the
    // measured time.
    auto r = json::parse(text).get<AgentSession>();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Measures the generic tree alone, without the conversion to records, so it is to be compared with
// the other ParseTree benchmarks and not with TaskRecordReadOurs.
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
  // nlohmann sorts keys, so compare the documents, not the texts.
  if (json(record) != json::parse(task_record_text())) state.SkipWithError("nlohmann wrote another document");
  for (auto _ : state) {
    // The conversion to a tree is repeated in each iteration on purpose of the measurement: going
    // from record to text takes both it and dump().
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
  // One iteration covers the whole batch, so the items are iterations times 1000 and the rate
  // comes out in messages per second.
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

void TaskRecordParseTreeSimdjsonDom(benchmark::State& state) {
  // simdjson needs padding after the text, so a padded copy is made once, before timing starts.
  const simdjson::padded_string text(task_record_text());
  // The parser owns the memory of the tree and reuses it for each parse. A root element is
  // therefore valid only until the next parse, which is enough here.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // The assignment converts simdjson's result type to the element and throws if the parse
    // failed.
    simdjson::dom::element root = parser.parse(text);
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void ClientMessagesReadSimdjsonOnDemand(benchmark::State& state) {
  // All texts are copied into padded strings beforehand, so the figure covers parsing and filling
  // the fields but not the copying.
  std::vector<simdjson::padded_string> texts;
  for (const auto& t : client_message_texts()) texts.emplace_back(t);
  simdjson::ondemand::parser parser;
  for (auto _ : state)
    for (const auto& t : texts) {
      auto m = read_simdjson_message(parser, t);
      benchmark::DoNotOptimize(m);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

const std::vector<std::string>& uuid_texts() {
  static const std::vector<std::string> texts = [] {
    std::mt19937_64 rng(11);
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
      std::string t = uuid(rng).to_string();
      // Both cases of digits, as clients may send either.
      if (i % 2) std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::toupper(c); });
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}
// Reads the same 1000 texts as UuidParseReference, half of them with upper-case digits, so the two
// times can be compared directly.
void UuidParseOurs(benchmark::State& state) {
  const auto& texts = uuid_texts();
  for (auto _ : state)
    for (const auto& t : texts) {
      auto id = Uuid::parse(t);
      benchmark::DoNotOptimize(id);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
void UuidParseReference(benchmark::State& state) {
  const auto& texts = uuid_texts();
  for (auto _ : state)
    for (const auto& t : texts) {
      auto id = reference_uuid(t);
      benchmark::DoNotOptimize(id);
    }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

BENCHMARK(TaskRecordReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordReadNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordParseTreeOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordParseTreeNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordParseTreeSimdjsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordWriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskRecordWriteNlohmann)->Unit(benchmark::kMillisecond);
// From here on the time is for a whole batch of 1000 items, so a figure in microseconds reads
// directly as nanoseconds per item: 20 us per iteration is 20 ns per message or UUID.
BENCHMARK(ClientMessagesReadOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesReadNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesReadSimdjsonOnDemand)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesWriteOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientMessagesWriteNlohmann)->Unit(benchmark::kMicrosecond);
BENCHMARK(UuidParseOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(UuidParseReference)->Unit(benchmark::kMicrosecond);

}  // namespace bench

// Expands to main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
