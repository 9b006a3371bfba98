#include "roundtrip/write_back.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "encode/scalar_safety.hpp"
#include "roundtrip/anchors.hpp"
#include "roundtrip/emit.hpp"
#include "roundtrip/node_edits.hpp"
#include "roundtrip/walk.hpp"

namespace qf {

namespace {

// Directive records come only from a load with a directive option, which
// also fills the file table: without one, no tree needs searching for them.
bool has_directive_records(const RoundTripDocument& doc) { return !doc.files.empty(); }

std::string_view file_path(const RoundTripDocument& doc, uint32_t id) {
  return id < doc.files.size() ? std::string_view(doc.files[id]) : std::string_view();
}

// One `!include` record of a node's chain. The innermost record's file owns
// the node's content; the files before it hold the next directive as their
// root.
struct IncludedFile {
  const YamlNode* node;
  const IncludeSource* record;
  bool owns_content;
};

// A node that lists a directory, and the record of that listing.
struct Listing {
  const YamlNode* node;
  const IncludeSource* record;
};

// Every included file of every document, in pre-order (an including file
// before what it includes, a chain from the outside in), and every node
// that lists a directory.
struct FilesRead {
  std::vector<IncludedFile> included;
  std::vector<Listing> listings;
};

FilesRead files_read(const RoundTripDocument& doc) {
  FilesRead out;
  if (!has_directive_records(doc)) return out;
  for (const YamlNode& root : doc.docs)
    walk_tree(root, [&](const YamlNode& n) {
      if (!n.source()) return;
      for (const IncludeSource* s = &*n.source();; s = &s->inner.front()) {
        if (!s->target_file_id) {
          if (s->tag.starts_with("!include_dir_")) out.listings.push_back(Listing{&n, s});
          break;
        }
        out.included.push_back(IncludedFile{&n, s, s->inner.empty()});
        if (s->inner.empty()) break;
      }
    });
  return out;
}

const std::optional<std::string>* loaded_text(const RoundTripDocument& doc, uint32_t id) {
  return id < doc.texts.size() && doc.texts[id] ? &doc.texts[id] : nullptr;
}

// The new text of the file behind an included root: its loaded text while
// its content is unchanged, else the content written anew.
std::string included_file_text(const RoundTripDocument& doc, const YamlNode& root, uint32_t id, bool changed) {
  const std::optional<std::string>* loaded = loaded_text(doc, id);
  if (!changed && loaded) return **loaded;
  std::string first = emit_included_root(root, reads_yaml11_breaks(doc.resolver_mode));
  // A file without a document is stood for by an empty mapping at the
  // directive's position, in the including file.
  const bool held_document = root.span.file_id == id;
  const std::optional<uint64_t> rest =
      id < doc.second_document_offsets.size() ? doc.second_document_offsets[id] : std::nullopt;
  if (!loaded) return first;
  std::string text = splice_first_document(first, **loaded, rest, held_document);
  apply_file_line_ends(text, doc, id);
  return text;
}

// A file of a chain whose root is the next directive: that directive as it
// was written there, never the content it stands for.
std::string chained_file_text(const RoundTripDocument& doc, const IncludeSource& record) {
  if (const std::optional<std::string>* loaded = loaded_text(doc, *record.target_file_id)) return **loaded;
  YamlNode directive;
  if (record.included_root) put_own_fields(directive, *record.included_root);
  directive.set_source(record.inner.front());
  return emit_root(directive, NullStyle::Keyword, reads_yaml11_breaks(doc.resolver_mode));
}

ReadingPlace included_at(const RoundTripDocument& doc, const IncludedFile& f) {
  return ReadingPlace{f.record->at, std::string(file_path(doc, *f.record->target_file_id)), {}};
}

// Adds one included file's text, keeping one write per path: equal texts
// are one write (listed again when `list_each`), different ones a conflict.
std::optional<WriteBackError> add_file(std::vector<PlannedWrite>& plan, const RoundTripDocument& doc,
                                       const IncludedFile& f, std::string text, bool list_each) {
  const uint32_t id = *f.record->target_file_id;
  std::string_view path = file_path(doc, id);
  for (PlannedWrite& w : plan) {
    if (w.path != path) continue;
    if (w.bytes() != text) return conflict_error(doc.files, path, w.place, included_at(doc, f));
    if (list_each) ++w.listed;
    return std::nullopt;
  }
  plan.push_back(PlannedWrite{id, std::string(path), std::move(text), doc.file_identities.get(id), std::nullopt});
  plan.back().place = included_at(doc, f);
  return std::nullopt;
}

// A file the plan writes is read again at every place that read it: each
// place the plan was not made from (`as_loaded`: an inclusion not edited,
// and the files the listings read, whose content is never written) must
// read the written bytes, which are then its loaded text. Bytes are
// compared only for a path read at more than one place.
std::optional<WriteBackError> find_other_reading(const std::vector<PlannedWrite>& plan, const RoundTripDocument& doc,
                                                 const std::vector<IncludedFile>& as_loaded,
                                                 const std::vector<Listing>& listings) {
  if (plan.empty()) return std::nullopt;
  std::unordered_map<std::string_view, const PlannedWrite*> written;
  written.reserve(plan.size());
  for (const PlannedWrite& w : plan) written.emplace(w.path, &w);
  // The place is made only for a refusal.
  auto check = [&](uint32_t id, auto&& place) -> std::optional<WriteBackError> {
    if (id == 0 || id >= doc.files.size()) return std::nullopt;
    auto it = written.find(doc.files[id]);
    if (it == written.end()) return std::nullopt;
    const std::optional<std::string>* loaded = loaded_text(doc, id);
    if (loaded && **loaded == it->second->bytes()) return std::nullopt;
    return conflict_error(doc.files, doc.files[id], it->second->place, place());
  };
  for (const IncludedFile& f : as_loaded)
    if (auto conflict = check(*f.record->target_file_id, [&] { return included_at(doc, f); })) return conflict;
  // A listing's entries are its files' roots (and, named, keys made for
  // them); an entry that is a directive reads its own file, counted above.
  for (const auto& [l, record] : listings) {
    auto listed = [&, record = record](const YamlNode& entry) -> std::optional<WriteBackError> {
      if (entry.source()) return std::nullopt;
      return check(entry.span.file_id, [&] {
        return ReadingPlace{record->at, std::string(file_path(doc, entry.span.file_id)),
                            record->tag + " " + record->target};
      });
    };
    for (const YamlNode& item : l->items)
      if (auto conflict = listed(item)) return conflict;
    for (const MappingEntry& e : l->pairs) {
      if (auto conflict = listed(e.key)) return conflict;
      if (auto conflict = listed(e.value)) return conflict;
    }
  }
  return std::nullopt;
}

// Lines holding only blanks at the end of a text.
size_t trailing_blank_lines(std::string_view text) {
  size_t n = 0;
  size_t end = text.size();  // just past the line break of the line looked at
  while (end >= 2 && text[end - 1] == '\n') {
    const size_t brk = text.rfind('\n', end - 2);
    if (brk == std::string_view::npos) break;
    if (text.substr(brk + 1, end - brk - 1).find_first_not_of(" \t\r\n") != std::string_view::npos) break;
    ++n;
    end = brk + 1;
  }
  return n;
}

WriteBackError needs_path() {
  return WriteBackError{WriteBackError::Kind::NeedsPath, "save() needs a path: this document was not loaded from a file",
                        {}};
}

void sort_by_file_id(std::vector<PlannedWrite>& plan) {
  std::stable_sort(plan.begin(), plan.end(),
                   [](const PlannedWrite& a, const PlannedWrite& b) { return a.file_id < b.file_id; });
}

}  // namespace

bool main_text_changed(const RoundTripDocument& doc) { return !doc.source || roots_have_local_change(doc.docs); }

std::string splice_first_document(std::string_view first, std::string_view loaded,
                                  std::optional<uint64_t> rest_offset, bool held_document) {
  std::string out;
  if (!held_document) {
    out.reserve(loaded.size() + first.size() + 1);
    out.append(loaded);
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(first);
    return out;
  }
  out.assign(first);
  if (rest_offset && *rest_offset < loaded.size()) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    // Blank lines that ended the first document are layout no tree holds.
    for (size_t n = trailing_blank_lines(loaded.substr(0, *rest_offset)), have = trailing_blank_lines(out);
         have < n; ++have)
      out.push_back('\n');
    out.append(loaded.substr(*rest_offset));
  }
  return out;
}

WriteBackError conflict_error(std::span<const std::string> files, std::string_view path,
                              const std::optional<ReadingPlace>& first, const std::optional<ReadingPlace>& second) {
  std::string message = "'";
  message.append(path);
  message.append("' is included more than once with conflicting edits (");
  bool listed = false;
  auto place = [&](const std::optional<ReadingPlace>& p, bool again) {
    if (!p) {
      message.append("saved as the main text");
      return;
    }
    listed = listed || !p->listing.empty();
    if (!p->listing.empty()) message.append("listed by ").append(p->listing).append(" ");
    else if (!again) message.append("included ");
    if (p->path != path) message.append("as '").append(p->path).append("' ");
    const std::string_view file = p->at.file < files.size() ? std::string_view(files[p->at.file]) : "";
    message.append("at ");
    if (file.empty()) message.append("the main text");
    else message.append(file);
    message.append(", line ").append(std::to_string(p->at.line + 1));
  };
  place(first, false);
  message.append(" and ");
  place(second, first && first->listing.empty());
  message.append("): ");
  if (!first || !second) message.append("save the main text to another path");
  else if (listed) message.append("a listed copy cannot be edited, so undo the edit of the included copy or include "
                                  "the file only once");
  else message.append("make the same edit at every place, or include the file once");
  message.append("; write-back cannot store two different versions of one file");
  return WriteBackError{WriteBackError::Kind::Conflict, std::move(message), std::string(path)};
}

std::optional<WriteBackError> find_unwritable_edit(const RoundTripDocument& doc) {
  // Who owns what is being walked: a file, or nothing below the last record
  // that reads no file (reported with the file holding that record). An
  // `!include` met below such a record gives ownership to its file again.
  struct Owner {
    uint32_t file = 0;
    const IncludeSource* blocker = nullptr;
  };
  struct Frame {
    const YamlNode* node;
    Owner owner;
  };
  auto refusal = [&doc](const Owner& owner) {
    std::string message = "cannot write back an edit inside '";
    message.append(owner.blocker->tag).append(" ").append(owner.blocker->target);
    message.append("': only the main text and files read by !include are written");
    return WriteBackError{WriteBackError::Kind::Unwritable, std::move(message),
                          std::string(file_path(doc, owner.file))};
  };
  if (!has_directive_records(doc)) return std::nullopt;
  std::vector<Frame> stack;
  for (size_t i = doc.docs.size(); i-- > 0;) stack.push_back({&doc.docs[i], Owner{}});
  while (!stack.empty()) {
    auto [node, owner] = stack.back();
    stack.pop_back();
    Owner content = owner;
    if (const std::optional<IncludeSource>& source = node->source()) {
      // Down a chain, each `!include` moves ownership to its file, until a
      // record that reads no file (held by the file before it).
      for (const IncludeSource* s = &*source;; s = &s->inner.front()) {
        if (!s->target_file_id) {
          content.blocker = s;
          break;
        }
        content.file = *s->target_file_id;
        content.blocker = nullptr;
        if (s->inner.empty()) break;
      }
      // The node's anchor, comments and markers are the directive's, in the
      // file that holds it; its own items and pairs are the content's.
      const bool fields = directive_fields_edited(*node);
      if (owner.blocker && fields) return refusal(owner);
      if (content.blocker && node->comments().modified && source->content_edited) return refusal(content);
    } else if (owner.blocker && node->comments().modified) {
      return refusal(owner);
    }
    for (size_t i = node->pairs.size(); i-- > 0;) {
      stack.push_back({&node->pairs[i].value, content});
      stack.push_back({&node->pairs[i].key, content});
    }
    for (size_t i = node->items.size(); i-- > 0;) stack.push_back({&node->items[i], content});
  }
  return std::nullopt;
}

std::optional<WriteBackError> find_unbound_alias(const RoundTripDocument& doc) {
  // Without directive records the document is one scope, where the edits
  // keep every alias bound.
  if (!has_directive_records(doc)) return std::nullopt;
  for (const YamlNode& root : doc.docs) {
    std::optional<UnboundAlias> a = first_unbound_alias(root);
    if (!a) continue;
    const std::string_view file = file_path(doc, a->scope.file);
    std::string message = "cannot write back alias '*";
    message.append(a->alias->text.sv()).append("' in ").append(file).append(": ");
    if (a->definition) {
      const std::string_view anchor_file = file_path(doc, a->definition->file);
      message.append(other_file_anchor_message(a->alias->text.sv(), anchor_file, file, anchor_file == file));
    } else {
      message.append("no anchor '&").append(a->alias->text.sv()).append("' is defined before it in that file");
    }
    return WriteBackError{WriteBackError::Kind::Unwritable, std::move(message), std::string(file)};
  }
  return std::nullopt;
}

WritePlan plan_save(const RoundTripDocument& doc, const std::optional<std::string>& path, bool unmarked) {
  if (!unmarked) {
    unmarked = true;
    for (const YamlNode& root : doc.docs) unmarked = unmarked && !subtree_is_modified(root);
  }
  std::vector<PlannedWrite> plan;
  if (unmarked) {
    // No edit anywhere: no included file changed, and the main text is the
    // kept one unless a whole document was deleted.
    if (!path && doc.source) return plan;
    if (!path && !doc.origin) return needs_path();
    const std::string& target = path ? *path : *doc.origin;
    if (doc.source && !doc.declare_yaml_1_2) plan.push_back(PlannedWrite{0, target, {}, std::nullopt, *doc.source});
    else plan.push_back(PlannedWrite{0, target, render_document(doc), std::nullopt, std::nullopt});
    return plan;
  }
  if (auto refusal = find_unwritable_edit(doc)) return std::move(*refusal);
  if (auto refusal = find_unbound_alias(doc)) return std::move(*refusal);
  const FilesRead read = files_read(doc);
  std::vector<IncludedFile> as_loaded;  // not written, but read again
  for (const IncludedFile& f : read.included) {
    const uint32_t id = *f.record->target_file_id;
    if (id >= doc.files.size()) continue;
    if (!f.owns_content || !included_root_changed(*f.node)) {
      as_loaded.push_back(f);
      continue;
    }
    if (auto conflict = add_file(plan, doc, f, included_file_text(doc, *f.node, id, true), true))
      return std::move(*conflict);
  }
  if (auto conflict = find_other_reading(plan, doc, as_loaded, read.listings)) return std::move(*conflict);
  const std::optional<std::string>& target = path ? path : doc.origin;
  if (path || main_text_changed(doc)) {
    if (!target) return needs_path();
    plan.push_back(PlannedWrite{0, *target, render_document(doc), std::nullopt, std::nullopt});
  }
  sort_by_file_id(plan);
  return plan;
}

WritePlan plan_include_files(const RoundTripDocument& doc) {
  if (doc.files.empty())
    return WriteBackError{WriteBackError::Kind::NoIncludes,
                          "document was not loaded with OPT_INCLUDES; nothing to write back", {}};
  if (auto refusal = find_unwritable_edit(doc)) return std::move(*refusal);
  if (auto refusal = find_unbound_alias(doc)) return std::move(*refusal);
  std::vector<PlannedWrite> plan;
  const FilesRead read = files_read(doc);
  for (const IncludedFile& f : read.included) {
    const uint32_t id = *f.record->target_file_id;
    if (id >= doc.files.size()) continue;
    std::string text = f.owns_content ? included_file_text(doc, *f.node, id, included_root_changed(*f.node))
                                      : chained_file_text(doc, *f.record);
    if (auto conflict = add_file(plan, doc, f, std::move(text), false)) return std::move(*conflict);
  }
  if (auto conflict = find_other_reading(plan, doc, {}, read.listings)) return std::move(*conflict);
  sort_by_file_id(plan);
  return plan;
}

}  // namespace qf
