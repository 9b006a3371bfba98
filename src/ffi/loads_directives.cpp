/*
 * Runs the include, secret and environment-variable expansion for one loads call and turns its
 * outcome into host results. load_directive_sources checks the path arguments, builds a directive
 * context from the option bits and expands the text. A failure goes through raise_directive_error,
 * or for a parse failure through raise_parse_failure, which may put an earlier duplicate key in
 * its place. On success the warnings are logged, the missing values are reported, and only then do
 * the documents and per-file tables move into the caller's DirectiveSources.
 */
#include "ffi/loads_directives.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "directives/context.hpp"
#include "ffi/args.hpp"
#include "ffi/core_errors.hpp"
#include "ffi/errors.hpp"
#include "ffi/pyref.hpp"
#include "support/byte_path.hpp"
#include "support/options.hpp"
#include "support/yaml_directive.hpp"

namespace qf::py {

namespace {

namespace d = qf::directives;

bool check_no_nul(const std::optional<std::string>& p, const char* name) {
  // An absent argument passes; a value holding a NUL byte raises ValueError, with a note naming
  // the argument.
  if (!p || p->find('\0') == std::string::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  add_processing_note(name);
  return false;
}

// `duplicate`: a parse error replaced by a duplicate key the plain loader
// meets first in the same file, placed and named alike.
void raise_directive_error(const d::DirectiveError& e, bool duplicate = false) {
  // The path texts are kept in their own vector until the exception is raised, and each frame
  // pairs one of them with the line of its include.
  std::vector<std::string> paths;
  paths.reserve(e.include_stack.size());
  for (const d::IncludeFrame& f : e.include_stack) paths.push_back(path::path_text(f.path));
  std::vector<IncludeFrameView> frames;
  frames.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) frames.push_back(IncludeFrameView{paths[i], e.include_stack[i].line});
  const std::string file = path::path_text(e.file);
  DirectiveErrorView v{e.kind, e.message, std::nullopt, file, frames};
  if (e.position) v.position = std::make_pair(e.position->line, e.position->column);
  v.duplicate_key = duplicate;
  raise(directive_error_to_exception(v));
}

// Under the duplicate-key `error` policy, a syntax error in a file is
// reported as the plain loader reports that file: a duplicate key before
// it comes first. The main text as the road reports its duplicates; an
// included file named as its syntax error is.
void raise_parse_failure(const d::DirectiveContext& ctx, d::DirectiveError& e, const LoadSettings& s,
                         const LoadsArguments& a) {
  // Searches file ids from the end for the failing file. If the file is not listed, id wraps past
  // zero to the largest size_t, so the check below falls back to the plain directive error.
  size_t id = ctx.files.size();
  while (id-- > 0)
    if (ctx.files[id] == e.file) break;
  if (!s.dup_error || id >= ctx.texts.size() || !ctx.texts[id]) return raise_directive_error(e);
  const std::string_view text = *ctx.texts[id];
  ResolverMode mode = s.mode;
  // The main text keeps the call's mode. An included file uses the fixed mode when one is set,
  // else its own %YAML directive (1.1 reads as YAML 1.1, any other version as 1.2), else the
  // default mode.
  if (id > 0) {
    mode = ctx.default_mode;
    if (ctx.fixed_mode) mode = *ctx.fixed_mode;
    else if (std::optional<YamlVersion> v = sniff_yaml_directive(text))
      mode = v->major == 1 && v->minor == 1 ? ResolverMode::Yaml11 : ResolverMode::Yaml12;
  }
  const bool dropped = !a.tags && !a.tag_handler && !s.passthrough;
  std::optional<LoadError> dup = earlier_duplicate_key(text, s, mode, dropped);
  if (!dup) return raise_directive_error(e);
  // In the main text the duplicate is raised as the plain loader raises it; in an included file it
  // takes over the message and position of the directive error, which keeps its file and include
  // stack.
  if (id == 0) {
    raise(load_error_to_exception(*dup));
    return;
  }
  e.message = std::move(dup->message);
  e.position = dup->span;
  raise_directive_error(e, true);
}

bool call_missing_value_callback(PyObject* fn, const d::MissingValue& m, const std::string& file) {
  // Name and path decode with replacement. The zero-based line goes to the callback one-based, and
  // the callback's return value is dropped: only an exception from it fails the call.
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(m.name.data(), static_cast<Py_ssize_t>(m.name.size()), "replace"));
  PyRef path = PyRef::steal(PyUnicode_DecodeUTF8(file.data(), static_cast<Py_ssize_t>(file.size()), "replace"));
  PyRef line = PyRef::steal(PyLong_FromUnsignedLongLong(uint64_t{m.line} + 1));
  if (!name || !path || !line) return false;
  PyRef r = PyRef::steal(PyObject_CallFunctionObjArgs(fn, name.get(), path.get(), line.get(), nullptr));
  return static_cast<bool>(r);
}

bool report(const std::vector<d::MissingValue>& list, PyObject* callback, bool warn, const char* what,
            const char* where) {
  for (const d::MissingValue& m : list) {
    const std::string file = path::path_text(m.file);
    if (callback && !call_missing_value_callback(callback, m, file)) return false;
    if (warn)
      log_warning(std::string(what) + " '" + m.name + "' " + where + " at " + file + ":" +
                  std::to_string(uint64_t{m.line} + 1));
  }
  return true;
}

}  // namespace

bool load_directive_sources(const InputText& text, const LoadSettings& s, const LoadsArguments& a,
                            bool round_trip, DirectiveSources& out) {
  if (!check_no_nul(a.include_dir, "include_dir") || !check_no_nul(a.root_path, "root_path")) return false;
  d::DirectiveContext ctx = d::new_directive_context(a.include_dir ? *a.include_dir : std::string("."),
                                                     (s.option & opt::INCLUDES) != 0,
                                                     (s.option & opt::SECRETS) != 0, (s.option & opt::ENV_VAR) != 0);
  ctx.include_dir_recursive = (s.option & opt::INCLUDE_DIR_RECURSIVE) != 0;
  // Missing values are tolerated when a callback or the warn option is there to report them.
  ctx.tolerate_missing_secrets = a.on_missing_secret || (s.option & opt::SECRET_NOT_FOUND_WARN);
  ctx.tolerate_missing_env_vars = a.on_missing_env_var || (s.option & opt::ENV_VAR_NOT_FOUND_WARN);
  ctx.round_trip = round_trip;
  // Included files read their own %YAML directive as the main text does.
  if (s.option & opt::KESTIL_COMPAT) ctx.fixed_mode = ResolverMode::KestilCompat;
  // Taken from the options alone, so the main text's own %YAML directive does not carry into
  // included files that lack one.
  ctx.default_mode = LoadSettings::from(s.option, std::nullopt).mode;

  d::DirectiveLoad loaded = d::load_with_directives(ctx, text.view(), a.root_path);
  if (!loaded.ok()) {
    if (loaded.error->kind == d::DirectiveErrorKind::Parse) raise_parse_failure(ctx, *loaded.error, s, a);
    else raise_directive_error(*loaded.error);
    return false;
  }
  for (const std::string& w : ctx.warnings) log_warning(w);
  if (!report(ctx.missing_secrets, a.on_missing_secret.get(), (s.option & opt::SECRET_NOT_FOUND_WARN) != 0,
              "secret", "is not defined in any secrets.yaml"))
    return false;
  if (!report(ctx.missing_env_vars, a.on_missing_env_var.get(), (s.option & opt::ENV_VAR_NOT_FOUND_WARN) != 0,
              "environment variable", "is not defined"))
    return false;
  // Outputs move only after every report succeeded, so on failure `out` is left as it was.
  out.docs = std::move(loaded.docs);
  out.files = std::move(ctx.files);
  out.texts = std::move(ctx.texts);
  out.second_document_offsets = std::move(ctx.second_document_offsets);
  out.identities = std::move(ctx.identities);
  out.readings = std::move(ctx.readings);
  return true;
}

}  // namespace qf::py
