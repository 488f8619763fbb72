// File and symbol vertices and the resolution of a relationship end to a vertex: an explicit id,
// the importing file, a code entity found by name, or else a symbol vertex.
#include "vertices.hpp"

#include "tarnelle.hpp"

#include "py/pyvalue.hpp"
#include "resolution_memo.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

/// "__".join(parts), with str.join's TypeError for a part that is not text.
nb::str join_key(std::initializer_list<nb::handle> parts) {
  nb::list items;
  for (nb::handle part : parts) items.append(part);
  return nb::borrow<nb::str>(nb::str("__").attr("join")(items));
}

nb::object get(nb::handle map, const char* key) { return map.attr("get")(key); }

/// Whether the stored document holds every field of `fields` with an equal value of the same type.
bool holds_fields(nb::handle stored, nb::handle fields) {
  if (!PyDict_Check(stored.ptr())) return false;
  for (auto [name, value] : nb::borrow<nb::dict>(fields)) {
    PyObject* have = PyDict_GetItemWithError(stored.ptr(), name.ptr());  // borrowed
    if (have == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return false;
    }
    if (Py_TYPE(have) != Py_TYPE(value.ptr()) || !qv::py::py_eq(have, value)) return false;
  }
  return true;
}

nb::str base_name_of(nb::handle self, nb::handle name) { return nb::str(self.attr("_base_entity_name")(name)); }

nb::str file_key_of(nb::handle self, nb::handle file_path, nb::handle repo) {
  return nb::str(self.attr("_file_key")(file_path, "repo"_a = repo));
}

}  // namespace

nb::str base_entity_name(nb::handle, nb::handle entity_name) {
  nb::str stripped = is_empty(entity_name) ? nb::str("") : nb::str(qv::py::py_str(entity_name).attr("strip")());
  if (qv::py::py_truthy(stripped.attr("endswith")("]")) &&
      PySequence_Contains(stripped.ptr(), nb::str("[").ptr()) == 1) {
    nb::object parts = stripped.attr("rpartition")("[");  // (prefix, "[", "digits]")
    nb::object suffix = parts[2];
    nb::object inner = nb::steal(PySequence_GetSlice(suffix.ptr(), 0, PySequence_Size(suffix.ptr()) - 1));
    if (!inner.is_valid()) throw nb::python_error();
    if (nb::len(inner) > 0 && qv::py::py_truthy(inner.attr("isdecimal")())) return nb::str(parts[0]);
  }
  return stripped;
}

nb::str file_key(nb::handle, nb::handle file_path, nb::handle repo) {
  if (!is_empty(repo))
    return sanitize_key(nb::str("{}__{}").format(qv::py::py_str(repo), qv::py::py_str(file_path)));
  return sanitize_key(qv::py::py_str(file_path));
}

nb::str file_vertex_id(nb::handle self, nb::handle file_path, nb::handle repo) {
  return nb::str("files/{}").format(file_key_of(self, file_path, repo));
}

nb::dict file_vertex_document(nb::handle key, nb::handle path, nb::handle repo) {
  nb::dict node;
  node["_key"] = key;
  node["path"] = path;
  if (!is_empty(repo)) node["repo"] = repo;
  return node;
}

nb::object ensure_file_node(nb::handle self, nb::handle file_path, nb::handle repo) {
  nb::object files = collection(self, "files");
  nb::str key = file_key_of(self, file_path, repo);
  ResolutionMemo* memo = active_memo(self);
  // a vertex this batch has seen or made exists: no second existence test
  if (memo != nullptr && PySet_Contains(memo->files_present.ptr(), key.ptr()) == 1)
    return nb::str("files/{}").format(key);
  bool present = qv::py::py_truthy(files.attr("has")(key));
  if (!present) {
    try {
      files.attr("insert")(file_vertex_document(key, file_path, repo));
      present = true;
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      nb::str message = nb::str("Failed to upsert file node {}: {}").format(key, error_text(e));
      log_debug(message.c_str());
      if (memo != nullptr) memo->failure_logged = true;
    }
  }
  if (memo != nullptr && present && PySet_Add(memo->files_present.ptr(), key.ptr()) < 0) throw nb::python_error();
  return nb::str("files/{}").format(key);
}

nb::object get_indexed_file_paths(nb::handle self, nb::handle repo) {
  if (!has_collection(self, "files")) return nb::list();
  nb::dict bind_vars;
  bind_vars["repo"] = repo;
  return aql_list(self, "FOR f IN files FILTER f.repo == @repo RETURN f.path", bind_vars);
}

nb::str symbol_key(nb::handle self, nb::handle symbol_name, nb::handle repo, nb::handle kind) {
  nb::object scope = is_empty(repo) ? nb::str("global") : nb::borrow(repo);
  return sanitize_key(join_key({scope, kind, base_name_of(self, symbol_name)}));
}

nb::object ensure_symbol_node(nb::handle self, nb::handle symbol_name, nb::handle repo, nb::handle kind) {
  nb::str base = base_name_of(self, symbol_name);
  nb::str key = nb::str(self.attr("_symbol_key")(base, repo, kind));
  nb::object symbols = collection(self, "symbol_nodes");
  nb::dict node;
  node["_key"] = key;
  node["name"] = base;
  node["kind"] = kind;
  if (!is_empty(repo)) node["repo"] = repo;
  ResolutionMemo* memo = active_memo(self);
  // What the batch already knows of the stored vertex: written by it, or read ahead. Writing the
  // fields a vertex already holds would leave it as it is, so that write is not sent.
  int known = -1;  // -1 unknown (ask), 0 absent, 1 present with other fields
  if (memo != nullptr) {
    nb::object written = memo_get(memo->symbols_written, key);
    if (written.is_valid() && qv::py::py_eq(written, node)) return nb::str("symbol_nodes/{}").format(key);
    if (nb::object stored = memo_get(memo->symbols_stored, key); stored.is_valid()) {
      if (stored.is_none()) {
        known = 0;
      } else if (holds_fields(stored, node)) {
        memo_set(memo->symbols_written, key, node);
        return nb::str("symbol_nodes/{}").format(key);
      } else {
        known = 1;
      }
    }
  }
  try {
    bool exists = known >= 0 ? known == 1 : qv::py::py_truthy(symbols.attr("has")(key));
    if (exists)
      symbols.attr("update")(node);
    else
      symbols.attr("insert")(node);
    if (memo != nullptr) memo_set(memo->symbols_written, key, node);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    nb::str message = nb::str("Failed to upsert symbol node {}: {}").format(key, error_text(e));
    log_debug(message.c_str());
    if (memo != nullptr) {
      memo->failure_logged = true;
      if (PyDict_DelItem(memo->symbols_stored.ptr(), key.ptr()) < 0) PyErr_Clear();  // ask next time
    }
  }
  return nb::str("symbol_nodes/{}").format(key);
}

namespace {

/// Whether the item names that end by an explicit vertex id (which needs no lookup).
bool has_explicit_end(nb::handle item, bool from) {
  PyObject* id = PyDict_GetItemString(item.ptr(), from ? "from_vertex_id" : "to_vertex_id");  // borrowed
  return id != nullptr && !is_empty(id);
}

/// The names the items' ends will be looked up by (an explicit id or an import's source asks
/// nothing) and the keys of the symbol vertices those ends would fall back to, both in first-seen
/// order. A name whose base name or key cannot be computed is left out: it fails its own item later.
void collect_lookups(nb::handle self, nb::handle items, nb::handle repo, nb::dict& names, nb::dict& symbol_keys) {
  nb::str imports("imports");
  for (nb::handle item : items) {
    if (!PyDict_Check(item.ptr())) continue;
    PyObject* rel_type = PyDict_GetItemString(item.ptr(), "type");  // borrowed
    const bool is_import = rel_type != nullptr && PyUnicode_Check(rel_type) && qv::py::py_eq(rel_type, imports);
    for (const char* field : {"from_entity", "to_entity"}) {
      const bool from = field[0] == 'f';
      if ((from && is_import) || has_explicit_end(item, from)) continue;
      PyObject* value = PyDict_GetItemString(item.ptr(), field);  // borrowed
      if (value == nullptr || !PyUnicode_Check(value) || PyUnicode_GET_LENGTH(value) == 0) continue;
      try {
        nb::str base = base_name_of(self, value);
        if (nb::len(base) > 0) names[base] = nb::none();
        symbol_keys[self.attr("_symbol_key")(base, repo, is_import ? "module" : "symbol")] = nb::none();
      } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
      }
    }
  }
}

/// The stored symbol vertices under `keys`, read in one query into the memo.
void prefetch_symbols(nb::handle self, ResolutionMemo& memo, nb::dict keys) {
  if (nb::len(keys) < 2) return;
  nb::dict bind_vars;
  bind_vars["keys"] = nb::list(keys.keys());
  nb::object rows;
  try {
    rows = aql_dicts(self, "FOR s IN symbol_nodes FILTER s._key IN @keys RETURN s", bind_vars);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return;
  }
  for (nb::handle key : keys.keys()) memo.symbols_stored[key] = nb::none();
  for (nb::handle row : rows) {
    nb::object key = get(row, "_key");
    if (memo_get(memo.symbols_stored, key).is_valid()) memo.symbols_stored[key] = row;
  }
}

}  // namespace

void prefetch_candidates(nb::handle self, ResolutionMemo& memo, nb::handle items, nb::handle repo) {
  nb::dict names;        // base name -> None
  nb::dict symbol_keys;  // symbol key -> None
  collect_lookups(self, items, repo, names, symbol_keys);
  prefetch_symbols(self, memo, symbol_keys);
  if (nb::len(names) < 2) return;  // one name: the ordinary lookups cost no more
  nb::dict bind_vars;
  bind_vars["names"] = nb::list(names.keys());
  bind_vars["repo"] = repo;
  nb::object rows;
  try {
    rows = aql_dicts(self,
                     "FOR n IN @names FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                     "FILTER e.name == n OR (STARTS_WITH(e.name, CONCAT(n, '[')) AND RIGHT(e.name, 1) == ']') "
                     "SORT e.start_line ASC RETURN { asked: n, id: e._id, name: e.name, file: e.file }",
                     bind_vars);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return;  // every lookup asks on its own, and meets the same fault there
  }
  for (nb::handle name : names.keys()) memo.prefetched[name] = nb::list();
  // SORT keeps the query's order among equal start lines, so each name's rows come out as that
  // name's own candidate query would give them
  for (nb::handle row : rows) {
    nb::object asked = get(row, "asked");
    nb::object bucket = memo_get(memo.prefetched, asked);
    if (!bucket.is_valid()) continue;
    nb::dict candidate;
    candidate["id"] = get(row, "id");
    candidate["name"] = get(row, "name");
    candidate["file"] = get(row, "file");
    nb::borrow<nb::list>(bucket).append(candidate);
  }
  memo.prefetch_repo = nb::borrow(repo);
  memo.prefetch_ready = true;
}

namespace {

/// The candidates of `base` from the batch's prefetched rows, or an invalid object when the memo
/// does not cover this lookup.
nb::object prefetched_candidates(const ResolutionMemo& memo, nb::handle base, nb::handle repo, nb::handle file_path,
                                 nb::handle limit) {
  if (!memo.prefetch_ready) return nb::object();
  if (repo.is_none() != memo.prefetch_repo.is_none()) return nb::object();
  if (!repo.is_none() && !(PyUnicode_Check(repo.ptr()) && qv::py::py_eq(repo, memo.prefetch_repo))) return nb::object();
  if (!file_path.is_none() && !PyUnicode_Check(file_path.ptr())) return nb::object();
  nb::object rows = memo_get(memo.prefetched, base);
  if (!rows.is_valid()) return nb::object();
  Py_ssize_t wanted = PyLong_AsSsize_t(limit.ptr());
  if (wanted == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return nb::object();
  }
  nb::list out;
  for (nb::handle row : rows) {
    if (static_cast<Py_ssize_t>(nb::len(out)) >= wanted) break;
    if (!file_path.is_none()) {
      nb::object file = get(row, "file");  // the query's e.file == @file: equal texts only
      if (!PyUnicode_Check(file.ptr()) || !qv::py::py_eq(file, file_path)) continue;
    }
    if (PyUnicode_Check(get(row, "id").ptr())) out.append(row);
  }
  return out;
}

}  // namespace

nb::object entity_candidates(nb::handle self, nb::handle entity_name, nb::handle repo, nb::handle file_path,
                             nb::handle limit) {
  nb::str base = base_name_of(self, entity_name);
  if (nb::len(base) == 0) return nb::list();
  nb::dict bind_vars;
  bind_vars["repo"] = repo;
  bind_vars["name"] = base;
  bind_vars["file"] = file_path;
  nb::object one = nb::int_(1);
  int below_one = PyObject_RichCompareBool(limit.ptr(), one.ptr(), Py_LT);
  if (below_one < 0) throw nb::python_error();
  bind_vars["limit"] = below_one ? one : nb::borrow(limit);
  // within a relationship batch the stored entities do not change: one query per distinct lookup
  ResolutionMemo* memo = active_memo(self);
  nb::object memo_key;
  if (memo != nullptr) {
    if (nb::object rows = prefetched_candidates(*memo, base, repo, file_path, bind_vars["limit"]); rows.is_valid())
      return rows;
    memo_key = nb::make_tuple(base, repo, file_path, bind_vars["limit"]);
    if (nb::object known = memo_get(memo->candidates, memo_key); known.is_valid()) {
      nb::object copy = nb::steal(PySequence_List(known.ptr()));
      if (!copy.is_valid()) throw nb::python_error();
      return copy;
    }
  }
  nb::object rows = aql_dicts(self,
                              "FOR e IN code_entities FILTER @repo == null OR e.repo == @repo "
                              "FILTER e.name == @name OR (STARTS_WITH(e.name, CONCAT(@name, '[')) "
                              "AND RIGHT(e.name, 1) == ']') "
                              "FILTER @file == null OR e.file == @file "
                              "SORT e.start_line ASC LIMIT @limit RETURN { id: e._id, name: e.name, file: e.file }",
                              bind_vars);
  nb::list candidates;
  for (nb::handle row : rows)
    if (PyUnicode_Check(get(row, "id").ptr())) candidates.append(row);
  if (memo_key.is_valid()) {
    nb::object rows_seen = nb::steal(PySequence_Tuple(candidates.ptr()));
    if (!rows_seen.is_valid()) throw nb::python_error();
    memo_set(memo->candidates, memo_key, rows_seen);
  }
  return candidates;
}

nb::object resolve_entity_vertex(nb::handle self, nb::handle entity_name, nb::handle repo, nb::handle file_hint) {
  if (is_empty(entity_name)) return nb::none();
  // Preference: a match in the hinted file, a unique match in the repository, candidates that all
  // lie in one file (chunks or namesakes of one file: the first by start_line).
  if (!is_empty(file_hint)) {
    nb::object in_file =
        self.attr("_entity_candidates")(entity_name, "repo"_a = repo, "file_path"_a = file_hint, "limit"_a = 1);
    if (nb::len(in_file) > 0) return get(in_file[0], "id");
  }
  nb::object candidates =
      self.attr("_entity_candidates")(entity_name, "repo"_a = repo, "file_path"_a = nb::none(), "limit"_a = 6);
  size_t count = nb::len(candidates);
  if (count == 0) return nb::none();
  if (count == 1) return get(candidates[0], "id");
  nb::object files = nb::steal(PySet_New(nullptr));
  for (nb::handle candidate : candidates) {
    nb::object file = get(candidate, "file");
    nb::object as_text = file.is_none() ? nb::none() : nb::object(qv::py::py_str(file));
    if (PySet_Add(files.ptr(), as_text.ptr()) < 0) throw nb::python_error();
  }
  if (PySet_GET_SIZE(files.ptr()) == 1) return get(candidates[0], "id");
  return nb::none();
}

nb::object resolve_relationship_endpoint(nb::handle self, nb::handle endpoint, nb::handle entity_name,
                                         nb::handle rel_type, nb::handle repo, nb::handle file_path,
                                         nb::handle explicit_vertex_id) {
  // an explicit id, unchecked; its kind comes from its collection part
  if (!is_empty(explicit_vertex_id)) {
    nb::object collection_name = qv::py::py_str(explicit_vertex_id).attr("split")("/", 1)[0];
    std::string_view name = qv::py::py_utf8(collection_name);
    const char* kind = name == "code_entities" ? "code_entity"
                       : name == "files"       ? "file"
                       : name == "symbol_nodes" ? "symbol"
                                                : "custom";
    return nb::make_tuple(explicit_vertex_id, kind);
  }
  const bool imports = qv::py::py_eq(rel_type, nb::str("imports"));
  // the source of an import is the importing file
  if (imports && qv::py::py_eq(endpoint, nb::str("from"))) {
    nb::handle source_file = !is_empty(file_path) ? file_path : entity_name;
    if (!is_empty(source_file))
      return nb::make_tuple(self.attr("_ensure_file_node")(source_file, "repo"_a = repo), "file");
  }
  // a code entity of that name
  nb::object entity = self.attr("_resolve_entity_vertex")(entity_name, "repo"_a = repo, "file_hint"_a = file_path);
  if (!entity.is_none()) return nb::make_tuple(entity, "code_entity");
  // a symbol vertex stands in for it
  nb::object vertex = self.attr("_ensure_symbol_node")(entity_name, "repo"_a = repo,
                                                       "kind"_a = imports ? "module" : "symbol");
  return nb::make_tuple(vertex, "symbol");
}

}  // namespace qv::tarnelle
