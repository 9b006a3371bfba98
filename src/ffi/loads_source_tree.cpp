#include "ffi/loads_source_tree.hpp"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "decode/loader.hpp"
#include "ffi/convert/annotate.hpp"
#include "ffi/convert/roundtrip_values.hpp"
#include "ffi/core_errors.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/gil.hpp"
#include "ffi/loads_directives.hpp"
#include "ffi/pyref.hpp"
#include "ffi/schema_validation.hpp"
#include "roundtrip/composer.hpp"
#include "roundtrip/postparse.hpp"
#include "support/byte_path.hpp"
#include "support/options.hpp"
#include "support/words.hpp"

namespace qf::py {

namespace {

// What composition hands to the later steps. Without directives: the main
// text's roots, and as files only the main text's name when one was given
// (its text is not kept: the pre-pass already covered it).
struct SourceSet {
  std::vector<YamlNode> docs;
  std::vector<std::string> files;                 // by file id; 0 is the main text
  std::vector<std::shared_ptr<const std::string>> texts;  // per file id, when read
  SourceReadings readings;  // how included documents read
};

// Whether the call drops custom tags, as the plain loader is told.
bool tags_dropped(const TagContext& ctx) { return !ctx.tags && !ctx.tag_handler && !ctx.passthrough; }

// The fast loader over a text with only the mode and the complex-key policy,
// as an error check: its values and warnings are dropped unused. Duplicate
// keys are checked on the trees later, so a failure here is replaced by a
// duplicate the plain loader reports before it.
std::optional<LoadError> error_pass(std::string_view text, const LoadSettings& s, bool dropped) {
  DecodeSettings ds;
  ds.mode = s.mode;
  ds.reject_complex_keys = s.reject_complex_keys;
  s.add_directive_rules(ds, false);
  DecodedStream out = decode_documents(text, ds);
  if (out.error && s.dup_error) [[unlikely]]
    if (std::optional<LoadError> dup = earlier_duplicate_key(text, s, s.mode, dropped)) return dup;
  return std::move(out.error);
}

// Before composition, without the interpreter lock (values freed there too).
bool pre_pass(std::string_view text, const LoadSettings& s, bool dropped) {
  std::optional<LoadError> err = without_gil([&] { return error_pass(text, s, dropped); });
  if (!err) return true;
  raise(load_error_to_exception(*err));
  return false;
}

// Every source read besides the main text gets the same check, with the
// lock held, its errors naming the file.
bool check_sources(const SourceSet& set, const LoadSettings& s, bool dropped) {
  for (size_t id = 1; id < set.texts.size(); ++id) {
    if (!set.texts[id]) continue;
    if (std::optional<LoadError> err = error_pass(*set.texts[id], s, dropped)) {
      raise(load_error_to_exception(*err, path::path_text(set.files[id])));
      return false;
    }
  }
  return true;
}

bool compose(std::string_view text, SourceSet& set, const LoadSettings& s, bool dropped) {
  ComposeOptions co;
  // Empty documents count, so the first document is the one the plain road
  // returns (an empty one is None).
  co.keep_empty = true;
  co.keep_comments = false;
  ComposeResult r = compose_text(text, co);
  if (!r.ok()) {
    if (std::optional<LoadError> dup = earlier_duplicate_key(text, s, s.mode, dropped))
      raise(load_error_to_exception(*dup));
    else
      raise(parse_error_to_exception(*r.error));
    return false;
  }
  set.docs = std::move(r.roots);
  return true;
}

// Duplicate keys (an error, or warnings), then the YAML 1.1 warnings; each
// batch logged once it is complete. Included documents read in their own
// terms, and an error in one names its file as the per-source checks do.
// `main` is the main text, for a set that keeps no text of its own. Each
// root reads by `own[i]` when given (a stream's documents), else by `s`.
bool check_documents(const SourceSet& set, std::string_view main, const LoadSettings& s, const TagContext& ctx,
                     const std::vector<LoadSettings>* own = nullptr) {
  const std::vector<YamlNode>& docs = set.docs;
  auto mode_of = [&](size_t i) { return own ? (*own)[i].mode : s.mode; };
  const SourceReadings* readings = set.readings.empty() ? nullptr : &set.readings;
  if (s.dup_error || s.dup_warn) {
    KeySources sources;
    sources.timestamps = s.timestamps;
    // Keys keep their custom tags where the host sees them, as on the plain road.
    sources.tags = tags_dropped(ctx) ? KeyTags::Dropped : KeyTags::Kept;
    sources.readings = readings;
    for (const std::shared_ptr<const std::string>& t : set.texts)
      sources.texts.push_back(t ? std::string_view(*t) : std::string_view());
    if (sources.texts.empty()) sources.texts.push_back(main);
    if (sources.texts[0].empty()) sources.texts[0] = main;
    if (s.dup_error) {
      for (size_t i = 0; i < docs.size(); ++i) {
        if (std::optional<ScanError> dup = find_duplicate_key(docs[i], mode_of(i), sources)) {
          const uint32_t file = dup->span.file_id;
          std::optional<std::string> name;
          if (file > 0 && file < set.files.size()) name = path::path_text(set.files[file]);
          raise(duplicate_key_error_to_exception(*dup, name));
          return false;
        }
      }
    } else {
      std::vector<std::string> warnings;
      for (size_t i = 0; i < docs.size(); ++i) duplicate_key_warnings_in_tree(docs[i], mode_of(i), warnings, sources);
      for (const std::string& w : warnings) log_warning(w);
    }
  }
  // The main text warns when it reads under 1.1 rules; an included document
  // when it does.
  const SourceReadings* warned = (s.option & opt::YAML_1_1_WARN) ? readings : nullptr;
  std::vector<std::string> warnings;
  for (size_t i = 0; i < docs.size(); ++i) {
    const bool yaml11_warn = own ? (*own)[i].yaml11_warn : s.yaml11_warn;
    if (yaml11_warn || (warned && warned->any_yaml_1_1()))
      collect_yaml11_warnings(docs[i], yaml11_warn ? mode_of(i) : ResolverMode::Yaml12, warnings, warned);
  }
  for (const std::string& w : warnings) log_warning(w);
  return true;
}

AnnotateSettings annotate_settings(const LoadSettings& s, const SourceReadings* readings = nullptr) {
  return AnnotateSettings{ValueSettings{s.mode, s.timestamps, readings}, s.annotate_numbers};
}

}  // namespace

PyObject* loads_source_tree(const InputText& text, const LoadSettings& s, const TagContext& ctx,
                            const LoadsArguments& a, PyObject* schema) {
  const bool checked = (s.option & opt::ANNOTATED) || s.reject_complex_keys;
  const bool dropped = tags_dropped(ctx);
  if (checked && !pre_pass(text.view(), s, dropped)) return nullptr;

  SourceSet set;
  if (s.option & kDirectiveOptions) {
    DirectiveSources expanded;
    if (!load_directive_sources(text, s, a, false, expanded)) return nullptr;
    set.docs = std::move(expanded.docs);
    set.files = std::move(expanded.files);
    set.texts.reserve(expanded.texts.size());
    for (std::shared_ptr<const std::string>& t : expanded.texts) set.texts.push_back(std::move(t));
    set.readings = std::move(expanded.readings);
  } else {
    if (!compose(text.view(), set, s, dropped)) return nullptr;
    if (a.root_path) {
      set.files.push_back(*a.root_path);
      set.texts.emplace_back();
    }
  }
  if (checked && !check_sources(set, s, dropped)) return nullptr;
  if (set.docs.empty()) Py_RETURN_NONE;
  if (!check_documents(set, text.view(), s, ctx)) return nullptr;
  // Expanded roots hold other files' text: no shortcut from the main text.
  const bool expanded = (s.option & kDirectiveOptions) != 0;
  const SourceReadings* readings = set.readings.empty() ? nullptr : &set.readings;
  validate_roots(set.docs, schema, s.mode, MergeKeyRule::Loader,
                 expanded ? std::nullopt : std::optional<std::string_view>(text.view()), readings);

  const ValueSettings values{s.mode, s.timestamps, readings};
  if (!(s.option & opt::ANNOTATED)) return document_tree_to_python(set.docs.front(), values, ctx);
  FileNames names;
  names.reserve(set.files.size());
  for (const std::string& f : set.files) names.push_back(path::path_text(f));
  return annotated_tree_to_python(set.docs.front(), names, annotate_settings(s, readings), ctx);
}

PyObject* loads_all_annotated(const InputText& text, const LoadSettings& s, const TagContext& ctx) {
  const bool dropped = tags_dropped(ctx);
  if (!pre_pass(text.view(), s, dropped)) return nullptr;
  SourceSet set;
  if (!compose(text.view(), set, s, dropped)) return nullptr;
  std::vector<LoadSettings> own;
  own.reserve(set.docs.size());
  for (const YamlNode& root : set.docs) own.push_back(s.for_document(declared_version(root.directives())));
  if (!check_documents(set, text.view(), s, ctx, &own)) return nullptr;

  const FileNames no_files;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < set.docs.size(); ++i) {
    PyRef doc = PyRef::steal(annotated_tree_to_python(set.docs[i], no_files, annotate_settings(own[i]), ctx));
    if (!doc || PyList_Append(list.get(), doc.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace qf::py
