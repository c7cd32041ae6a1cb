/*
 * Searches stored conversation text and turns each hit into a short excerpt. The query is trimmed
 * once, and that same trimmed text feeds both the SQL statement and message_snippet. The statement
 * picks one message per session, orders the sessions and applies the limit, so the C++ loop only
 * converts rows. Each search opens its own connection and keeps no state between calls.
 */
#include "store/message_search.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode.hpp"
#include "store/sqlite.hpp"

namespace orvo::store {

namespace fs = std::filesystem;

// Within a session a user message outranks an assistant one even when it is older; then the newest
// wins, with position settling equal times. Sessions are ordered the same way: those with a user
// match first, then the latest updated, with the id keeping ties in a fixed order. Because instr
// does the matching, "%" and "_" in a query are plain characters.
const std::string_view message_search_sql =
    "WITH ranked AS (\n"
    "    SELECT messages.session_id,\n"
    "           messages.role,\n"
    "           messages.content,\n"
    "           messages.created_at,\n"
    "           sessions.updated_at AS session_updated_at,\n"
    "           CASE messages.role WHEN 'user' THEN 0 ELSE 1 END AS source_rank,\n"
    "           ROW_NUMBER() OVER (\n"
    "               PARTITION BY messages.session_id\n"
    "               ORDER BY CASE messages.role WHEN 'user' THEN 0 ELSE 1 END,\n"
    "                        messages.created_at DESC,\n"
    "                        messages.position DESC\n"
    "           ) AS session_match_rank\n"
    "    FROM messages\n"
    "    INNER JOIN sessions ON sessions.id = messages.session_id\n"
    "    WHERE messages.streaming = 0\n"
    "      AND messages.role IN ('user', 'assistant')\n"
    "      AND instr(lower(messages.content), lower(?1)) > 0\n"
    ")\n"
    "SELECT session_id, role, content\n"
    "FROM ranked\n"
    "WHERE session_match_rank = 1\n"
    "ORDER BY source_rank, session_updated_at DESC, session_id\n"
    "LIMIT ?2";

namespace {

// These three count Unicode scalars, not bytes. A cut excerpt has at most 236 + 2 ellipses = 238
// scalars, so it stays within whole_limit.
constexpr std::size_t whole_limit = 240;
constexpr std::size_t window_size = 236;
constexpr std::size_t lead = 72;
constexpr std::string_view ellipsis = "\u2026";

}  // namespace

std::string message_snippet(std::string_view content, std::string_view trimmed_query) {
  // The normalised text, and the byte offset at which each scalar starts.
  std::string normalized;
  normalized.reserve(content.size());
  std::vector<std::size_t> starts;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t begin = pos;
    auto scalar = decode_utf8(content, pos);
    char32_t c = 0xFFFD;
    if (scalar) {
      c = *scalar;
    } else {
      // An undecodable byte becomes one U+FFFD and the scan moves on by exactly one byte, so the
      // loop ends on malformed input too.
      pos = begin + 1;
    }
    if (is_unicode_white_space(c)) {
      // The space is owed, not written, until another visible scalar follows. Leading and trailing
      // white space therefore vanish: "  a \n b " becomes "a b".
      pending_space = !normalized.empty();
      continue;
    }
    if (pending_space) {
      starts.push_back(normalized.size());
      normalized.push_back(' ');
      pending_space = false;
    }
    starts.push_back(normalized.size());
    append_utf8(normalized, c);
  }
  const std::size_t count = starts.size();
  if (count <= whole_limit) return normalized;

  // ASCII folding keeps every byte offset where it was.
  const std::size_t found = to_ascii_lower(normalized).find(to_ascii_lower(trimmed_query));
  // When the query is not found in the normalised text, for instance because it holds a double
  // space, the excerpt starts at the beginning.
  std::size_t match = 0;
  // Turns the byte offset into a scalar index: in "éa" the starts are 0 and 2, so a match at byte
  // 2 is scalar 1.
  if (found != std::string::npos) match = static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), found) - starts.begin());
  // Keeps 72 scalars before the match unless the text ends too soon. With 1000 scalars, a match at
  // 500 gives 428 to 664, while one at 990 is held back to 764 to 1000. The subtraction cannot
  // wrap, since count is above 240 here.
  const std::size_t start = std::min(match > lead ? match - lead : 0, count - window_size);
  const std::size_t end = start + window_size;
  const std::size_t begin_byte = starts[start];
  const std::size_t end_byte = end < count ? starts[end] : normalized.size();

  std::string snippet;
  snippet.reserve(end_byte - begin_byte + 2 * ellipsis.size());
  if (start > 0) snippet += ellipsis;
  snippet.append(normalized, begin_byte, end_byte - begin_byte);
  if (end < count) snippet += ellipsis;
  return snippet;
}

Result<std::vector<SessionMessageMatch>> search_session_messages(const fs::path& database_path,
                                                                 std::string_view query, std::uint64_t limit) {
  const std::string_view trimmed = trim_white_space(query);
  std::vector<SessionMessageMatch> matches;
  if (trimmed.empty() || limit == 0) return matches;

  // The open call takes a C string, which would end at an embedded NUL and name a different file.
  if (database_path.native().find('\0') != std::string::npos) return fail("unable to open database file");
  auto connection = ORVO_TRY(sqlite::Connection::open(database_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  sqlite3_busy_timeout(connection.handle(), 5000);

  auto statement = ORVO_TRY(connection.prepare(message_search_sql));
  ORVO_TRY_VOID(statement.bind_text(1, trimmed));
  constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  // Without the clamp a huge limit would turn negative in the cast, and SQLite reads a negative
  // LIMIT as no limit.
  ORVO_TRY_VOID(statement.bind_int64(2, static_cast<std::int64_t>(std::min(limit, largest))));
  while (ORVO_TRY(statement.step())) {
    const std::string_view id_text = ORVO_TRY(statement.column_text(0, "session_id"));
    const std::string_view role = ORVO_TRY(statement.column_text(1, "role"));
    const std::string_view content = ORVO_TRY(statement.column_text(2, "content"));
    auto id = Uuid::parse(id_text);
    // The limit was already applied in SQL, so a skipped row leaves the result shorter rather than
    // being replaced.
    if (!id) continue;
    protocol::MessageRole source;
    if (role == "user") {
      source = protocol::MessageRole::user;
    } else if (role == "assistant") {
      source = protocol::MessageRole::assistant;
    } else {
      continue;
    }
    matches.push_back(SessionMessageMatch{*id, source, message_snippet(content, trimmed)});
  }
  return matches;
}

}  // namespace orvo::store
