// AQL execution and cursor reading. Needs the GIL.
#include "clients/arango/aql.hpp"

#include "clients/arango/arango_errors.hpp"
#include "core/percent_encoding.hpp"
#include "py/errors.hpp"
#include "py/pyvalue.hpp"

namespace qv::arango {

using py::is_ordinary_error;

namespace {

/// A cursor that keeps answering "more" with no rows this many times in a row is taken to be
/// broken; a working server sends an empty batch now and then at most.
constexpr long kMaxEmptyBatchesInARow = 10000;

/// The most batches one read fetches: far beyond any result a caller could hold in memory at the
/// smallest batch size, and a bound on a cursor that never ends.
constexpr long kMaxBatches = 10000000;

/// Text of a cursor or batch id as it goes into a path (the server sends ids as strings and batch
/// ids as numbers).
std::string path_segment(nb::handle value) { return core::percent_encode(std::string(qv::py::py_utf8(nb::str(value)))); }

/// Deletes a cursor the client no longer reads; a failure here is not the caller's concern (the
/// server drops the cursor at its TTL in any case), so it is swallowed. An interrupt (Ctrl-C) that
/// arrives meanwhile is passed on, except after an error, which is then already on its way.
void discard_cursor(Connection& connection, const std::string& cursor_path, bool after_error) {
  try {
    connection.send(HttpMethod::del, cursor_path);
  } catch (nb::python_error& e) {
    if (!after_error && !is_ordinary_error(e)) throw;
  } catch (const std::exception&) {
  }
}

/// The rows of one batch; raises when the reply has none to give.
nb::object batch_rows(PyObject* error_type, const Reply& reply) {
  nb::object rows = body_item(reply, "result");
  if (!PyList_Check(rows.ptr())) raise_unusable_reply(error_type, reply, "a cursor batch without a result list");
  return rows;
}

/// A cursor id the client can ask with: a non-empty string or a number.
bool usable_id(nb::handle id) {
  if (PyUnicode_Check(id.ptr())) return PyUnicode_GET_LENGTH(id.ptr()) > 0;
  return PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr());
}

}  // namespace

namespace {

/// The cursor request's body. Every later batch is asked for by its number
/// (POST /_api/cursor/<id>/<batch>), which the server answers the same way when asked twice.
/// libcurl re-sends a request once when a kept-alive connection turns out dead before the answer;
/// with the plain "next batch" call a re-send after the server had already moved on would skip a
/// batch without a word.
nb::dict cursor_request(nb::handle query, bool count, nb::handle batch_size, nb::handle ttl, nb::handle bind_vars) {
  nb::dict request;
  request["query"] = query;
  if (count) request["count"] = nb::bool_(true);
  if (!batch_size.is_none()) request["batchSize"] = batch_size;
  if (!ttl.is_none()) request["ttl"] = ttl;
  if (!bind_vars.is_none()) request["bindVars"] = bind_vars;
  nb::dict options;
  options["allowRetry"] = nb::bool_(true);
  request["options"] = options;
  return request;
}

/// Reads the cursor's further batches onto `rows` (a list) until the server says it has no more;
/// a cursor that never ends, or whose batch numbers do not grow, is an unusable reply.
void read_later_batches(Connection& connection, PyObject* error_type, Reply reply, nb::handle rows,
                        const std::string& cursor_path) {
  long batches = 1;
  long empty_in_a_row = 0;
  nb::object last_batch_id = nb::none();
  while (qv::py::py_truthy(body_item(reply, "hasMore"))) {
    if (++batches > kMaxBatches || empty_in_a_row >= kMaxEmptyBatchesInARow)
      raise_unusable_reply(error_type, reply, "the cursor does not end");
    nb::object next = body_item(reply, "nextBatchId");
    std::string path = cursor_path;
    if (!next.is_none()) {
      // Batch numbers grow by one per batch; one that does not grow would fetch the same batch
      // again and again.
      if (!PyLong_Check(next.ptr()) ||
          (!last_batch_id.is_none() && PyObject_RichCompareBool(next.ptr(), last_batch_id.ptr(), Py_GT) != 1))
        raise_unusable_reply(error_type, reply, "the cursor's next batch number does not advance");
      last_batch_id = next;
      path += "/" + path_segment(next);
    }
    // Servers before 3.11 know no batch numbers; there only the plain call exists.
    reply = connection.send_checked(error_type, HttpMethod::post, path);
    nb::object batch = batch_rows(error_type, reply);
    empty_in_a_row = PyList_GET_SIZE(batch.ptr()) == 0 ? empty_in_a_row + 1 : 0;
    if (PyList_SetSlice(rows.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, batch.ptr()) < 0) throw nb::python_error();
  }
}

}  // namespace

nb::object Aql::execute(nb::handle query, bool count, nb::handle batch_size, nb::handle ttl, nb::handle bind_vars) {
  text_arg(query, "query");
  nb::dict request = cursor_request(query, count, batch_size, ttl, bind_vars);
  PyObject* error_type = error_types().aql_query_error;
  Reply reply = connection_->send_checked(error_type, HttpMethod::post, "/_api/cursor", to_json(request));

  nb::object rows = batch_rows(error_type, reply);
  // A result that fits in one batch comes without a cursor id: nothing is left on the server.
  nb::object id = body_item(reply, "id");
  const bool more = qv::py::py_truthy(body_item(reply, "hasMore"));
  if (!usable_id(id)) {
    // More rows and no cursor to read them from: returning what came would cut the result short.
    if (more) raise_unusable_reply(error_type, reply, "more rows announced without a cursor id");
    return rows;
  }
  rows = nb::steal(PySequence_List(rows.ptr()));  // the rows of every batch are gathered here
  if (!rows.is_valid()) throw nb::python_error();
  const std::string cursor_path = "/_api/cursor/" + path_segment(id);
  try {
    read_later_batches(*connection_, error_type, std::move(reply), rows, cursor_path);
  } catch (...) {
    // A cursor abandoned half-read would otherwise hold its rows on the server until its TTL.
    discard_cursor(*connection_, cursor_path, true);
    throw;
  }
  // With retries allowed the server keeps the last batch until told otherwise; a server that has
  // already dropped the cursor answers 404, which is fine here.
  discard_cursor(*connection_, cursor_path, false);
  return rows;
}

}  // namespace qv::arango
