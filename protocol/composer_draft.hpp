#pragma once

// The unsent text and attachments the user left in the composer: one draft
// per existing task and one per project whose task is not created yet, and
// the changes the front end sends for single drafts.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "json/declare.hpp"
#include "protocol/conversation.hpp"

namespace orvo::protocol {

struct ComposerDraft {
  std::string text;
  std::vector<ComposerDraftAttachment> attachments;

  bool empty() const { return text.empty() && attachments.empty(); }
  // Attachment paths compare by component: "a/b", "a\\b", "a//b/" and
  // "a/./b" name one file.
  friend bool operator==(const ComposerDraft& a, const ComposerDraft& b);
};

// Keyed by UUID, so two spellings of one id are one entry.
using ComposerDraftMap = std::map<Uuid, ComposerDraft>;

struct ComposerDrafts {
  ComposerDraftMap new_sessions;  // by project id, for tasks not created yet
  ComposerDraftMap sessions;      // by task id
  friend bool operator==(const ComposerDrafts&, const ComposerDrafts&) = default;
};

struct NewSessionDraftTarget {
  Uuid project_id;
  friend bool operator==(const NewSessionDraftTarget&, const NewSessionDraftTarget&) = default;
};
struct SessionDraftTarget {
  Uuid session_id;
  friend bool operator==(const SessionDraftTarget&, const SessionDraftTarget&) = default;
};
// Tagged by "type".
using ComposerDraftTarget = std::variant<NewSessionDraftTarget, SessionDraftTarget>;

// No draft, or an empty one, removes the target's draft.
struct ComposerDraftChange {
  ComposerDraftTarget target;
  std::optional<ComposerDraft> draft;
  friend bool operator==(const ComposerDraftChange&, const ComposerDraftChange&) = default;
};

// Applies the changes in order; true when any of them altered the drafts (a
// draft set and then removed counts, so the file is rewritten).
bool apply_draft_changes(ComposerDrafts& drafts, const std::vector<ComposerDraftChange>& changes);

ORVO_JSON_DECLARE(ComposerDraft);
ORVO_JSON_DECLARE(ComposerDrafts);
ORVO_JSON_DECLARE(ComposerDraftTarget);
ORVO_JSON_DECLARE(ComposerDraftChange);

}  // namespace orvo::protocol
