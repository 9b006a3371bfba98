// QuillfernDocument: a structure-preserving document returned by
// loads(..., OPT_ROUND_TRIP). No host constructor; carries a borrow flag and
// owns its RoundTripDocument (source trees, tables, kept text, settings).
#pragma once
#include <atomic>
#include <cstdint>

#include "ffi/py.hpp"
#include "ffi/type_cell.hpp"
#include "roundtrip/document.hpp"
#include "support/borrow_flag.hpp"

namespace qf::py {

struct DocumentObject {
  PyObject_HEAD
  BorrowFlag borrow;
  RoundTripDocument* content;  // owned; never null once created
  // borrow.exclusive_releases() + 1 when no node of the content was found
  // to carry an edit mark; 0 when not known. Every edit holds the exclusive
  // borrow, so the finding holds until the count moves.
  std::atomic<uint64_t> unmarked_at;
  // Saves (and dump_includes) that went on to write files, and the count
  // the edits last saw: a node as loaded no longer says what the file
  // holds once a write may have replaced it.
  std::atomic<uint64_t> writes_begun;
  uint64_t writes_seen;  // under the exclusive borrow
};

TypeCell& document_type_cell();

// A new document object owning `content`; nullptr with the host exception
// set when it cannot be made (the content is then released).
PyObject* new_document_object(RoundTripDocument&& content);

// Instance test (subclasses included). Throws qf::InternalError when the
// type object cannot be created.
bool is_document_object(PyObject* o);

inline RoundTripDocument& document_content(PyObject* doc) {
  return *reinterpret_cast<DocumentObject*>(doc)->content;
}
inline BorrowFlag& document_borrow(PyObject* doc) { return reinterpret_cast<DocumentObject*>(doc)->borrow; }

// A save is about to write files of the document.
inline void note_writes_begun(PyObject* doc) {
  reinterpret_cast<DocumentObject*>(doc)->writes_begun.fetch_add(1, std::memory_order_relaxed);
}
// Before an edit, under the exclusive borrow: after a write, what an edit
// compares with is the document as written, not as loaded.
void edits_after_writes(PyObject* doc);

}  // namespace qf::py
