// Relationship edges: the canonical source of an import, the edge key, the resolution status, and
// the single and batched writers. Endpoints are resolved through _resolve_relationship_endpoint.
#include "relationships.hpp"

#include "tarnelle.hpp"

#include "py/pyvalue.hpp"
#include "resolution_memo.hpp"
#include "vertices.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

/// int(value or 0): an integer or a text of digits as that number, a fraction cut toward zero.
nb::object line_number(nb::handle value) {
  // PyNumber_Long raises on None and on an empty text, so these leave as 0 beforehand.
  if (is_empty(value)) return nb::int_(0);
  nb::object number = nb::steal(PyNumber_Long(value.ptr()));
  if (!number.is_valid()) throw nb::python_error();
  return number;
}

/// (vertex id, kind) of one end, through the instance so a subclass or a test can steer it; the
/// reply is unpacked as `vertex_id, kind = ...` unpacks it.
std::pair<nb::object, nb::object> resolve(nb::handle self, const char* endpoint, nb::handle name, nb::handle rel_type,
                                          nb::handle repo, nb::handle file, nb::handle explicit_id) {
  // An empty repository or file is passed as None, so the resolver sees one form of "absent"
  // whichever writer calls it.
  return qv::py::py_unpack_pair(self.attr("_resolve_relationship_endpoint")(
      "endpoint"_a = endpoint, "entity_name"_a = name, "rel_type"_a = rel_type,
      "repo"_a = is_empty(repo) ? nb::none() : nb::borrow(repo), "file_path"_a = is_empty(file) ? nb::none() : nb::borrow(file),
      "explicit_vertex_id"_a = explicit_id));
}

/// self._canonical_relationship_from_entity(from_entity=..., rel_type=..., file_path=...)
nb::object canonical_source(nb::handle self, nb::handle from_entity, nb::handle rel_type, nb::handle file_path) {
  // Called through the instance, so a Python override also decides the source that the writers
  // store.
  return self.attr("_canonical_relationship_from_entity")("from_entity"_a = from_entity, "rel_type"_a = rel_type,
                                                          "file_path"_a = file_path);
}

/// self._relationship_edge_key(repo=..., file_path=..., line=..., from_entity=..., rel_type=..., to_entity=...)
nb::object edge_key(nb::handle self, nb::handle repo, nb::handle file_path, nb::handle line, nb::handle from_entity,
                    nb::handle rel_type, nb::handle to_entity) {
  return self.attr("_relationship_edge_key")("repo"_a = repo, "file_path"_a = file_path, "line"_a = line,
                                             "from_entity"_a = from_entity, "rel_type"_a = rel_type,
                                             "to_entity"_a = to_entity);
}

/// The nine fields both writers start from.
nb::dict edge_document(nb::handle self, nb::handle key, const std::pair<nb::object, nb::object>& from,
                       const std::pair<nb::object, nb::object>& to, nb::handle from_name, nb::handle to_name,
                       nb::handle rel_type) {
  nb::dict doc;
  doc["_key"] = key;
  doc["_from"] = from.first;
  doc["_to"] = to.first;
  doc["from_name"] = from_name;
  doc["to_name"] = to_name;
  doc["type"] = rel_type;
  doc["from_kind"] = from.second;
  doc["to_kind"] = to.second;
  // The status depends on the kinds that resolution returned, so both ends must be resolved before
  // the document is built.
  doc["resolution_status"] = self.attr("_relationship_resolution_status")(from.second, to.second, rel_type);
  return doc;
}

}  // namespace

nb::object canonical_relationship_from_entity(nb::handle, nb::handle from_entity, nb::handle rel_type,
                                              nb::handle file_path) {
  // An import belongs to the file, not to an entity in it: "imports" from "f" in "src/a.py" gives
  // "src/a.py", while "calls" keeps "f". Without a file path the entity stays the source.
  if (qv::py::py_eq(rel_type, nb::str("imports")) && !is_empty(file_path)) return nb::borrow(file_path);
  return nb::borrow(from_entity);
}

nb::str relationship_edge_key(nb::handle, nb::handle repo, nb::handle file_path, nb::handle line,
                              nb::handle from_entity, nb::handle rel_type, nb::handle to_entity) {
  nb::list parts;
  parts.append(is_empty(repo) ? nb::str("global") : nb::borrow(repo));
  parts.append(is_empty(file_path) ? nb::str("unknown") : nb::borrow(file_path));
  parts.append(qv::py::py_str(line));
  // join accepts only text, so the entity names and the type must arrive as str; the line was
  // converted above for that reason.
  parts.append(from_entity);
  parts.append(rel_type);
  parts.append(to_entity);
  return sanitize_key(nb::str("__").attr("join")(parts));
}

nb::str relationship_resolution_status(nb::handle, nb::handle from_kind, nb::handle to_kind, nb::handle rel_type) {
  // For example, type "calls" with kinds "entity" and "symbol" gives "calls:entity_to_symbol".
  return nb::str("{}:{}_to_{}").format(qv::py::py_str(rel_type), qv::py::py_str(from_kind), qv::py::py_str(to_kind));
}

void add_relationship(nb::handle self, nb::handle from_entity, nb::handle to_entity, nb::handle rel_type,
                      nb::handle metadata, nb::handle from_vertex_id, nb::handle to_vertex_id) {
  nb::object edges = collection(self, "relationships");
  // dict() takes any mapping or sequence of pairs and copies it, so the lookups below work on a
  // plain dict; None counts as no metadata.
  nb::object meta = metadata.is_none()
                        ? nb::object(nb::dict())
                        : nb::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), metadata.ptr()));
  if (!meta.is_valid()) throw nb::python_error();

  nb::str repo = text_or_empty(meta.attr("get")("repo"));
  nb::str file = text_or_empty(meta.attr("get")("file"));
  nb::object line = line_number(meta.attr("get")("line"));
  // The canonical source is settled first because the resolution, the key and the stored from_name
  // must all use the same name.
  nb::object source = canonical_source(self, text_or_empty(from_entity), rel_type, file);
  nb::str target = text_or_empty(to_entity);

  auto from = resolve(self, "from", source, rel_type, repo, file, from_vertex_id);
  auto to = resolve(self, "to", target, rel_type, repo, file, to_vertex_id);
  nb::object key = edge_key(self, repo, file, line, source, rel_type, target);
  nb::dict doc = edge_document(self, key, from, to, source, target, rel_type);
  // Metadata is laid over the document last, so an entry named like one of its fields replaces
  // that field. The two vertex id entries are left out of the stored edge.
  for (auto [name, value] : nb::borrow<nb::dict>(meta)) {
    if (qv::py::py_eq(name, nb::str("from_vertex_id")) || qv::py::py_eq(name, nb::str("to_vertex_id"))) continue;
    doc[name] = value;
  }

  // Only the write is guarded: an error while reading metadata, resolving an end or building the
  // key reaches the caller, whereas an ordinary write error is logged and dropped.
  try {
    update_or_insert(edges, key, doc);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    nb::str message = nb::str("Failed to upsert relationship edge {}: {}").format(key, error_text(e));
    log_debug(message.c_str());
  }
}

namespace {

/// resolve(), answered from the batch's memo when the same end was resolved before in this call.
/// Ends with an explicit id cost nothing and are not remembered. A resolution during which a vertex
/// write failed is not remembered either, so the next item asks (and logs) again as it would alone.
std::pair<nb::object, nb::object> resolve_once(nb::handle self, ResolutionMemo& memo, const char* endpoint,
                                               nb::handle name, nb::handle rel_type, nb::handle repo,
                                               nb::handle file, nb::handle explicit_id) {
  if (!is_empty(explicit_id)) return resolve(self, endpoint, name, rel_type, repo, file, explicit_id);
  // The endpoint is part of the key because the two ends are resolved separately, even for one
  // name. Empty repository and file become None, so both spellings of "absent" share an entry.
  nb::object key = nb::make_tuple(endpoint, name, rel_type, is_empty(repo) ? nb::none() : nb::borrow(repo),
                                  is_empty(file) ? nb::none() : nb::borrow(file));
  // PyTuple_GET_ITEM gives borrowed references, so each is borrowed into an owning object before
  // the tuple goes out of scope.
  if (nb::object known = memo_get(memo.endpoints, key); known.is_valid())
    return {nb::borrow(PyTuple_GET_ITEM(known.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(known.ptr(), 1))};
  // Cleared right before the call, so the flag tested below speaks of this resolution and not of
  // an earlier one.
  memo.failure_logged = false;
  auto pair = resolve(self, endpoint, name, rel_type, repo, file, explicit_id);
  if (!memo.failure_logged) memo_set(memo.endpoints, key, nb::make_tuple(pair.first, pair.second));
  return pair;
}

/// One batch item as an edge document; raises for anything the item cannot give.
nb::dict prepare_batch_edge(nb::handle self, ResolutionMemo& memo, nb::handle item, nb::handle repo) {
  nb::str rel_type = text_or_empty(item.attr("get")("type"));
  nb::str file = text_or_empty(item.attr("get")("file"));
  nb::object line = line_number(item.attr("get")("line"));
  nb::str source = text_or_empty(item.attr("get")("from_entity"));
  nb::str target = text_or_empty(item.attr("get")("to_entity"));
  nb::object from_vertex_id = item.attr("get")("from_vertex_id");
  nb::object to_vertex_id = item.attr("get")("to_vertex_id");

  nb::object source_name = canonical_source(self, source, rel_type, file);
  auto from = resolve_once(self, memo, "from", source_name, rel_type, repo, file, from_vertex_id);
  auto to = resolve_once(self, memo, "to", target, rel_type, repo, file, to_vertex_id);
  // An empty repository becomes "" here, as in add_relationship, so both writers derive the same
  // key for the same relationship.
  nb::object key = edge_key(self, is_empty(repo) ? nb::str("") : nb::borrow(repo), file, line, source_name, rel_type,
                            target);
  nb::dict doc = edge_document(self, key, from, to, source_name, target, rel_type);
  if (!is_empty(repo)) doc["repo"] = repo;
  if (nb::len(file) > 0) doc["file"] = file;
  if (qv::py::py_truthy(line)) doc["line"] = line;
  return doc;
}

}  // namespace

nb::object add_relationships_batch(nb::handle self, nb::handle relationships, nb::handle repo) {
  if (is_empty(relationships)) return nb::int_(0);
  nb::object items = nb::steal(PySequence_List(relationships.ptr()));  // read once: any iterable
  if (!items.is_valid()) throw nb::python_error();
  nb::list docs;
  ResolutionMemoScope scope(self);
  // Needs the whole list before the loop starts, which is why the input was copied. It stands
  // outside the try, so an error raised here ends the call instead of skipping one item.
  prefetch_candidates(self, scope.memo(), items, is_empty(repo) ? nb::none() : nb::borrow(repo));
  for (nb::handle item : items) {
    try {
      // An item that fails adds no document, and the remaining items still go on to the query.
      docs.append(prepare_batch_edge(self, scope.memo(), item, repo));
    } catch (nb::python_error& e) {
      if (!is_ordinary_error(e)) throw;
      log_debug("Failed to prepare relationship edge: %s", error_text(e));
    }
  }
  // Reached with no documents when every item failed, in which case no query is sent.
  if (nb::len(docs) == 0) return nb::int_(0);
  nb::dict bind_vars;
  bind_vars["edges"] = docs;
  try {
    nb::object rows = aql_list(self,
                               "FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc "
                               "IN relationships RETURN 1",
                               bind_vars);
    // RETURN 1 gives a row per document processed, so the count covers inserted and updated edges
    // alike, not just new ones.
    return nb::int_(nb::len(rows));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_debug("Failed to batch upsert relationship edges: %s", error_text(e));
    // The documents share one statement, so its failure is reported as 0 for the whole batch.
    return nb::int_(0);
  }
}

}  // namespace qv::tarnelle
