// Handle of one collection. Needs the GIL.
#include "clients/arango/collection.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/percent_encoding.hpp"
#include "py/pyvalue.hpp"

namespace qv::arango {

// Members are initialised in declaration order, so name_ is ready when encoded_name_ is computed
// from it; the parameter has been moved from by then.
Collection::Collection(std::shared_ptr<Connection> connection, std::string name)
    : connection_(std::move(connection)), name_(std::move(name)), encoded_name_(core::percent_encode(name_)) {}

// Accepts three forms: a bare key, an ID "collection/key", or a map with "_id" or "_key". The path
// is built from this collection's own name, so an ID of another collection is refused rather than
// redirected. rev_out may be null and is written only for a map that holds a string "_rev".
std::string Collection::document_path(nb::handle document, std::string* rev_out) {
  std::string key;
  if (PyUnicode_Check(document.ptr())) {
    std::string text(qv::py::py_utf8(document));
    auto slash = text.find('/');
    if (slash == std::string::npos) {
      key = std::move(text);
    } else {
      // Compares the whole part before the slash: for the collection "users", "users/42" gives the
      // key "42", while "users2/42" is refused.
      if (text.compare(0, slash, name_) != 0)
        raise_document_parse_error("bad collection name in document ID \"" + text + "\"");
      key = text.substr(slash + 1);
    }
  } else if (PyDict_Check(document.ptr())) {
    // Both pointers are borrowed from the map and null when the entry is absent. "_id" wins when
    // both are present, and "_key" is then not looked at.
    PyObject* id = PyDict_GetItemString(document.ptr(), "_id");
    PyObject* k = PyDict_GetItemString(document.ptr(), "_key");
    if (id) {
      if (!PyUnicode_Check(id)) raise_document_parse_error("field \"_id\" must be a string");
      std::string text(qv::py::py_utf8(id));
      // The length test comes first so that the index of the slash lies inside the text. With
      // name_ "users" the slash must sit at index 5, which makes "users/42" pass and both "users"
      // and "users2/42" fail.
      if (text.size() <= name_.size() || text.compare(0, name_.size(), name_) != 0 || text[name_.size()] != '/')
        raise_document_parse_error("bad collection name in document ID \"" + text + "\"");
      key = text.substr(name_.size() + 1);
    } else if (k) {
      if (!PyUnicode_Check(k)) raise_document_parse_error("field \"_key\" must be a string");
      key = std::string(qv::py::py_utf8(k));
    } else {
      raise_document_parse_error("field \"_key\" or \"_id\" required");
    }
    // Without a string "_rev" the caller's string stays empty, which Connection::send takes as no
    // If-Match header.
    if (rev_out) {
      PyObject* rev = PyDict_GetItemString(document.ptr(), "_rev");
      if (rev && PyUnicode_Check(rev)) *rev_out = std::string(qv::py::py_utf8(rev));
    }
  } else {
    raise_document_parse_error("document must be a key, a document ID or a document map");
  }
  // The key is one path segment: a "/" or "?" in it cannot reach another route.
  return "/_api/document/" + encoded_name_ + "/" + core::percent_encode(key);
}

// One GET: its 404 names what is missing (a document, or the collection: an error), which a
// HEAD's empty 404 cannot. The price is the document's body on a hit, so a caller that reads the
// document after testing for it asks `get_if_exists` instead and gets both from that one request.
std::optional<nb::object> Collection::get_if_exists(nb::handle document) {
  // Passing nullptr for the revision means a "_rev" in the map plays no part in the lookup.
  auto reply = connection_->send_or_missing(error_types().server_error, kDocumentNotFound, HttpMethod::get,
                                            document_path(document, nullptr));
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

bool Collection::has(nb::handle document) { return get_if_exists(document).has_value(); }

// A missing document becomes None; a missing collection still raises, as it carries another error
// number.
nb::object Collection::get(nb::handle document) { return get_if_exists(document).value_or(nb::none()); }

nb::object Collection::insert(nb::handle document, bool return_new, bool silent, bool overwrite) {
  // The document travels as the request body and not through document_path, so the map test has to
  // be made here.
  if (!PyDict_Check(document.ptr())) raise_document_parse_error("document must be a map");
  std::string path = "/_api/document/" + encoded_name_ + "?returnNew=" + flag(return_new) +
                     "&silent=" + flag(silent) + "&overwrite=" + flag(overwrite);
  Reply reply = connection_->send_checked(error_types().document_insert_error, HttpMethod::post, path,
                                          to_json(document));
  // send_checked has already raised for an error reply or an unreadable body, so True is returned
  // only after an accepted insert.
  if (silent) return nb::bool_(true);
  return reply.body;
}

// Sends a PATCH with the given map as the body. The map also supplies the key for the path and,
// when check_rev is set, the revision for the If-Match header. A plain key or ID string passes
// document_path too, and then it is that string which is sent as the JSON body.
nb::object Collection::update(nb::handle document, bool check_rev, bool merge, bool keep_none, bool return_new,
                              bool silent) {
  std::string rev;
  std::string path = document_path(document, &rev) + "?keepNull=" + flag(keep_none) +
                     "&mergeObjects=" + flag(merge) + "&returnNew=" + flag(return_new) + "&silent=" + flag(silent);
  // An empty rev makes send leave out If-Match, so the update no longer depends on the stored
  // revision.
  if (!check_rev) rev.clear();
  Reply reply = connection_->send_checked(error_types().document_update_error, HttpMethod::patch, path,
                                          to_json(document), rev);
  if (silent) return nb::bool_(true);
  return reply.body;
}

// Works like update but with PUT, which swaps the whole document, so there are no merge or
// null-keeping flags. Failures raise the same error type as update.
nb::object Collection::replace(nb::handle document, bool check_rev, bool return_new, bool silent) {
  std::string rev;
  std::string path =
      document_path(document, &rev) + "?returnNew=" + flag(return_new) + "&silent=" + flag(silent);
  if (!check_rev) rev.clear();
  Reply reply = connection_->send_checked(error_types().document_update_error, HttpMethod::put, path,
                                          to_json(document), rev);
  if (silent) return nb::bool_(true);
  return reply.body;
}

// Deletes by key, ID or map. The result is False only for a document that was missing and allowed
// to be, the old document when return_old is set without silent, and True otherwise.
nb::object Collection::remove(nb::handle document, nb::handle rev, bool check_rev, bool ignore_missing,
                              bool return_old, bool silent) {
  std::string document_rev;
  std::string path =
      document_path(document, &document_rev) + "?returnOld=" + flag(return_old) + "&silent=" + flag(silent);
  // The order matters: an explicit rev replaces the one from the map, then check_rev false drops
  // either. With a map "_rev" of "a" and rev "b", If-Match is "b", or absent when check_rev is
  // false.
  if (!rev.is_none()) document_rev = text_arg(rev, "rev");
  if (!check_rev) document_rev.clear();
  PyObject* error_type = error_types().document_delete_error;
  std::optional<Reply> reply;
  if (ignore_missing) {
    // Only a 404 with kDocumentNotFound comes back empty; a missing collection still raises
    // document_delete_error.
    reply = connection_->send_or_missing(error_type, kDocumentNotFound, HttpMethod::del, path, std::nullopt,
                                         document_rev);
    if (!reply) return nb::bool_(false);
  } else {
    reply = connection_->send_checked(error_type, HttpMethod::del, path, std::nullopt, document_rev);
  }
  // silent wins over return_old. reply is filled on both branches above, since the empty case has
  // already returned.
  if (return_old && !silent) return body_item(*reply, "old");
  return nb::bool_(true);
}

nb::object Collection::count() {
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::get,
                                          "/_api/collection/" + encoded_name_ + "/count");
  // Gives None when the reply has no "count" entry.
  return body_item(reply, "count");
}

bool Collection::truncate() {
  // The reply is only judged, not read: a failure raises, so reaching the return means the server
  // accepted it.
  connection_->send_checked(error_types().server_error, HttpMethod::put,
                            "/_api/collection/" + encoded_name_ + "/truncate");
  return true;
}

nb::object Collection::add_index(nb::handle data) {
  if (!PyDict_Check(data.ptr())) {
    PyErr_SetString(PyExc_TypeError, "index data must be a map");
    throw nb::python_error();
  }
  Reply reply = connection_->send_checked(error_types().server_error, HttpMethod::post,
                                          "/_api/index?collection=" + encoded_name_, to_json(data));
  // Copies the reply without its status entries: {"id": "users/1", "code": 201, "error": false}
  // becomes {"id": "users/1"}. A body that is not a map gives an empty dict.
  nb::dict out;
  if (PyDict_Check(reply.body.ptr())) {
    for (auto [key, value] : nb::borrow<nb::dict>(reply.body)) {
      if (PyUnicode_Check(key.ptr())) {
        // The view points into the key's own text, which the reply's dict keeps alive during the
        // loop.
        std::string_view k = qv::py::py_utf8(key);
        if (k == "code" || k == "error") continue;
      }
      out[key] = value;
    }
  }
  return out;
}

}  // namespace qv::arango
