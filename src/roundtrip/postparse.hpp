// Checks and the one rewrite that run over composed source trees: YAML 1.1
// ambiguity warnings, the 1.1-to-1.2 upgrade and the duplicate-key policy.
// Core only: warnings come back as texts and a duplicate as an error record;
// the host side logs and raises them.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/keys.hpp"
#include "resolver/resolver.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/source_readings.hpp"
#include "scanner/token.hpp"

namespace qf {

// What the duplicate-key checks read besides the trees: whether plain
// scalars that look like timestamps are read as timestamps (as the value
// loader then reads them), whether custom tags reach the host (where a tag
// handler or QuillfernTag stands for the value, `!t a` and `a` are two
// keys), how included documents read (each with its own version and
// handles), and the text of each file id, from which a key is placed at its
// "?" or first property as the value loader places it (an empty view where
// the text is not at hand: the key's span then).
struct KeySources {
  bool timestamps = false;
  KeyTags tags = KeyTags::Dropped;
  const SourceReadings* readings = nullptr;
  std::vector<std::string_view> texts;
  std::string_view text(uint32_t file_id) const {
    return file_id < texts.size() ? texts[file_id] : std::string_view();
  }
};

struct PostParseOutcome {
  std::vector<std::string> warnings;  // in the order produced, to be logged
  // "duplicate mapping key: {}" at the later key's start (with dup_error).
  std::optional<ScanError> duplicate;
};

// With yaml11_warn the ambiguity warnings of the main text, with
// included_yaml11_warn those of the included documents that read under 1.1
// rules, then with upgrade the rewrite of every root, then with dup_error
// the first duplicate of the roots in order, else with dup_warn the
// duplicate warnings of all roots. `mode` is the main text's; included
// content reads by sources.readings.
PostParseOutcome apply_post_parse_policies(std::vector<YamlNode>& roots, ResolverMode mode, bool upgrade,
                                           bool dup_error, bool dup_warn, bool yaml11_warn,
                                           const KeySources& sources = {}, bool included_yaml11_warn = false);

// The ambiguity warnings of the nodes that read under 1.1 rules: the main
// text's under `mode` (none under 1.2), an included document's under its
// own mode when it reads under 1.1 rules.
void collect_yaml11_warnings(const YamlNode& node, ResolverMode mode, std::vector<std::string>& out,
                             const SourceReadings* readings = nullptr);
std::vector<std::string> collect_yaml11_warnings_all(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                     const SourceReadings* readings = nullptr);

// Rewrites plain scalars that read differently under the 1.1 rules of `mode`
// and YAML 1.2 to the text that means under 1.2 what they meant under 1.1,
// marking each rewritten node modified (but inside content that no file
// holds, below a directive record other than `!include`). A plain scalar that is a string under
// the 1.1 rules but would read as something else under 1.2 is double-quoted
// instead, so the upgrade never changes a value. Included content is read
// under its own document's mode: a file that declares 1.2 is left as it is.
void upgrade_yaml11_scalars(YamlNode& node, ResolverMode mode, const SourceReadings* readings = nullptr);

// Identity text of a mapping key for duplicate detection: two keys of one
// mapping are duplicates exactly when their texts are equal, which is when
// the value loader's keys are (collections as tuples, numbers by value).
// Strings are length-prefixed so collection keys built from them cannot
// collide. An alias inside `key` stands for the node it names there; the
// duplicate checks below resolve alias keys over their whole tree. Their
// messages name and place a key as the value loader does.
std::string canonical_key_text(const YamlNode& key, ResolverMode mode);

std::optional<ScanError> find_duplicate_key(const YamlNode& node, ResolverMode mode, const KeySources& sources = {});
std::optional<ScanError> first_duplicate_key_error(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                   const KeySources& sources = {});
void duplicate_key_warnings_in_tree(const YamlNode& node, ResolverMode mode, std::vector<std::string>& out,
                                    const KeySources& sources = {});
std::vector<std::string> collect_duplicate_key_warnings(const std::vector<YamlNode>& roots, ResolverMode mode,
                                                        const KeySources& sources = {});

// A key's structure: its text for a scalar, else a debug rendering (Null,
// Alias("a"), Sequence([...]), Mapping([...])); duplicate messages show it
// for a key too large to show by value.
std::string key_display_text(const YamlNode& key);

}  // namespace qf
