// How the documents of included files read: each file with its own %YAML
// version and each document with its own %TAG handles, as the file reads
// when loaded alone. Nodes are found by their file id and offset; the main
// text has no entry (its reading is the load's own).
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "resolver/resolver.hpp"
#include "roundtrip/ast.hpp"
#include "roundtrip/tag_handles.hpp"

namespace qf {

struct DocumentReading {
  uint32_t file_id = 0;
  uint64_t begin = 0;  // the document's text starts here; it runs to the next entry's begin
  ResolverMode mode = ResolverMode::Yaml12;
  // Reads under 1.1 rules by its %YAML directive or, without one, the
  // options: where the 1.1 warnings apply.
  bool yaml_1_1 = false;
  TagHandles handles;
};

class SourceReadings {
 public:
  bool empty() const noexcept { return docs_.empty(); }

  // Documents are added in file id order, each file's in text order.
  void add(DocumentReading r) { docs_.push_back(std::move(r)); }

  // Every entry's mode replaced (a document upgraded to one version).
  void set_mode(ResolverMode mode) {
    for (DocumentReading& d : docs_) d.mode = mode;
  }

  // Whether every included document reads under `mode` (so a check that
  // the main text's mode skips has nothing to do in them either).
  bool all_read_as(ResolverMode mode) const noexcept {
    return std::all_of(docs_.begin(), docs_.end(), [&](const DocumentReading& d) { return d.mode == mode; });
  }
  bool any_yaml_1_1() const noexcept {
    return std::any_of(docs_.begin(), docs_.end(), [](const DocumentReading& d) { return d.yaml_1_1; });
  }

  // Where a node reads: its own place, or for a !secret copy the value it
  // copies.
  static std::pair<uint32_t, uint64_t> place_of(const YamlNode& n) noexcept {
    if (n.has_extra() && n.source())
      if (std::optional<std::pair<uint32_t, uint64_t>> at = n.source()->content_read_at()) return *at;
    return {n.span.file_id, n.span.offset};
  }

  // The reading of the document that holds `offset` in file `file_id`, and
  // the end of that document's range in `end`; nullptr when the file has
  // none.
  const DocumentReading* find(uint32_t file_id, uint64_t offset, uint64_t& end) const {
    if (docs_.empty()) return nullptr;
    auto after = std::upper_bound(docs_.begin(), docs_.end(), std::pair(file_id, offset),
                                  [](const std::pair<uint32_t, uint64_t>& k, const DocumentReading& d) {
                                    return k.first < d.file_id || (k.first == d.file_id && k.second < d.begin);
                                  });
    if (after == docs_.begin()) return nullptr;
    const DocumentReading& hit = *(after - 1);
    if (hit.file_id != file_id) return nullptr;
    end = after != docs_.end() && after->file_id == file_id ? after->begin : std::numeric_limits<uint64_t>::max();
    return &hit;
  }

  // The mode a node reads under: its document's, else `main`'s.
  ResolverMode mode_of(const YamlNode& n, ResolverMode main) const {
    const auto [file, offset] = place_of(n);
    uint64_t end = 0;
    const DocumentReading* d = find(file, offset, end);
    return d ? d->mode : main;
  }

 private:
  std::vector<DocumentReading> docs_;
};

// The readings of node after node of one tree. The document last found is
// kept: a walk meets a document's nodes one after another.
class ReadingCursor {
 public:
  explicit ReadingCursor(const SourceReadings* readings) noexcept : readings_(readings) {}

  // The reading of the included document the node stands in; nullptr for
  // the main text (or without readings).
  const DocumentReading* at(const YamlNode& n) {
    if (!readings_) return nullptr;
    const auto [file, offset] = SourceReadings::place_of(n);
    if (file != file_ || offset < begin_ || offset >= end_) {
      uint64_t end = 0;
      file_ = file;
      here_ = readings_->find(file, offset, end);
      begin_ = here_ ? here_->begin : 0;
      end_ = here_ ? end : std::numeric_limits<uint64_t>::max();
    }
    return here_;
  }

 private:
  const SourceReadings* readings_;
  const DocumentReading* here_ = nullptr;
  uint32_t file_ = std::numeric_limits<uint32_t>::max();
  uint64_t begin_ = 0;
  uint64_t end_ = 0;
};

}  // namespace qf
