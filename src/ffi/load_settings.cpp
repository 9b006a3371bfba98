/*
 * Turns the option word and an optional %YAML directive into LoadSettings, gives a stream's
 * decoder the rules for documents that carry their own directive, and holds the shared front-step
 * helpers. These helpers refuse a bad `tags` argument, re-decode a failed text to find an earlier
 * duplicate key, and raise the positioned exception of a loader failure.
 */
#include "ffi/load_settings.hpp"

#include <utility>

#include "ffi/errors.hpp"
#include "support/options.hpp"

namespace qf::py {

LoadSettings LoadSettings::derived(uint64_t w, std::optional<YamlVersion> directive) noexcept {
  LoadSettings s;
  s.option = w;
  // Only a directive of exactly 1.1 selects 1.1. For example, %YAML 1.2 reads as 1.2 even with
  // OPT_YAML_1_1 set.
  if (directive)
    s.yaml_1_1 = directive->major == 1 && directive->minor == 1;
  else
    s.yaml_1_1 = (w & (opt::YAML_1_1 | opt::KESTIL_COMPAT | opt::UPGRADE_1_1)) != 0;
  // OPT_KESTIL_COMPAT picks its mode even under a %YAML 1.2 directive, where yaml_1_1 stays false.
  if (w & opt::KESTIL_COMPAT)
    s.mode = ResolverMode::KestilCompat;
  else if (s.yaml_1_1)
    s.mode = ResolverMode::Yaml11;
  else
    s.mode = ResolverMode::Yaml12;
  s.timestamps = (w & (opt::KESTIL_COMPAT | opt::TIMESTAMPS)) != 0;
  s.yaml11_warn = (w & opt::YAML_1_1_WARN) && s.yaml_1_1;
  s.dup_error = (w & opt::DUPLICATE_KEYS_ERROR) != 0;
  // The error policy wins: with both duplicate-key bits set, no warning is given.
  s.dup_warn = (w & opt::DUPLICATE_KEYS_WARN) && !s.dup_error;
  s.reject_complex_keys = (w & opt::REJECT_COMPLEX_KEYS) != 0;
  s.passthrough = (w & opt::PASSTHROUGH_TAG) != 0;
  s.annotate_numbers = (w & opt::ANNOTATE_NUMBERS) != 0;
  return s;
}

void LoadSettings::add_directive_rules(DecodeSettings& ds, bool warnings) const noexcept {
  if (!by_document) return;
  const LoadSettings v11 = derived(option, YamlVersion{1, 1});
  // Version 1.2 stands for any directive other than 1.1, since derived() only tests for 1.1.
  const LoadSettings other = derived(option, YamlVersion{1, 2});
  ds.by_directive = true;
  ds.yaml_1_1_directive = {v11.mode, warnings && v11.yaml11_warn};
  ds.other_directive = {other.mode, warnings && other.yaml11_warn};
}

bool refuse_tags_argument() {
  PyErr_SetString(PyExc_TypeError, "tags must be a dict (or Tags) mapping each tag name to a callable");
  return false;
}

std::optional<LoadError> earlier_duplicate_key(std::string_view text, const LoadSettings& s, ResolverMode mode,
                                               bool custom_tags_dropped) {
  // The text is decoded again only under the error policy.
  if (!s.dup_error) return std::nullopt;
  DecodeSettings ds = s.decode_settings();
  ds.mode = mode;
  ds.custom_tags_dropped = custom_tags_dropped;
  // The second pass logs nothing, so warnings of the first pass are not repeated.
  ds.dup_warn = false;
  ds.yaml11_warn = false;
  ds.yaml_1_1_directive.yaml11_warn = ds.other_directive.yaml11_warn = false;
  DecodedStream out = decode_documents(text, ds);
  // Success or any other error kind yields nothing.
  if (!out.error || out.error->kind != LoadErrorKind::DuplicateKey) return std::nullopt;
  return std::move(out.error);
}

PyObject* raise_load_error(const LoadError& error, std::optional<std::string_view> file) {
  ExcClass cls = ExcClass::ParseError;
  switch (error.kind) {
    case LoadErrorKind::Parse: cls = ExcClass::ParseError; break;
    case LoadErrorKind::DuplicateKey: cls = ExcClass::DuplicateKeyError; break;
    case LoadErrorKind::ComplexKey: cls = ExcClass::ComplexKeyError; break;
  }
  return raise(position_error(cls, error.message, error.span.line, error.span.column, file));
}

}  // namespace qf::py
