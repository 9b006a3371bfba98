// The content of a round-trip document object: its roots, the source-file
// table, the kept input text and the rendering settings.
#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encode/settings.hpp"  // NullStyle
#include "resolver/resolver.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/line_ends.hpp"
#include "roundtrip/source_readings.hpp"
#include "support/file_identity.hpp"
#include "support/fork_safe_mutex.hpp"

namespace qf {

// A document's own text: a slice of shared bytes (a stream's documents share
// one copy of the stream). Reads like an optional string.
class SourceText {
 public:
  SourceText() = default;
  SourceText(std::string text)  // NOLINT: assigned from texts like the string it stands for
      : bytes_(std::make_shared<const std::string>(std::move(text))), view_(*bytes_) {}
  SourceText(std::string_view text) : SourceText(std::string(text)) {}  // NOLINT
  SourceText(const char* text) : SourceText(std::string(text)) {}       // NOLINT
  SourceText(std::shared_ptr<const std::string> bytes, std::string_view slice)
      : bytes_(std::move(bytes)), view_(slice) {}

  explicit operator bool() const noexcept { return bytes_ != nullptr; }
  bool has_value() const noexcept { return bytes_ != nullptr; }
  std::string_view operator*() const noexcept { return view_; }
  void reset() noexcept {
    bytes_.reset();
    view_ = {};
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::string_view view_;
};

// Per file id: the file that was read, so that write-back replaces that
// file and never one a link swapped in since. Write-back refreshes it (a
// replaced file is a new inode) without holding the document's borrow, so
// that edits can go on while files are written: hence the locks. Nothing
// else in the document refers to it. The locks are held while the
// interpreter lock is not: a child forked meanwhile finds them free.
class FileIdentities {
 public:
  FileIdentities() = default;
  explicit FileIdentities(std::vector<std::optional<FileIdentity>> ids) : ids_(std::move(ids)) {}

  // Held from the check of the files a write-back replaces until their new
  // identities are recorded: two write-backs of one document at once would
  // otherwise each check the identity the other is replacing.
  ForkSafeMutex& write_lock() const noexcept { return *write_lock_; }

  std::optional<FileIdentity> get(uint32_t id) const {
    std::lock_guard<ForkSafeMutex> hold(*lock_);
    return id < ids_.size() ? ids_[id] : std::nullopt;
  }
  // File id `id` is now `now`: its path was written.
  void set(uint32_t id, const FileIdentity& now) {
    std::lock_guard<ForkSafeMutex> hold(*lock_);
    if (id < ids_.size()) ids_[id] = now;
  }

 private:
  std::unique_ptr<ForkSafeMutex> lock_ = std::make_unique<ForkSafeMutex>();
  std::unique_ptr<ForkSafeMutex> write_lock_ = std::make_unique<ForkSafeMutex>();
  std::vector<std::optional<FileIdentity>> ids_;
};

struct RoundTripDocument {
  std::vector<YamlNode> docs;
  // Source-file table: entry i is the path of file id i (0: the main text);
  // empty when nothing was included.
  std::vector<std::string> files;
  std::vector<std::optional<std::string>> texts;  // one per files entry
  // The line ends of each files entry's text (entry 0 unused: the main
  // text's are `line_ends`).
  std::vector<LineEnds> file_line_ends;
  // Per file id: where the loaded text's second document starts, for files
  // of several documents (write-back replaces only the first).
  std::vector<std::optional<uint64_t>> second_document_offsets;
  FileIdentities file_identities;
  // How the included documents read, each in its own terms.
  SourceReadings readings;
  // The decoded input, so that an unchanged document renders byte for byte
  // (dropped once the document is re-emitted from its trees).
  SourceText source;
  // The bytes the trees' texts view; kept for the document's lifetime, also
  // after `source` is dropped.
  std::shared_ptr<const std::string> kept_text;
  // The line ends of the decoded input, which an edited document is
  // written with; when they are matched by line, the input itself, whose
  // lines keep their own (kept while `source` may be dropped).
  LineEnds line_ends;
  SourceText line_source;
  std::optional<std::string> origin;
  bool prefer_double_quotes = true;
  bool declare_yaml_1_2 = false;
  bool resolve_timestamps = false;
  NullStyle null_style = NullStyle::Default;
  ResolverMode resolver_mode = ResolverMode::Yaml12;
  // The host layer's objects for what numbered directive nodes read
  // (opaque here; made and released by the host layer, under its lock).
  std::shared_ptr<void> host_readings;
};

}  // namespace qf
