// The change-detection state document of each repository in `change_detection_state`. Side work:
// saving never fails its caller and loading answers None whenever anything is wrong.
#include "change_detection.hpp"

#include "state_support.hpp"

#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {
constexpr const char* kStateCollection = "change_detection_state";

bool other_state(nb::handle self, nb::handle doc, nb::handle repo, nb::handle key) {
  return held_by_other(doc, "repo", repo, key, [&](nb::handle name) { return key_rule(self, name); });
}
}  // namespace

void save_change_detection_state(nb::handle self, nb::handle repo, nb::handle stat_cache, nb::handle trie,
                                 nb::handle root_hash, nb::handle scan_config_fingerprint) {
  try {
    // The collection is not part of the schema: the first save creates it.
    nb::object database = db(self);
    if (!qv::py::py_truthy(database.attr("has_collection")(kStateCollection)))
      database.attr("create_collection")(kStateCollection);
    nb::object states = database.attr("collection")(kStateCollection);
    nb::object key = key_rule(self, repo);
    nb::dict doc;
    doc["_key"] = key;
    doc["repo"] = repo;
    doc["stat_cache"] = stat_cache;
    doc["trie"] = trie;
    doc["root_hash"] = root_hash;
    doc["scan_config_fingerprint"] = scan_config_fingerprint;
    // A save replaces the whole document: fields it does not pass go back to their defaults. A
    // document of another repository under the same key (the key rule is lossy) stays as it is.
    nb::object stored = states.attr("get")(key);
    if (stored.is_none()) {
      states.attr("insert")(doc);
    } else if (other_state(self, stored, repo, key)) {
      qv::py::log(g_module, qv::py::LogLevel::warning, "Change detection state not saved: %s",
                  key_held_text(kStateCollection, key, describe_repo(repo),
                                describe_repo(py_get(stored, "repo", nb::none()))));
    } else {
      states.attr("replace")(doc);
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    qv::py::log_exc(g_module, qv::py::LogLevel::debug, e.value(), "Failed to save change detection state for %s",
                    repo);
  }
}

nb::object load_change_detection_state(nb::handle self, nb::handle repo) {
  try {
    nb::object database = db(self);
    if (!qv::py::py_truthy(database.attr("has_collection")(kStateCollection))) return nb::none();
    nb::object states = database.attr("collection")(kStateCollection);
    nb::object key = key_rule(self, repo);
    nb::object doc = states.attr("get")(key);
    if (doc.is_none() || other_state(self, doc, repo, key)) return nb::none();
    nb::dict state;
    state["stat_cache"] = py_get(doc, "stat_cache", nb::none());
    state["trie"] = py_get(doc, "trie", nb::none());
    state["root_hash"] = py_get(doc, "root_hash", nb::none());
    state["scan_config_fingerprint"] = py_get(doc, "scan_config_fingerprint", nb::str(""));
    return state;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::none();
  }
}

}  // namespace qv::tarnelle
