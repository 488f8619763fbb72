// Handle of one collection: documents by key, id or map, counting, truncating, indexes.
#pragma once

#include "clients/arango/connection.hpp"

#include <memory>
#include <optional>
#include <string>

namespace qv::arango {

class Collection {
 public:
  Collection(std::shared_ptr<Connection> connection, std::string name);
  const std::string& name() const { return name_; }

  bool has(nb::handle document);
  nb::object get(nb::handle document);
  /// The document's body when the collection holds it, nullopt when it does not: what `has`
  /// followed by `get` answer, from one GET. A missing collection and every other error raise as
  /// they do from `has` and `get`.
  std::optional<nb::object> get_if_exists(nb::handle document);
  nb::object insert(nb::handle document, bool return_new, bool silent, bool overwrite);
  nb::object update(nb::handle document, bool check_rev, bool merge, bool keep_none, bool return_new, bool silent);
  nb::object replace(nb::handle document, bool check_rev, bool return_new, bool silent);
  nb::object remove(nb::handle document, nb::handle rev, bool check_rev, bool ignore_missing, bool return_old,
                    bool silent);
  nb::object count();
  bool truncate();
  nb::object add_index(nb::handle data);

 private:
  /// "/_api/document/<collection>/<key>" for a key, an id of this collection or a document map.
  std::string document_path(nb::handle document, std::string* rev_out);

  std::shared_ptr<Connection> connection_;
  std::string name_;
  std::string encoded_name_;
};

}  // namespace qv::arango
