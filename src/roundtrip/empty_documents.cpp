/*
 * Writes the empty documents kept before and after a root, each as a "---" line, with a byte-order
 * mark ahead of those whose positions are listed for it.
 */
#include <string>
#include <string_view>
#include <vector>

#include "roundtrip/emit.hpp"

namespace qf {

namespace {

// `count` empty documents, those at the places in `boms` with their marks.
void append_empty(std::string& out, uint32_t count, const std::vector<uint32_t>& boms) {
  size_t next = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Positions in boms are matched in ascending order by one pointer that advances only on a
    // match; boms {0, 2} with count 3 marks the first and third documents.
    if (next < boms.size() && boms[next] == i) {
      out.append(kBom);
      ++next;
    }
    out.append("---\n");
  }
}

}  // namespace

void append_empty_documents_before(std::string& out, const YamlNode& root) {
  const std::optional<EmptyDocuments>& empties = root.empty_documents();
  if (!empties) return;
  append_empty(out, empties->before, empties->boms_before);
  // Directives after a document are only read as the next document's once a "..." line closes the
  // previous one.
  if (empties->before && !root.directives().empty()) out.append("...\n");
  // With empty documents ahead, bom_before_document leaves the root's mark to this point, after
  // them.
  if (empties->before && root.leading_bom) out.append(kBom);
}

void append_empty_documents_after(std::string& out, const YamlNode& root) {
  if (const std::optional<EmptyDocuments>& empties = root.empty_documents())
    append_empty(out, empties->after, empties->boms_after);
}

}  // namespace qf
