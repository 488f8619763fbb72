// Code entities: the single unfenced upsert and the fenced batch upsert, whose check, ratchet and
// entity writes are one AQL query; StaleFenceTokenError for rejected writers.
#include "entities.hpp"

#include "tarnelle.hpp"

#include "py/coro.hpp"
#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

// The whole fenced write as one query, so the database runs the check, the ratchet of the
// repository's fencing fields and the entity writes as one unit: a rejected pair writes nothing.
// Recording a fence alone (`_record_fence`) runs this same query with no entities, so the
// comparison, the key and the ratchet have one source.
constexpr const char* kFencedUpsertQuery = R"AQL(
LET repo_doc = DOCUMENT("repos", @repo_key)
LET current_token = (repo_doc != null && HAS(repo_doc, "last_lock_token") && repo_doc.last_lock_token != null)
  ? TO_NUMBER(repo_doc.last_lock_token) : null
LET current_owner_id = repo_doc != null ? repo_doc.last_lock_owner_id : null
LET stale_token = current_token != null && @lock_token < current_token
LET owner_conflict = @lock_owner_id != null && current_token != null && @lock_token == current_token
  && current_owner_id != null && current_owner_id != @lock_owner_id
// The key rule is lossy: a document that records another repository's name may not be this one's
// (the caller decides, and asks again without the test when the name is not another owner's).
LET held_by = (@check_owner && repo_doc != null && IS_STRING(repo_doc.name) && repo_doc.name != ""
  && repo_doc.name != @repo) ? repo_doc.name : null
LET accepted = held_by == null && !stale_token && !owner_conflict
LET ratchet = (
  FOR unused IN (accepted ? [1] : [])
    UPSERT { _key: @repo_key }
    INSERT { _key: @repo_key, name: @repo, last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
             lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    UPDATE { last_lock_token: @lock_token, last_lock_owner_id: @lock_owner_id,
             lock_fenced_at: DATE_ISO8601(DATE_NOW()) }
    IN repos
    RETURN 1
)
LET writes = (
  FOR entity IN (accepted ? @entities : [])
    LET doc = MERGE(entity, { _key: TO_STRING(entity._key) })
    UPSERT { _key: doc._key }
    INSERT doc
    UPDATE UNSET(doc, "_key")
    IN code_entities
    RETURN 1
)
RETURN {
  accepted: accepted,
  stale_token: stale_token,
  owner_conflict: owner_conflict,
  current_token: current_token,
  current_owner_id: current_owner_id,
  written: LENGTH(writes),
  held_by: held_by
}
)AQL";

void check_lock_token(nb::handle lock_token) {
  int negative = PyObject_RichCompareBool(lock_token.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative) qv::py::raise(PyExc_ValueError, "lock_token must be non-negative");
}

/// What the fenced query decided: its row once the pair was accepted, or, when the repository's
/// fence document is another repository's (one whose recorded name gives the same key), that
/// name and no row (nothing was written).
struct FencedOutcome {
  nb::object row;
  nb::object held_by;
};

/// Runs the fenced query for `prepared` (entities ready to send, maybe none). A recorded name
/// that gives another key marks no owner that could address the document: the query runs again
/// without the owner check. StaleFenceTokenError when the pair is refused.
FencedOutcome run_fenced_query(nb::handle self, nb::handle repo, nb::handle prepared, nb::handle lock_token,
                               nb::handle lock_owner_id) {
  nb::dict bind_vars;
  bind_vars["repo"] = repo;
  bind_vars["repo_key"] = self.attr("_sanitize_key")(repo);
  bind_vars["entities"] = prepared;
  bind_vars["lock_token"] = lock_token;
  bind_vars["lock_owner_id"] = lock_owner_id;
  bind_vars["check_owner"] = true;
  nb::object rows = aql_dicts(self, kFencedUpsertQuery, bind_vars);
  if (nb::len(rows) > 0) {
    nb::object held_by = rows[0].attr("get")("held_by");
    if (!held_by.is_none()) {
      if (qv::py::py_eq(self.attr("_sanitize_key")(held_by), bind_vars["repo_key"])) return {nb::none(), held_by};
      bind_vars["check_owner"] = false;
      rows = aql_dicts(self, kFencedUpsertQuery, bind_vars);
    }
  }
  if (nb::len(rows) == 0) {
    PyErr_SetString(PyExc_RuntimeError, "Fencing upsert query returned no decision row");
    throw nb::python_error();
  }
  nb::object row = rows[0];
  if (!qv::py::py_truthy(row.attr("get")("accepted"))) {
    nb::object error = g_module.attr("StaleFenceTokenError")(
        "repo"_a = repo, "incoming_token"_a = lock_token, "current_token"_a = row.attr("get")("current_token"),
        "incoming_owner_id"_a = lock_owner_id, "current_owner_id"_a = row.attr("get")("current_owner_id"));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
  }
  return {row, nb::none()};
}

/// The entity key: str(entity["id"]) when the field is present (whatever its value), else
/// str(entity["_key"]) when present, else "".
nb::str entity_key(nb::handle entity) {
  for (const char* field : {"id", "_key"}) {
    nb::str name(field);
    int present = PySequence_Contains(entity.ptr(), name.ptr());
    if (present < 0) throw nb::python_error();
    if (present) return qv::py::py_str(entity[name]);
  }
  return nb::str("");
}

void stale_error_init(nb::handle self, nb::handle repo, nb::handle incoming_token, nb::handle current_token,
                      nb::handle incoming_owner_id, nb::handle current_owner_id) {
  nb::setattr(self, "repo", repo);
  nb::setattr(self, "incoming_token", incoming_token);
  nb::setattr(self, "current_token", current_token);
  nb::setattr(self, "incoming_owner_id", incoming_owner_id);
  nb::setattr(self, "current_owner_id", current_owner_id);
  nb::str message = nb::str("Stale fencing token rejected for repo '{}' (incoming={}, current={}, "
                            "incoming_owner={}, current_owner={})")
                        .format(qv::py::py_str(repo), qv::py::py_str(incoming_token), qv::py::py_str(current_token),
                                qv::py::py_str(incoming_owner_id), qv::py::py_str(current_owner_id));
  nb::handle(PyExc_RuntimeError).attr("__init__")(self, message);
}

/// Pickling: the default form calls the class with the message as its one positional argument,
/// which the keyword-only constructor refuses. Rebuild from the fields instead (through
/// functools.partial, so the class itself is found by name), then restore the instance dict.
nb::object stale_error_reduce(nb::handle self) {
  nb::dict fields;
  for (const char* name : {"repo", "incoming_token", "current_token", "incoming_owner_id", "current_owner_id"})
    fields[name] = nb::getattr(self, name, nb::none());
  nb::object partial = nb::module_::import_("functools").attr("partial");
  nb::object args = nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
  nb::object rebuild = nb::steal(PyObject_Call(partial.ptr(), args.ptr(), fields.ptr()));
  if (!rebuild.is_valid()) throw nb::python_error();
  return nb::make_tuple(rebuild, nb::tuple(), nb::getattr(self, "__dict__", nb::none()));
}

}  // namespace

nb::object create_stale_fence_token_error(nb::handle) {
  nb::dict namespace_;
  namespace_["__doc__"] = "A fenced write whose token is older than the repository's recorded token, or equal "
                          "to it while both owner ids are known and differ.";
  PyObject* type = PyErr_NewException("quorvane.storage.tarnelle.StaleFenceTokenError", PyExc_RuntimeError,
                                      namespace_.ptr());
  if (!type) throw nb::python_error();
  nb::object cls = nb::steal(type);
  nb::setattr(cls, "__init__",
              nb::cpp_function(&stale_error_init, nb::is_method(), nb::kw_only(), "repo"_a.none(),
                               "incoming_token"_a.none(), "current_token"_a.none(), "incoming_owner_id"_a.none(),
                               "current_owner_id"_a.none()));
  nb::setattr(cls, "__reduce__", nb::cpp_function(&stale_error_reduce, nb::is_method()));
  return cls;
}

nb::str upsert_entity(nb::handle self, nb::handle entity) {
  nb::object entities = collection(self, "code_entities");
  nb::str key = entity_key(entity);
  entity["_key"] = key;
  if (qv::py::py_truthy(entities.attr("has")(key)))
    entities.attr("update")(entity);
  else
    entities.attr("insert")(entity);
  return key;
}

nb::object upsert_entities_with_fencing(nb::handle self, nb::handle repo, nb::handle entities, nb::handle lock_token,
                                        nb::handle lock_owner_id) {
  check_lock_token(lock_token);
  if (is_empty(entities)) return nb::int_(0);

  // Prepare the whole batch before anything is sent: one bad entity fails it with nothing written.
  nb::list prepared;
  for (nb::handle entity : entities) {
    nb::dict copy = nb::steal<nb::dict>(PyDict_New());
    if (PyDict_Merge(copy.ptr(), entity.ptr(), 1) < 0) throw nb::python_error();
    nb::str key = entity_key(copy);
    if (nb::len(key) == 0) qv::py::raise(PyExc_ValueError, "entity must include 'id' or '_key'");
    copy["_key"] = key;
    prepared.append(copy);
  }

  auto [row, held_by] = run_fenced_query(self, repo, prepared, lock_token, lock_owner_id);
  if (!held_by.is_none())
    raise_key_held("repos", self.attr("_sanitize_key")(repo), describe_repo(repo), describe_repo(held_by));
  nb::object written = row.attr("get")("written");
  if (written.is_none()) return nb::int_(nb::len(prepared));
  nb::object count = nb::steal(PyNumber_Long(written.ptr()));
  if (!count.is_valid()) throw nb::python_error();
  return count;
}

nb::bool_ record_fence(nb::handle self, nb::handle repo, nb::handle lock_token, nb::handle lock_owner_id) {
  check_lock_token(lock_token);
  return nb::bool_(run_fenced_query(self, repo, nb::list(), lock_token, lock_owner_id).held_by.is_none());
}

}  // namespace qv::tarnelle
