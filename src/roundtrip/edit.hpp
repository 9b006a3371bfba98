// Edits of source trees: replacing a child, appending a mapping entry,
// removing items or entries, replacing or removing whole documents. Every
// check runs before the tree changes, so a refused edit leaves the tree (and
// its rendering) exactly as it was, and no copy of the documents is needed.
//
// The alias rule: an edit after which an alias would refer to another
// definition than before, or to none (it refers to the nearest complete
// definition of its name before it in its own file, as the loaders read
// it), is refused, for assignments as for deletions.
//
// Core only: host keys are matched by the callers, which pass a predicate
// over key nodes.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/resolver.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/document.hpp"

namespace qf {

enum class EditErrorKind : uint8_t { TypeError, IndexError, KeyError, ValueError };

struct EditError {
  EditErrorKind kind;
  std::string message;
};

inline constexpr std::string_view kNotCollectionMessage = "node is not a mapping or sequence";
inline constexpr std::string_view kIndexOutOfRangeMessage = "index out of range";

// "deleting this node would remove anchor '&{}', still referenced by an alias
// '*{}' elsewhere; the result would not re-parse. Remove or rewrite the alias
// first."
std::string anchor_removal_message(std::string_view name);
EditError anchor_removal_error(std::string_view name);

// ---- The alias rule ----

// What an edit would do to one document, described without doing it.
struct TreeOverlay {
  // Subtrees left out (removed items, the keys and values of removed entries).
  std::vector<const YamlNode*> removed;
  // A subtree walked in place of another.
  const YamlNode* replaced = nullptr;
  const YamlNode* replacement = nullptr;
  // The replacement's definitions are the replaced node's own, kept, moved
  // or renamed and edited (an assignment planned against the node): the
  // only one of a name in each is that one definition.
  bool own_definitions = false;
};

// The name of an alias that refers to a definition in `root` now but would
// refer to another one, or to none, after the edit the overlay describes,
// or of an alias the replacement brings that would refer to none (the
// first in document order); nothing when every binding holds. Aliases that
// already dangled never block an edit. Only the scope of the edited nodes
// (the file they lie in, read at one place) is walked.
std::optional<std::string> rebound_alias(const YamlNode& root, const TreeOverlay& overlay);

// Names of every alias in the root (keys included) with no complete
// definition before it in the document, in document order, each once.
std::vector<std::string> dangling_alias_names(const YamlNode& root);
bool contains_aliases(const YamlNode& root);

// How many levels below `root` the node `target` lies (0 for the root
// itself), or nothing when it is not in that tree. Iterative.
std::optional<uint32_t> node_depth(const YamlNode& root, const YamlNode& target);

// ---- Replacement ----

// True when writing `node` with the standard tag `tag` reads back as the
// same value as writing it untagged (custom tags always count as true).
bool tag_keeps_value(std::string_view tag, const YamlNode& node, ResolverMode mode);

// `fresh` dressed as the replacement of `old`: it takes the old node's head,
// foot and inline comments, inline spacing, value padding, introducer-line
// flag, anchor and tag (a standard tag only while it does not change the new
// value on reload), and is marked modified. `old` is not changed.
YamlNode replacement_node(const YamlNode& old, YamlNode fresh, ResolverMode mode);

// A copy of `n` put at another place by an edit: without its anchors (the
// original stays their definition) and comments, marked, and a directive
// record in it counted as an edit of the file it is put in.
YamlNode placed_copy(const YamlNode& n);

// Replaces `slot` (a node inside the tree of `root`; the root itself
// included) by replacement_node(slot, fresh). Refused by the alias rule.
// A root keeps what belongs to the document (keep_document_fields). A
// replacement that would be written as the node is (positions and edit
// marks aside) is no edit: `slot` stays as it was. A node replaced as it
// was loaded is kept by its replacement, and a later replacement (or an
// edit of its anchor or comments) that would be written as it was puts it
// back, unmarked: an edit undone leaves nothing to write.
std::optional<EditError> replace_node(YamlNode& root, YamlNode& slot, YamlNode fresh, ResolverMode mode,
                                      bool own_definitions = false);

// What belongs to a document rather than to its content, taken from the old
// root by its replacement: directives, the "---" and "..." markers, a leading
// byte-order mark and the empty documents recorded around it.
void keep_document_fields(const YamlNode& old_root, YamlNode& fresh);

// Replaces `slot` by `fresh` as it is (nothing of the old node kept but,
// for a root, the document's own fields), marked modified. No alias check.
void replace_whole_node(YamlNode& root, YamlNode& slot, YamlNode fresh);

// ---- Sequences ----

// Item `index` replaced by `fresh` (see replace_node). Errors: not a
// sequence, index out of range, the alias rule.
std::optional<EditError> assign_sequence_item(YamlNode& root, YamlNode& seq, uint64_t index, YamlNode fresh,
                                              ResolverMode mode);
// Item removed; the sequence is marked modified.
std::optional<EditError> delete_sequence_item(YamlNode& root, YamlNode& seq, uint64_t index);

// ---- Mappings ----

using KeyPredicate = std::function<bool(const YamlNode& key)>;

// The last entry whose key the predicate accepts, searching from the end.
std::optional<size_t> find_last_matching_entry(const YamlNode& map, const KeyPredicate& matches);
// Every entry the predicate accepts, in order.
std::vector<size_t> find_matching_entries(const YamlNode& map, const KeyPredicate& matches);

// Entry `entry`'s value replaced by `fresh` (see replace_node); the key is
// not touched.
std::optional<EditError> assign_mapping_value(YamlNode& root, YamlNode& map, size_t entry, YamlNode fresh,
                                              ResolverMode mode);
// A new entry after the last one; key and value are marked modified.
void append_mapping_entry(YamlNode& map, YamlNode key, YamlNode value);
// The entries removed (indices ascending, each once); the mapping is marked
// modified, unless it was not and only entries added since the load (or
// the last save) went. Refused by the alias rule.
std::optional<EditError> delete_mapping_entries(YamlNode& root, YamlNode& map, std::span<const size_t> entries);

// ---- Whole documents ----

// Root `index` replaced by `fresh`, marked modified. The document keeps what
// belongs to the document rather than to its content: its directives, its
// "---" and "..." markers, a leading byte-order mark and the empty documents
// recorded around it.
// Marks an edit of the node's own content (see IncludeSource::content_edited).
void mark_content_edited(YamlNode& node);

// An edit of a node's anchor or comments, between these two calls: the
// first keeps them as they are while the node carries no edit mark; the
// second marks the node, or lifts the mark when they are as kept again (an
// edit undone). Any other edit of the node drops what was kept.
void begin_own_fields_edit(YamlNode& node);
void end_own_fields_edit(YamlNode& node);

// What the edits keep of the loaded state (replaced nodes, fields before an
// edit, which entries were added) dropped: after a save, the files hold the
// edits, and undoing one is an edit again. A replaced node that held a
// directive is kept as what it read (LoadedNode::written_over), no longer
// as what its file holds.
void forget_loaded_forms(std::vector<YamlNode>& roots);

std::optional<EditError> replace_document(std::vector<YamlNode>& roots, uint64_t index, YamlNode fresh);
// Root `index` removed. The kept source text is dropped so the next
// rendering re-emits every document, and the document is marked changed.
std::optional<EditError> delete_document(RoundTripDocument& document, uint64_t index);

}  // namespace qf
