// Search hits straight from a query reply's JSON: one dict per point, filled from the DOM
// without the point's own dict, its payload dict or its reply object in between.
#include "clients/qdrant/qdrant_hits.hpp"

#include "py/json_reader.hpp"
#include "py/pyvalue.hpp"

#include <simdjson.h>

#include <memory>
#include <string_view>

namespace qv::qdrant {

namespace {

namespace dom = simdjson::dom;

/// The point id as text: a UUID string stays as it is, an integer id in decimal (as str() gives).
PyObject* id_text(dom::element id, py::JsonDomValues& values) {
  PyObject* value = values.value(id);
  if (!value || PyUnicode_CheckExact(value)) return value;
  PyObject* text = PyObject_Str(value);
  Py_DECREF(value);
  return text;
}

/// The value of the only member `name` of `object`; false when it is missing or repeated (a
/// repeated member is left to the general reader, which keeps the last one as json.loads does).
bool only_member(dom::element object, std::string_view name, dom::element& out) {
  if (object.type() != dom::element_type::OBJECT) return false;
  int seen = 0;
  for (auto field : dom::object(object))
    if (field.key == name) out = field.value, ++seen;
  return seen == 1;
}

/// Builds one hit into `hit` (a new dict). False without an error: the point is not a plain object.
bool fill_hit(PyObject* hit, dom::element point, py::JsonDomValues& values) {
  if (point.type() != dom::element_type::OBJECT) return false;
  dom::object fields(point);
  dom::element id, score, payload;
  bool has_id = false, has_score = false, has_payload = false;
  for (auto field : fields) {
    // A repeated member keeps its last value, as json.loads does.
    if (field.key == "id") id = field.value, has_id = true;
    else if (field.key == "score") score = field.value, has_score = true;
    else if (field.key == "payload") payload = field.value, has_payload = true;
  }
  nb::object id_obj = nb::steal(has_id ? id_text(id, values) : PyUnicode_FromString("None"));
  if (!id_obj.is_valid() || PyDict_SetItemString(hit, "id", id_obj.ptr()) < 0) throw nb::python_error();
  nb::object score_obj = nb::steal(has_score ? values.value(score) : Py_NewRef(Py_None));
  if (!score_obj.is_valid() || PyDict_SetItemString(hit, "score", score_obj.ptr()) < 0) throw nb::python_error();
  if (!has_payload || payload.type() == dom::element_type::NULL_VALUE) return true;
  if (payload.type() != dom::element_type::OBJECT) return false;
  for (auto entry : dom::object(payload)) {
    nb::object k = nb::steal(values.key(entry.key));
    if (!k.is_valid()) throw nb::python_error();
    nb::object v = nb::steal(values.value(entry.value));
    if (!v.is_valid() || PyDict_SetItem(hit, k.ptr(), v.ptr()) < 0) throw nb::python_error();
  }
  return true;
}

}  // namespace

nb::object hits_from_body(const char* data, std::size_t size, std::size_t capacity) {
  if (capacity < size + py::json_padding()) return nb::object();
  // One parser per thread, reused from reply to reply. Building the hits runs no Python code of
  // its own, but a collection it triggers could run a finaliser that reads another reply on this
  // thread: that nested call takes a parser of its own.
  thread_local dom::parser shared;
  thread_local bool busy = false;
  std::unique_ptr<dom::parser> nested;
  dom::parser* parser = &shared;
  if (busy) parser = (nested = std::make_unique<dom::parser>()).get();
  struct Busy {
    bool& flag;
    bool was;
    ~Busy() { flag = was; }
  } guard{busy, busy};
  busy = true;

  dom::element root, result, points;
  if (parser->parse(reinterpret_cast<const uint8_t*>(data), size, false).get(root) != simdjson::SUCCESS)
    return nb::object();
  if (!only_member(root, "result", result) || !only_member(result, "points", points) ||
      points.type() != dom::element_type::ARRAY)
    return nb::object();
  py::JsonDomValues values;
  dom::array list(points);
  nb::object hits = nb::steal(PyList_New((Py_ssize_t)py::json_array_length(list)));
  if (!hits.is_valid()) throw nb::python_error();
  Py_ssize_t i = 0;
  for (dom::element point : list) {
    nb::object hit = nb::steal(PyDict_New());
    if (!hit.is_valid()) throw nb::python_error();
    if (!fill_hit(hit.ptr(), point, values)) return nb::object();
    PyList_SET_ITEM(hits.ptr(), i++, hit.release().ptr());
  }
  return hits;
}

nb::list hits_from_reply(nb::handle reply) {
  nb::list hits;
  nb::object points = reply.attr("points");
  for (nb::handle point : points) {
    nb::dict hit;
    nb::object id = point.attr("id");
    hit["id"] = PyUnicode_Check(id.ptr()) ? id : nb::object(py::py_str(id));
    hit["score"] = point.attr("score");
    nb::object payload = point.attr("payload");
    if (py::py_truthy(payload)) {
      if (PyDict_Check(payload.ptr())) {
        if (PyDict_Update(hit.ptr(), payload.ptr()) < 0) throw nb::python_error();
      } else {
        for (nb::handle item : payload.attr("items")()) hit[item[0]] = item[1];
      }
    }
    hits.append(hit);
  }
  return hits;
}

}  // namespace qv::qdrant
