#include "ffi/save.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ffi/args.hpp"
#include "ffi/borrow.hpp"
#include "ffi/entry_points.hpp"
#include "ffi/errors.hpp"
#include "ffi/frame.hpp"
#include "ffi/gil.hpp"
#include "ffi/pyref.hpp"
#include "ffi/types/document.hpp"
#include "roundtrip/emit.hpp"
#include "roundtrip/write_back.hpp"
#include "support/atomic_file.hpp"

namespace qf::py {

namespace {

const char* const kSaveParams[] = {"path"};
const ArgSpec kSaveSpec{"QuillfernDocument.save()", kSaveParams, 1, 0, 0, 0};

// A path as text: bytes that are not UTF-8 show as replacement characters.
PyRef path_text(std::string_view path) {
  return PyRef::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
}

// The os module's refusal of a path holding NUL; noted with the argument's
// name when the path came from one.
bool check_no_nul(std::string_view path, const char* arg_name) {
  if (path.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  if (arg_name) add_processing_note(arg_name);
  return false;
}

PyObject* raise_include_error(std::string_view message, std::string_view file) {
  return raise(directive_error_to_exception(
      DirectiveErrorView{DirectiveErrorKind::Include, message, std::nullopt, file, {}}));
}

PyObject* raise_write_back_error(const WriteBackError& e) {
  switch (e.kind) {
    case WriteBackError::Kind::NeedsPath:
    case WriteBackError::Kind::NoIncludes:
      PyErr_SetString(PyExc_ValueError, e.message.c_str());
      return nullptr;
    case WriteBackError::Kind::Unwritable:
    case WriteBackError::Kind::Conflict:
      break;
  }
  return raise_include_error(e.message, e.file);
}

// Moves the planned writes out of `plan`; false with the refusal raised.
bool take_writes(WritePlan& plan, std::vector<PlannedWrite>& out) {
  if (const auto* e = std::get_if<WriteBackError>(&plan)) {
    raise_write_back_error(*e);
    return false;
  }
  out = std::move(std::get<std::vector<PlannedWrite>>(plan));
  return true;
}

// Records the file now at each included path written under every file id
// read from that path (a file included at several places). Other names of
// the file loaded (hard links) still lead to it: their ids keep it.
void refresh_identities(FileIdentities& ids, const std::vector<std::string>& files,
                        const std::vector<PlannedWrite>& plan, const std::vector<FileWrite>& writes,
                        const std::vector<std::optional<FileIdentity>>& now) {
  std::unordered_multimap<std::string_view, uint32_t> by_path;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!now[i] || !writes[i].loaded) continue;
    if (by_path.empty())
      for (uint32_t id = 0; id < files.size(); ++id) by_path.emplace(files[id], id);
    ids.set(plan[i].file_id, *now[i]);
    auto [from, to] = by_path.equal_range(plan[i].path);
    for (auto it = from; it != to; ++it) ids.set(it->second, *now[i]);
  }
}

// Gives the raised exception the attribute `written`: the paths of `plan`
// written before the failure, in order.
void set_written_attribute(const std::vector<PlannedWrite>& plan, const std::vector<size_t>& written) {
  PyObject* exc = take_raised_exception();
  if (!exc) return;
  PyRef list = PyRef::steal(PyList_New(0));
  bool ok = static_cast<bool>(list);
  for (size_t k = 0; ok && k < written.size(); ++k) {
    PyRef text = path_text(plan[written[k]].path);
    ok = text && PyList_Append(list.get(), text.get()) == 0;
  }
  if (!ok || PyObject_SetAttrString(exc, "written", list.get()) < 0) PyErr_Clear();
  restore_raised_exception(exc);
}

// Writes the plan as one unit with the lock released and without the
// document's borrow, so that other threads can edit meanwhile (the plan owns
// what it writes; the file table never changes after the load); `written`
// receives the indexes written. A failure raises `exc_type` "cannot write
// {path}: {why}" ("{path} was written, but its directory could not be
// synced: {why}" once that file is in place), or the conflict error when
// two writes reach one file, with the attribute `written` (the paths
// written before it; their number is in the message). Included files that
// were replaced are recorded as the document's files from then on, whatever
// happens to the document meanwhile: the next write-back must find the
// files this one wrote, and writes the rest.
bool write_plan(FileIdentities& ids, const std::vector<std::string>& files, const std::vector<PlannedWrite>& plan,
                PyObject* exc_type, const char* again, std::vector<size_t>& written) {
  std::vector<FileWrite> writes;
  writes.reserve(plan.size());
  for (const PlannedWrite& w : plan) writes.push_back(FileWrite{w.path, w.bytes(), w.loaded});
  std::optional<BatchFailure> failure = without_gil([&] {
    std::lock_guard<ForkSafeMutex> hold(ids.write_lock());
    // Another write-back of this document may have replaced a file since
    // the plan was made: the file to replace is the one it recorded.
    for (size_t i = 0; i < writes.size(); ++i)
      if (writes[i].loaded) writes[i].loaded = ids.get(plan[i].file_id);
    std::vector<std::optional<FileIdentity>> now;
    std::optional<BatchFailure> f = replace_files(writes, written, &now);
    refresh_identities(ids, files, plan, writes, now);
    return f;
  });
  if (!failure) return true;
  const PlannedWrite& w = plan[failure->index];
  if (failure->error.kind == FileError::Kind::SameFile) {
    const std::optional<ReadingPlace> none;
    const std::optional<ReadingPlace>& other = failure->other < plan.size() ? plan[failure->other].place : none;
    raise(directive_error_to_exception(DirectiveErrorView{
        DirectiveErrorKind::Include, conflict_error(files, w.path, other, w.place).message, std::nullopt, w.path,
        {}}));
  } else {
    PyRef text = path_text(w.path);
    if (!text) return false;
    // The failing file itself renamed: only the sync of its directory failed.
    const bool renamed = !written.empty() && written.back() == failure->index;
    PyRef what = PyRef::steal(renamed ? PyUnicode_FromFormat("%U was written, but its directory could not be synced",
                                                             text.get())
                                      : PyUnicode_FromFormat("cannot write %U", text.get()));
    if (!what) return false;
    if (written.empty()) {
      PyErr_Format(exc_type, "%U: %s", what.get(), failure->error.text.c_str());
    } else {
      PyErr_Format(exc_type,
                   "%U: %s (%zu of %zu files were written before this failure, listed in the "
                   "exception's `written`; the others are unchanged, and %s again writes them once the cause is "
                   "removed)",
                   what.get(), failure->error.text.c_str(), written.size(), plan.size(), again);
    }
  }
  set_written_attribute(plan, written);
  return false;
}

// Whether no node of the document carries an edit mark: found by a search
// of the trees and remembered until the next exclusive borrow ends. The
// caller holds the shared borrow.
bool known_unmarked(PyObject* self, const RoundTripDocument& doc) {
  DocumentObject* d = reinterpret_cast<DocumentObject*>(self);
  const uint64_t stamp = d->borrow.exclusive_releases() + 1;
  if (d->unmarked_at.load(std::memory_order_relaxed) == stamp) return true;
  for (const YamlNode& root : doc.docs)
    if (subtree_is_modified(root)) return false;
  d->unmarked_at.store(stamp, std::memory_order_relaxed);
  return true;
}

// The `doc` argument of the module functions, with its shared borrow.
std::optional<SharedBorrow> borrow_doc_arg(PyObject* doc) {
  if (!is_document_object(doc)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'QuillfernDocument'", Py_TYPE(doc)->tp_name);
    add_processing_note("doc");
    return std::nullopt;
  }
  SharedBorrow b(document_borrow(doc));
  if (!b) {
    add_processing_note("doc");
    return std::nullopt;
  }
  return b;
}

PyObject* g_step_hook = nullptr;  // the callable of set_replace_step_hook_entry

int call_step_hook(ReplaceStep step, const std::string& temp, void*) {
  static const char* const kSteps[] = {"create", "chmod", "write", "sync", "close", "rename", "sync_dir", "unlink"};
  PyGILState_STATE state = PyGILState_Ensure();
  int err = 0;
  if (PyObject* fn = g_step_hook) {
    Py_INCREF(fn);
    PyRef name = PyRef::steal(PyUnicode_FromString(kSteps[static_cast<size_t>(step)]));
    PyRef path = path_text(temp);
    PyRef result;
    if (name && path) result = PyRef::steal(PyObject_CallFunctionObjArgs(fn, name.get(), path.get(), nullptr));
    if (result && result.get() != Py_None) err = static_cast<int>(PyLong_AsLong(result.get()));
    if (PyErr_Occurred()) PyErr_WriteUnraisable(fn);
    Py_DECREF(fn);
  }
  PyGILState_Release(state);
  return err;
}

}  // namespace

PyObject* set_replace_step_hook_entry(PyObject*, PyObject* fn) {
  return guarded([&]() -> PyObject* {
    if (fn != Py_None && !PyCallable_Check(fn)) {
      PyErr_SetString(PyExc_TypeError, "the hook must be callable or None");
      return nullptr;
    }
    Py_XINCREF(fn == Py_None ? nullptr : fn);
    PyObject* old = g_step_hook;
    g_step_hook = fn == Py_None ? nullptr : fn;
    set_replace_step_hook(g_step_hook ? &call_step_hook : nullptr, nullptr);
    Py_XDECREF(old);
    Py_RETURN_NONE;
  });
}

PyObject* document_save(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    CallArgs a;
    if (!parse_args(kSaveSpec, args, nargs, kwnames, a)) return nullptr;
    RoundTripDocument& doc = document_content(self);
    std::vector<PlannedWrite> writes;
    SourceText kept;  // the bytes an unchanged main text is written from
    {
      SharedBorrow borrow(document_borrow(self));
      if (!borrow) return nullptr;
      std::optional<std::string> path;
      if (!is_absent(a[0])) {
        std::string p;
        if (!arg_str(a[0], "path", p) || !check_no_nul(p, "path")) return nullptr;
        path = std::move(p);
      }
      WritePlan plan = plan_save(doc, path, known_unmarked(self, doc));
      if (!take_writes(plan, writes)) return nullptr;
      if (!writes.empty()) note_writes_begun(self);
      kept = doc.source;
    }
    for (const PlannedWrite& w : writes)
      if (!check_no_nul(w.path, nullptr)) return nullptr;  // an origin set with NUL in it
    std::vector<size_t> written;
    if (!write_plan(doc.file_identities, doc.files, writes, PyExc_OSError, "save()", written))
      return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (size_t i : written) {
      PyRef text = path_text(writes[i].path);
      if (!text) return nullptr;
      for (uint32_t n = 0; n < writes[i].listed; ++n)
        if (PyList_Append(list.get(), text.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* dump_includes_entry(const CallArgs& args) {
  std::optional<SharedBorrow> borrow = borrow_doc_arg(args[dump_includes_param::doc]);
  if (!borrow) return nullptr;
  // Accepted as any path argument is, and not needed: the file table holds
  // every included file's path.
  std::optional<std::string> include_dir;
  if (!arg_path(args[dump_includes_param::include_dir], "include_dir", include_dir)) return nullptr;
  RoundTripDocument& doc = document_content(args[dump_includes_param::doc]);
  WritePlan plan = plan_include_files(doc);
  std::vector<PlannedWrite> writes;
  if (!take_writes(plan, writes)) return nullptr;
  if (!writes.empty()) note_writes_begun(args[dump_includes_param::doc]);
  borrow.reset();  // the plan owns its texts: edits may go on while it is written
  std::vector<size_t> written;
  if (!write_plan(doc.file_identities, doc.files, writes, PyExc_ValueError, "dump_includes()",
                  written))
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* dump_includes_map_entry(const CallArgs& args) {
  std::optional<SharedBorrow> borrow = borrow_doc_arg(args[0]);
  if (!borrow) return nullptr;
  WritePlan plan = plan_include_files(document_content(args[0]));
  std::vector<PlannedWrite> writes;
  if (!take_writes(plan, writes)) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const PlannedWrite& w : writes) {
    PyRef key = path_text(w.path);
    PyRef value = PyRef::steal(PyBytes_FromStringAndSize(w.bytes().data(), static_cast<Py_ssize_t>(w.bytes().size())));
    if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace qf::py
