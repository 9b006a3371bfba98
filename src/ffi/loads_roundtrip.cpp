/*
 * Builds editable document objects from a text for loads and loads_all. Each road composes trees
 * that keep their source, runs the post-parse policies for duplicate keys and YAML 1.1 warnings,
 * packs trees and text into a RoundTripDocument with make_content, and wraps that as a host
 * object. loads_round_trip either expands directives first, carrying each read file's text, line
 * ends and identity into the document, or composes the main text alone; after that it validates
 * against the schema. loads_all_round_trip composes the stream once and gives each document its
 * own object, its own %YAML reading and its own slice of the shared text, cut by slice_bounds.
 */
#include "ffi/loads_roundtrip.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "encode/null_style.hpp"
#include "ffi/convert/reading_objects.hpp"
#include "ffi/core_errors.hpp"
#include "ffi/errors.hpp"
#include "ffi/loads_directives.hpp"
#include "ffi/pyref.hpp"
#include "ffi/schema_validation.hpp"
#include "ffi/types/document.hpp"
#include "roundtrip/composer.hpp"
#include "roundtrip/document.hpp"
#include "roundtrip/postparse.hpp"
#include "support/byte_path.hpp"
#include "support/internal_error.hpp"
#include "support/options.hpp"
#include "support/words.hpp"

namespace qf::py {

namespace {

bool check_null_options(uint64_t option, NullStyle& style) {
  // Asking for both keyword and tilde nulls raises ValueError instead of choosing one.
  NullStyleChoice c = null_style_from_options(option);
  if (c.conflict) {
    PyErr_SetString(PyExc_ValueError, "OPT_NULL_AS_KEYWORD and OPT_NULL_AS_TILDE are mutually exclusive");
    return false;
  }
  style = c.style;
  return true;
}

// What the duplicate-key policy reads besides the trees: the text of each
// file id, and how included documents read. Custom tags never reach this
// road's values, so they take no part in a key.
KeySources key_sources(const LoadSettings& s, std::vector<std::string_view> texts,
                       const SourceReadings* readings = nullptr) {
  KeySources k;
  k.timestamps = s.timestamps;
  k.texts = std::move(texts);
  k.readings = readings && !readings->empty() ? readings : nullptr;
  return k;
}

// Logs the pass's warnings, then raises its duplicate-key error if any, one
// in an included file naming it (`files` by file id).
bool post_parse(std::vector<YamlNode>& roots, ResolverMode mode, const LoadSettings& s, bool yaml11_warn,
                const KeySources& sources, const std::vector<std::string>& files = {}) {
  const bool upgrade = (s.option & opt::UPGRADE_1_1) != 0;
  PostParseOutcome o = apply_post_parse_policies(roots, mode, upgrade, s.dup_error, s.dup_warn, yaml11_warn, sources,
                                                 (s.option & opt::YAML_1_1_WARN) != 0);
  for (const std::string& w : o.warnings) log_warning(w);
  if (o.duplicate) {
    // A duplicate in the main text (file id 0), or one whose id lies outside `files`, is raised
    // without a file name; loads_all passes no files at all.
    const uint32_t file = o.duplicate->span.file_id;
    std::optional<std::string> name;
    if (file > 0 && file < files.size()) name = path::path_text(files[file]);
    raise(duplicate_key_error_to_exception(*o.duplicate, name));
    return false;
  }
  return true;
}

RoundTripDocument make_content(std::vector<YamlNode>&& roots, const std::shared_ptr<const std::string>& kept,
                               std::string_view source, const LoadSettings& s, ResolverMode mode, NullStyle nulls) {
  RoundTripDocument d;
  d.docs = std::move(roots);
  d.source = SourceText(kept, source);
  d.kept_text = kept;
  d.line_ends = line_ends_of(source);
  if (d.line_ends.by_line) d.line_source = d.source;
  d.prefer_double_quotes = (s.option & opt::SINGLE_QUOTES) == 0;
  d.declare_yaml_1_2 = (s.option & opt::UPGRADE_1_1) != 0;
  d.resolve_timestamps = s.timestamps;
  d.null_style = nulls;
  // Under OPT_UPGRADE_1_1 the document both declares and resolves as YAML 1.2, whatever mode it
  // was read in.
  d.resolver_mode = d.declare_yaml_1_2 ? ResolverMode::Yaml12 : mode;
  return d;
}

// A text that does not compose: its syntax error, or under the duplicate-key
// `error` policy a duplicate the plain loader meets before it.
PyObject* raise_compose_failure(std::string_view text, const ScanError& err, const LoadSettings& s,
                                const LoadsArguments* args) {
  // Custom tags count as dropped unless tags or a handler was passed (loads_all passes no
  // arguments) or passthrough is on. A duplicate key that the plain loader meets first wins over
  // the syntax error.
  const bool dropped = !(args && (args->tags || args->tag_handler)) && !s.passthrough;
  if (std::optional<LoadError> dup = earlier_duplicate_key(text, s, s.mode, dropped))
    return raise(load_error_to_exception(*dup));
  return raise(parse_error_to_exception(err));
}

// Document boundaries for slicing: the composer's start offsets and the text
// length. A start preceded on its line by blanks only (after the document's
// byte-order mark, if it has one) moves back to the line start, so no slice
// ends in a next document's indentation or holds its byte-order mark.
std::vector<uint64_t> slice_bounds(std::string_view text, const std::vector<uint64_t>& starts) {
  // With the text length appended, n starts give n+1 bounds. The first bound becomes 0, so the
  // first slice also holds anything before the first document.
  std::vector<uint64_t> b(starts);
  b.push_back(text.size());
  if (!b.empty()) b.front() = 0;
  for (size_t i = 1; i + 1 < b.size(); ++i) {
    uint64_t p = std::min<uint64_t>(b[i], text.size());
    while (p > b[i - 1] && (text[p - 1] == ' ' || text[p - 1] == '\t')) --p;
    if (p >= b[i - 1] + 3 && text.substr(p - 3, 3) == "\xEF\xBB\xBF") p -= 3;
    if (p == b[i - 1] || text[p - 1] == '\n' || text[p - 1] == '\r') b[i] = p;
    else b[i] = std::min<uint64_t>(b[i], text.size());
  }
  return b;
}

}  // namespace

PyObject* loads_round_trip(const InputText& text, const LoadSettings& s, PyObject* schema, const LoadsArguments* args) {
  NullStyle nulls = NullStyle::Default;
  if (!check_null_options(s.option, nulls)) return nullptr;
  // With includes, secrets or environment variables the trees come from the directive expansion,
  // which runs with round_trip set.
  if (s.option & kDirectiveOptions) {
    DirectiveSources expanded;
    if (!load_directive_sources(text, s, *args, true, expanded)) return nullptr;
    std::vector<std::string_view> texts;
    for (const std::shared_ptr<const std::string>& t : expanded.texts)
      texts.push_back(t ? std::string_view(*t) : std::string_view());
    // Duplicate keys are checked against each read file's text by file id, an unread file counting
    // as an empty view, so a duplicate in an included file can name that file.
    if (!post_parse(expanded.docs, s.mode, s, s.yaml11_warn, key_sources(s, std::move(texts), &expanded.readings),
                    expanded.files))
      return nullptr;
    // The main text is copied once, and the document's source views this same copy.
    auto kept = std::make_shared<const std::string>(text.view());
    RoundTripDocument content = make_content(std::move(expanded.docs), kept, *kept, s, s.mode, nulls);
    content.files = std::move(expanded.files);
    content.texts.reserve(expanded.texts.size());
    content.file_line_ends.reserve(expanded.texts.size());
    for (const std::shared_ptr<const std::string>& t : expanded.texts) {
      content.texts.emplace_back(*t);
      content.file_line_ends.push_back(line_ends_of(*t));
    }
    content.second_document_offsets = std::move(expanded.second_document_offsets);
    content.file_identities = FileIdentities(std::move(expanded.identities));
    content.readings = std::move(expanded.readings);
    // An upgraded document reads as 1.2 throughout, its included files too.
    if (content.declare_yaml_1_2) content.readings.set_mode(ResolverMode::Yaml12);
    // No main-text shortcut is given, since expanded roots hold other files' text.
    validate_roots(content.docs, schema, content.resolver_mode, MergeKeyRule::Loader, std::nullopt,
                   content.readings.empty() ? nullptr : &content.readings);
    number_readings(content);
    return new_document_object(std::move(content));
  }
  ComposeResult r = compose_kept_text(std::make_shared<const std::string>(text.view()), ComposeOptions{});
  if (!r.ok()) return raise_compose_failure(text.view(), *r.error, s, args);
  if (!post_parse(r.roots, s.mode, s, s.yaml11_warn, key_sources(s, {std::string_view(*r.text)}))) return nullptr;
  RoundTripDocument content = make_content(std::move(r.roots), r.text, *r.text, s, s.mode, nulls);
  validate_roots(content.docs, schema, content.resolver_mode, MergeKeyRule::Loader,
                 std::optional<std::string_view>(*content.source));
  return new_document_object(std::move(content));
}

PyObject* loads_all_round_trip(const InputText& text, const LoadSettings& s) {
  ComposeOptions co;
  co.keep_empty = true;
  co.per_document_comments = true;
  ComposeResult r = compose_kept_text(std::make_shared<const std::string>(text.view()), co);
  const std::string_view all = *r.text;
  if (!r.ok()) return raise_compose_failure(text.view(), *r.error, s, nullptr);
  // slice_bounds turns n starts into the n+1 bounds the loop reads, so each root needs exactly one
  // start.
  if (r.document_starts.size() != r.roots.size()) throw InternalError("document starts do not match the roots");
  const std::vector<uint64_t> bounds = slice_bounds(all, r.document_starts);
  const KeySources sources = key_sources(s, {all});

  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < r.roots.size(); ++i) {
    std::string_view slice = all.substr(bounds[i], bounds[i + 1] - bounds[i]);
    // Each document resolves under its own %YAML directive, while the option bits still come from
    // the call's settings.
    const LoadSettings own = s.for_document(declared_version(r.roots[i].directives()));
    std::vector<YamlNode> one;
    one.push_back(std::move(r.roots[i]));
    // Each pass sees one root, so keys are checked one document at a time.
    if (!post_parse(one, own.mode, s, own.yaml11_warn, sources)) return nullptr;
    NullStyle nulls = NullStyle::Default;
    if (!check_null_options(s.option, nulls)) return nullptr;
    // All documents share the composed text, and each object views only its own slice of it.
    PyRef doc = PyRef::steal(new_document_object(make_content(std::move(one), r.text, slice, s, own.mode, nulls)));
    if (!doc) return nullptr;
    // On any failure the partly built list is released by its PyRef and nullptr is returned.
    if (PyList_Append(list.get(), doc.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace qf::py
