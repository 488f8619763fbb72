// File-contains edges from a file vertex to the code entities stored from that file.
#include "file_contains.hpp"

#include "tarnelle.hpp"

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

nb::str contains_edge_key(nb::handle file_path, nb::handle entity_id, nb::handle repo) {
  if (!is_empty(repo))
    return sanitize_key(nb::str("{}__{}_contains_{}")
                            .format(qv::py::py_str(repo), qv::py::py_str(file_path), qv::py::py_str(entity_id)));
  return sanitize_key(nb::str("{}_contains_{}").format(qv::py::py_str(file_path), qv::py::py_str(entity_id)));
}

nb::dict contains_edge(nb::handle key, nb::handle from, nb::handle entity_id, nb::handle repo) {
  nb::dict doc;
  doc["_key"] = key;
  doc["_from"] = from;
  doc["_to"] = nb::str("code_entities/{}").format(qv::py::py_str(entity_id));
  doc["type"] = "contains";
  if (!is_empty(repo)) doc["repo"] = repo;
  return doc;
}

/// `path, entity_id, repo = item`, as a tuple.
nb::object unpack_triple(nb::handle item) {
  nb::object parts[3];
  qv::py::py_unpack(item, parts, 3);
  return nb::make_tuple(parts[0], parts[1], parts[2]);
}

}  // namespace

void add_file_contains_edge(nb::handle self, nb::handle file_path, nb::handle entity_id, nb::handle repo) {
  if (!has_collection(self, "file_contains")) return;
  nb::object edges = collection(self, "file_contains");
  nb::object from = self.attr("_ensure_file_node")(file_path, "repo"_a = repo);
  nb::str key = contains_edge_key(file_path, entity_id, repo);
  nb::dict doc = contains_edge(key, from, entity_id, repo);
  try {
    update_or_insert(edges, key, doc);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    nb::str message = nb::str("Failed to upsert file_contains edge {}: {}").format(key, error_text(e));
    log_debug(message.c_str());
  }
}

nb::object add_file_contains_edges_batch(nb::handle self, nb::handle edges) {
  if (is_empty(edges)) return nb::int_(0);
  if (!has_collection(self, "file_contains")) return nb::int_(0);

  nb::list triples;
  for (nb::handle item : edges) triples.append(unpack_triple(item));

  // One file vertex per distinct vertex key, in order of first appearance: one path under two
  // repositories needs two vertices, or the later edges would point at a vertex never made.
  nb::dict vertices;  // vertex id -> (path, repo) of its first triple
  for (nb::handle triple : triples) {
    nb::object id = self.attr("_file_vertex_id")(triple[0], triple[2]);
    int known = PyDict_Contains(vertices.ptr(), id.ptr());
    if (known < 0) throw nb::python_error();
    if (!known) vertices[id] = nb::make_tuple(triple[0], triple[2]);
  }
  for (auto [id, pair] : vertices) self.attr("_ensure_file_node")(pair[0], "repo"_a = pair[1]);

  nb::list docs;
  for (nb::handle triple : triples) {
    nb::str key = contains_edge_key(triple[0], triple[1], triple[2]);
    docs.append(contains_edge(key, self.attr("_file_vertex_id")(triple[0], triple[2]), triple[1], triple[2]));
  }
  if (nb::len(docs) == 0) return nb::int_(0);

  nb::dict bind_vars;
  bind_vars["edges"] = docs;
  try {
    nb::object rows = aql_list(
        self, "FOR doc IN @edges UPSERT { _key: doc._key } INSERT doc UPDATE doc IN file_contains RETURN 1",
        bind_vars);
    return nb::int_(nb::len(rows));
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_debug("Failed to batch upsert file_contains edges: %s", e.value());
    return nb::int_(0);
  }
}

}  // namespace qv::tarnelle
