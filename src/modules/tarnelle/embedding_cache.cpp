// The embedding cache in `embedding_cache`, keyed by the caller's content hashes unchanged (no
// key rule) and shared by every repository. One query per call; nothing is caught.
#include "embedding_cache.hpp"

#include "state_support.hpp"

#include "py/pyvalue.hpp"

namespace qv::tarnelle {

namespace {

constexpr const char* kLookupByModel =
    "FOR doc IN embedding_cache\n"
    "FILTER doc._key IN @keys AND doc.model == @model\n"
    "RETURN doc";

constexpr const char* kLookup =
    "FOR doc IN embedding_cache\n"
    "FILTER doc._key IN @keys\n"
    "RETURN doc";

constexpr const char* kStore =
    "FOR doc IN @entries\n"
    "UPSERT { _key: doc._key }\n"
    "INSERT doc\n"
    "UPDATE doc\n"
    "IN embedding_cache\n"
    "RETURN 1";

}  // namespace

nb::object get_cached_embeddings(nb::handle self, nb::handle content_hashes, nb::handle model) {
  nb::dict found;
  if (is_empty(content_hashes)) return found;
  nb::dict bind;
  bind["keys"] = content_hashes;
  nb::object rows;
  if (!is_empty(model)) {
    bind["model"] = model;
    rows = aql_dicts(self, kLookupByModel, bind);
  } else {
    rows = aql_dicts(self, kLookup, bind);
  }
  for (nb::handle row : rows) found[row["_key"]] = row;
  return found;
}

nb::object cache_embeddings(nb::handle self, nb::handle entries) {
  if (is_empty(entries)) return nb::int_(0);
  nb::dict bind;
  bind["entries"] = entries;
  return py_len(aql_list(self, kStore, bind));
}

}  // namespace qv::tarnelle
