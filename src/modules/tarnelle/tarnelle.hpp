// Shared declarations of quorvane.storage.tarnelle: the module handle, settings and logging, the
// calls every operation makes through the instance's Python attributes, and the operations of each
// concern (one source file per concern; tarnelle_module.cpp binds them in class order).
//
// Operations are free functions taking the instance as `self` (an nb::handle): the fields `_client`
// and `_db` live in the instance's __dict__, and calls between operations go through attributes
// (self._aql_list(...), self._resolve_relationship_endpoint(...)), so a host or a test can replace
// any of them on the instance or in a subclass.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "clients/arango/document_writes.hpp"
#include "py/errors.hpp"
#include "py/module_support.hpp"
#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace nb = nanobind;

/// The module object, set once at import. Module slots (`_arango_client`, `settings`, `logger`,
/// `ArangoDBClient`) are looked up on it at call time.
extern nb::handle g_module;

/// The C++ side of ArangoClient holds nothing: all state is in the instance's __dict__.
struct ArangoClient {};

// ---- plumbing (client.cpp) ----

/// getattr(settings, key) through the module's current `settings`.
nb::object setting(const char* key);

/// logger.debug(msg, *args) through the module's current `logger`.
template <typename... Args>
void log_debug(const char* msg, Args&&... args) {
  qv::py::log(g_module, qv::py::LogLevel::debug, msg, std::forward<Args>(args)...);
}

/// self.db (the property, which raises the not-connected error).
nb::object db(nb::handle self);
/// self.db.collection(name)
nb::object collection(nb::handle self, const char* name);
/// self.db.has_collection(name), as a truth value.
bool has_collection(nb::handle self, const char* name);
/// self._aql_list(aql, bind_vars=bind_vars)
nb::object aql_list(nb::handle self, const char* aql, nb::handle bind_vars);
/// self._aql_dicts(aql, bind_vars=bind_vars)
nb::object aql_dicts(nb::handle self, const char* aql, nb::handle bind_vars);

/// The document key rule on a str; TypeError for anything else.
nb::str sanitize_key(nb::handle key);
/// The key rule on UTF-8 text built in C++.
nb::str sanitize_key_utf8(std::string_view text);

/// True for None, "" and other values that test false (the "empty" of the record fields).
bool is_empty(nb::handle value);
/// str(value), or "" when value tests false.
nb::str text_or_empty(nb::handle value);
/// The exception's text, str(exc), for log lines.
nb::str error_text(const nb::python_error& e);
using py::is_ordinary_error;
using py::py_get;
using py::py_getitem;
using py::py_len;

using arango::named_by_key;
using arango::read_if_present;
using arango::update_or_insert;

// The key rule is lossy: two names (repositories, paths) can give one key. A document records the
// name it belongs to, and a stored document that records another name is never answered, replaced
// or deleted for this one (state_support.cpp).

/// True when `doc` (a stored map, or None) records in `field` a non-empty text other than the text
/// of `name`. A document without such a field counts as the caller's.
bool records_other(nb::handle doc, const char* field, nb::handle name);
/// The name `doc` records in `field` when it is a non-empty text, else `name`.
nb::object recorded_or(nb::handle doc, const char* field, nb::handle name);
/// True when `doc`, stored under `key`, is another repository's: it records in `field` a name
/// other than `repo` whose own key, `key_of(name)`, is `key`. A recorded name that gives another
/// key marks no owner that could address the document, so it counts as the caller's.
template <class KeyOf>
bool held_by_other(nb::handle doc, const char* field, nb::handle repo, nb::handle key, KeyOf&& key_of) {
  if (!records_other(doc, field, repo)) return false;
  nb::object own = key_of(recorded_or(doc, field, repo));
  int same = PyObject_RichCompareBool(own.ptr(), key.ptr(), Py_EQ);
  if (same < 0) throw nb::python_error();
  return same == 1;
}
/// "repository 'name'", for messages that name a document's owner.
nb::str describe_repo(nb::handle name);
/// Why `ours` is refused: it would replace the document of `theirs` under `key` in `collection`.
nb::str key_held_text(const char* collection, nb::handle key, nb::handle ours, nb::handle theirs);
/// Raises ValueError with key_held_text.
[[noreturn]] void raise_key_held(const char* collection, nb::handle key, nb::handle ours, nb::handle theirs);

// ---- connection, key rule and query functions (client.cpp) ----
void client_init(nb::handle self);
void client_connect(nb::handle self);
void client_close(nb::handle self);
nb::object client_db(nb::handle self);
nb::object client_coerce_doc(nb::handle self, nb::handle value);
nb::object client_aql_list(nb::handle self, nb::handle aql, nb::handle bind_vars);
nb::object client_aql_dicts(nb::handle self, nb::handle aql, nb::handle bind_vars);
nb::str client_sanitize_key(nb::handle self, nb::handle key);
nb::object get_arango();

}  // namespace qv::tarnelle
