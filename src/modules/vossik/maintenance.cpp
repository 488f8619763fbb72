// Deletes, path updates, paging through points (a native asynchronous generator), counts and
// collection statistics.
#include "vossik.hpp"

#include "py/async_generator.hpp"

#include <nanobind/stl/string.h>

namespace qv::vossik {

namespace {

using namespace nb::literals;

// Wraps the conditions in a FilterSelector, so delete_by_file and delete_by_repo pick points by
// payload match; delete_by_ids builds a PointIdsList instead. A point has to satisfy every
// condition in `must` to be deleted.
nb::object delete_selector_filter(nb::list must) {
  return model("FilterSelector")(nb::arg("filter") = must_filter(must));
}

// Gives max(1, batch_size) under Python's own comparison: 0 and -5 become 1, while 256 comes back
// as the same object. A value that cannot be compared with an int raises here, before any request
// is sent.
nb::object raised_to_one(nb::handle batch_size) {
  int lt = PyObject_RichCompareBool(batch_size.ptr(), nb::int_(1).ptr(), Py_LT);
  if (lt < 0) throw nb::python_error();
  return lt ? nb::object(nb::int_(1)) : nb::borrow(batch_size);
}

/// Position of one `scroll_all_points` generator: each step sends one scroll request for the
/// page the consumer asks for.
class ScrollState final : public py::AsyncGenState {
 public:
  nb::object store, repo_name, batch_size;
  // Both stay null handles, not None, until the first step fills them in scroll_next.
  nb::object filter, offset;
  bool started = false;
  bool last = false;  ///< the previous page came with no next offset

  py::Coro next(nb::object self) override;
  int traverse(visitproc visit, void* arg) override {
    // Every Python reference held by the state has to be listed here and in clear(); one left out
    // would hide reference cycles from the garbage collector. Py_VISIT skips null pointers, which
    // covers `filter` and `offset` before the first step.
    for (nb::object* o : {&store, &repo_name, &batch_size, &filter, &offset}) Py_VISIT(o->ptr());
    return 0;
  }
  void clear() override {
    for (nb::object* o : {&store, &repo_name, &batch_size, &filter, &offset}) o->reset();
  }
};

// Runs one step of the generator. `generator` is taken by value so that the coroutine frame owns
// it: `it` refers to state inside that object and is used again after the co_await.
Coro scroll_next(nb::object generator) {
  ScrollState& it = py::async_generator_state<ScrollState>(generator);
  // This has to come before the request: after the final page `offset` is None, and scrolling with
  // None would start again from the first page.
  if (it.last) py::raise(PyExc_StopAsyncIteration, "");
  if (!it.started) {
    it.started = true;
    // A falsy repo_name, such as None or an empty string, means no filter, so the pages then cover
    // the whole collection.
    if (py::py_truthy(it.repo_name)) {
      nb::list must;
      must.append(match_value("repo", it.repo_name));
      it.filter = must_filter(must);
    } else {
      it.filter = nb::none();
    }
    it.offset = nb::none();
  }
  nb::object client = client_of(it.store);
  nb::object reply = co_await client.attr("scroll")(
      nb::arg("collection_name") = it.store.attr("_collection"), nb::arg("scroll_filter") = it.filter,
      nb::arg("limit") = it.batch_size, nb::arg("offset") = it.offset, nb::arg("with_payload") = true,
      nb::arg("with_vectors") = true);
  auto [points, next] = py::py_unpack_pair(reply);
  if (!py::py_truthy(points)) py::raise(PyExc_StopAsyncIteration, "");
  // The final page is still handed to the consumer; `last` only makes the following step stop.
  // With next offsets 100, 200, None, three pages are yielded and the fourth step ends without a
  // request.
  it.offset = next;
  it.last = next.is_none();
  co_return points;
}

py::Coro ScrollState::next(nb::object self) {
  return scroll_next(std::move(self));
}

}  // namespace

// Without a repo_name the path alone decides, so points for the same path in every repo are
// deleted.
Coro delete_by_file(nb::object self, nb::object file_path, nb::object repo_name) {
  nb::list must;
  must.append(match_value("file", file_path));
  if (py::py_truthy(repo_name)) must.append(match_value("repo", repo_name));
  nb::object selector = delete_selector_filter(must);
  nb::object client = client_of(self);
  co_await client.attr("delete")(nb::arg("collection_name") = self.attr("_collection"),
                                 nb::arg("points_selector") = selector);
  co_return nb::none();
}

// Returns how many ids were passed in, not how many points existed: the reply to the delete is not
// looked at, and a repeated id counts each time.
Coro delete_by_ids(nb::object self, nb::object point_ids) {
  if (!py::py_truthy(point_ids)) co_return nb::int_(0);
  nb::list ids;
  Py_ssize_t count = 0;
  for (nb::handle id : point_ids) {
    // Strings go through unchanged and anything else is sent as its str() form, so a UUID object
    // becomes its text.
    ids.append(PyUnicode_Check(id.ptr()) ? nb::borrow(id) : nb::object(py::py_str(id)));
    ++count;
  }
  nb::object selector = model("PointIdsList")(nb::arg("points") = ids);
  nb::object client = client_of(self);
  co_await client.attr("delete")(nb::arg("collection_name") = self.attr("_collection"),
                                 nb::arg("points_selector") = selector);
  // An iterable without a length makes PyObject_Length fail. The error must be cleared before
  // going on, and the number counted in the loop is used instead.
  Py_ssize_t n = PyObject_Length(point_ids.ptr());
  if (n < 0) {
    PyErr_Clear();
    n = count;
  }
  co_return nb::int_(n);
}

Coro delete_by_repo(nb::object self, nb::object repo_name) {
  nb::list must;
  // Added whatever repo_name is, unlike the optional repo condition in delete_by_file, so this
  // delete never goes out with an empty condition list.
  must.append(match_value("repo", repo_name));
  nb::object selector = delete_selector_filter(must);
  nb::object client = client_of(self);
  co_await client.attr("delete")(nb::arg("collection_name") = self.attr("_collection"),
                                 nb::arg("points_selector") = selector);
  co_return nb::none();
}

// Finds the points by their old path, then rewrites `file` on them by id. Updated points stop
// matching a different old path, so repeated calls work through a large set: 25000 points give
// 10000, 10000, 5000 and then 0.
Coro update_file_path(nb::object self, nb::object old_path, nb::object new_path, nb::object repo_name) {
  nb::list must;
  must.append(match_value("file", old_path));
  if (py::py_truthy(repo_name)) must.append(match_value("repo", repo_name));
  nb::object client = client_of(self);
  nb::object collection = self.attr("_collection");
  nb::object reply = co_await client.attr("scroll")(nb::arg("collection_name") = collection,
                                                    nb::arg("scroll_filter") = must_filter(must),
                                                    nb::arg("limit") = 10000, nb::arg("with_payload") = true,
                                                    nb::arg("with_vectors") = false);
  nb::object points = reply[0];  // only the first page: at most 10000 points per call
  if (!py::py_truthy(points)) co_return nb::int_(0);
  nb::list ids;
  for (nb::handle p : points) ids.append(p.attr("id"));
  nb::dict payload;
  // set_payload merges keys, so the other payload fields of each point keep their values.
  payload["file"] = new_path;
  co_await client.attr("set_payload")(nb::arg("collection_name") = collection, nb::arg("payload") = payload,
                                      nb::arg("points") = ids);
  co_return nb::int_(ids.size());
}

// Sends nothing by itself: the first request goes out when the consumer asks for the first page.
// The state holds its own reference to the store, and batch_size is used as given, without
// raised_to_one.
nb::object scroll_all_points(nb::object self, nb::object repo_name, nb::object batch_size) {
  auto state = std::make_unique<ScrollState>();
  state->store = self;
  state->repo_name = repo_name;
  state->batch_size = batch_size;
  return py::make_async_generator(std::move(state));
}

// Adds up page lengths from scroll_all_points, called through the Python attribute so that an
// override on the instance is honoured. Pages of 100, 100 and 37 points give 237.
Coro count_points(nb::object self, nb::object repo_name, nb::object batch_size) {
  nb::object pages = self.attr("scroll_all_points")(repo_name, raised_to_one(batch_size));
  nb::object aiter = nb::steal(PyObject_GetAIter(pages.ptr()));
  if (!aiter.is_valid()) throw nb::python_error();
  Py_ssize_t total = 0;
  for (;;) {
    bool finished = false;
    try {
      nb::object page = co_await aiter.attr("__anext__")();
      Py_ssize_t n = PyObject_Length(page.ptr());
      if (n < 0) throw nb::python_error();
      total += n;
    } catch (nb::python_error& e) {
      // StopAsyncIteration is the normal end of the pages; any other error leaves the function and
      // the partial total is dropped.
      if (!e.matches(PyExc_StopAsyncIteration)) throw;
      finished = true;
    }
    if (finished) break;
  }
  co_return nb::int_(total);
}

Coro count_points_by_repo(nb::object self, nb::object repo_name, nb::object batch_size) {
  nb::dict counts;
  nb::object filter = nb::none();
  if (py::py_truthy(repo_name)) {
    // Seeded so that a requested repo with no points is reported as 0 rather than being absent
    // from the result.
    counts[repo_name] = 0;
    nb::list must;
    must.append(match_value("repo", repo_name));
    filter = must_filter(must);
  }
  nb::object limit = raised_to_one(batch_size);
  nb::object offset = nb::none();
  // Only the `repo` key of each payload is fetched, since nothing else is read when counting.
  nb::list only_repo;
  only_repo.append("repo");
  nb::object missing = nb::str("__missing__");
  for (;;) {
    nb::object client = client_of(self);
    nb::object reply = co_await client.attr("scroll")(
        nb::arg("collection_name") = self.attr("_collection"), nb::arg("scroll_filter") = filter,
        nb::arg("limit") = limit, nb::arg("offset") = offset, nb::arg("with_payload") = only_repo,
        nb::arg("with_vectors") = false);
    auto [points, next] = py::py_unpack_pair(reply);
    if (!py::py_truthy(points)) break;
    for (nb::handle point : points) {
      nb::object payload = point.attr("payload");
      nb::object repo = nb::none();
      if (py::py_truthy(payload)) repo = payload.attr("get")("repo");
      // A point with no payload, or with a missing or empty repo, goes into the "__missing__"
      // bucket. Repos "a", "a" and None give {"a": 2, "__missing__": 1}.
      nb::object bucket = py::py_truthy(repo) ? nb::object(py::py_str(repo)) : missing;
      // The result is a borrowed reference, and null means either an absent key or a failed
      // lookup; PyErr_Occurred tells the two apart.
      PyObject* prev = PyDict_GetItemWithError(counts.ptr(), bucket.ptr());
      if (!prev && PyErr_Occurred()) throw nb::python_error();
      nb::object sum = nb::steal(PyNumber_Add(prev ? prev : nb::int_(0).ptr(), nb::int_(1).ptr()));
      if (!sum.is_valid()) throw nb::python_error();
      counts[bucket] = sum;
    }
    // A None offset marks the last page; passing it on would begin the scroll again and count
    // points twice.
    if (next.is_none()) break;
    offset = next;
  }
  co_return counts;
}

Coro get_stats(nb::object self) {
  std::optional<nb::python_error> failure;
  try {
    nb::object client = client_of(self);
    nb::object info = co_await client.attr("get_collection")(self.attr("_collection"));
    nb::object schema = co_await self.attr("detect_schema")();
    nb::object status = info.attr("status");
    // An enum status is reduced to its plain value; a status without `value` is kept as it is.
    if (nb::hasattr(status, "value")) status = status.attr("value");
    nb::dict stats;
    // Filled from points_count, so a point holding both a dense and a sparse vector still counts
    // once here.
    stats["vectors_count"] = info.attr("points_count");
    stats["indexed_vectors_count"] = info.attr("indexed_vectors_count");
    stats["points_count"] = info.attr("points_count");
    stats["status"] = status;
    stats["schema_type"] = schema;
    co_return stats;
  } catch (nb::python_error& e) {
    // Only errors that is_ordinary_error accepts turn into the fallback result; the rest reach the
    // caller. The accepted one is moved out because `e` ends with the handler and its text is
    // needed below.
    if (!is_ordinary_error(e)) throw;
    failure.emplace(std::move(e));
  }
  std::string msg = "Failed to get stats: " + error_text(*failure);
  py::log(g_module, py::LogLevel::warning, msg.c_str());
  nb::dict fallback;
  // Has the same keys as the successful result, so callers can read either one without checking
  // which they got.
  fallback["vectors_count"] = 0;
  fallback["indexed_vectors_count"] = 0;
  fallback["points_count"] = 0;
  fallback["status"] = "unknown";
  fallback["schema_type"] = "missing";
  co_return fallback;
}

}  // namespace qv::vossik
