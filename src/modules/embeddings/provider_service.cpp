// EmbeddingService: texts to vectors through the embedding-provider client reached as the module
// attribute `provider_client`, in batches of `_batch_size`, inside one tracing span per call.
#include "embeddings.hpp"

#include "py/errors.hpp"

#include <string>

namespace qv::embeddings {

using namespace nb::literals;

namespace {

// Turns texts into vectors by slicing them into batches, sending each to the provider client and
// appending the reply's vectors to one list in request order. The sync and async encoders share
// the helpers here and differ in how they wait for the client. Both prepare the task and span
// attributes first, then open the span, so an error during preparation raises without a span. Once
// the span is open, its exit decides whether an error goes on to the caller or the vectors
// gathered so far are returned. This limit bounds the text preview put on the span.
constexpr Py_ssize_t kPreviewChars = 200;

/// What every batch of one encode call shares.
struct EncodeCall {
  Py_ssize_t count = 0;
  nb::object provider_task;
  nb::dict attributes;  // the span's start attributes
};

// Needs non-empty texts, which both callers check first, because item 0 is read for the preview.
// The task is resolved through the Python attribute, so an override on the instance or a subclass
// applies.
EncodeCall start_call(nb::handle self, nb::handle texts, nb::handle task) {
  EncodeCall call;
  call.provider_task = self.attr("_resolve_task_type")(task);
  nb::object first = nb::steal(PySequence_GetItem(texts.ptr(), 0));
  if (!first.is_valid()) throw nb::python_error();
  // Slicing clips at the end: a first text of 50 characters gives a preview of 50, one of 1000
  // gives 200.
  nb::object preview = nb::steal(PySequence_GetSlice(first.ptr(), 0, kPreviewChars));
  if (!preview.is_valid()) throw nb::python_error();
  call.count = PyObject_Length(texts.ptr());
  if (call.count < 0) throw nb::python_error();
  nb::dict input;
  input["task"] = task;
  input["text_preview"] = preview;
  call.attributes["embedding.model_name"] = self.attr("_model");
  call.attributes["metadata.embedding.task"] = task;
  call.attributes["metadata.embedding.text_count"] = nb::int_(call.count);
  call.attributes["input.value"] = g_module.attr("serialize_for_span")(input);
  return call;
}

/// `_batch_size` as range() takes its step.
Py_ssize_t batch_step(nb::handle self) {
  // Accepts integers and objects with __index__; a float such as 10.0 raises TypeError, as it
  // would in range().
  nb::object size = nb::steal(PyNumber_Index(self.attr("_batch_size").ptr()));
  if (!size.is_valid()) throw nb::python_error();
  Py_ssize_t step = PyLong_AsSsize_t(size.ptr());
  // -1 is both a valid result and the error mark, so the pending Python error tells them apart. A
  // negative step is returned as it is, and the callers' loops then run no batch, like range(0, n,
  // -1).
  if (step == -1 && PyErr_Occurred()) throw nb::python_error();
  if (step == 0) py::raise(PyExc_ValueError, "range() arg 3 must not be zero");
  return step;
}

// The last batch may be short, since the slice clips: with 25 texts and step 10, start 20 asks for
// 20 to 30 and gets 5 texts.
nb::object batch_of(nb::handle texts, Py_ssize_t start, Py_ssize_t step) {
  nb::object batch = nb::steal(PySequence_GetSlice(texts.ptr(), start, start + step));
  if (!batch.is_valid()) throw nb::python_error();
  return batch;
}

/// The client call's keyword arguments; the same six on every request.
nb::dict request_kwargs(nb::handle self, nb::handle batch, nb::handle provider_task) {
  nb::dict kw;
  kw["model"] = self.attr("_model");
  kw["input"] = batch;
  kw["dimensions"] = self.attr("_dimension");
  kw["task_type"] = provider_task;
  kw["timeout"] = self.attr("_timeout");
  kw["num_retries"] = self.attr("_max_retries");
  return kw;
}

nb::object call_client(const char* method, nb::handle kwargs) {
  nb::object fn = g_module.attr("provider_client").attr(method);
  // PyObject_Call requires a tuple of positional arguments even when everything is passed by
  // keyword.
  nb::object args = nb::steal(PyTuple_New(0));
  nb::object reply = nb::steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
  if (!reply.is_valid()) throw nb::python_error();
  return reply;
}

void append_vectors(nb::list& out, nb::handle reply) {
  nb::object data = reply.attr("data");
  nb::object it = nb::steal(PyObject_GetIter(data.ptr()));
  if (!it.is_valid()) throw nb::python_error();
  // PyIter_Next returns a new reference, owned by item from here on, and null both at the end and
  // on failure; the check after the loop separates the two, or a broken iterator would look like a
  // short reply.
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object item = nb::steal(raw);
    nb::object vector = nb::steal(PyObject_GetItem(item.ptr(), nb::str("embedding").ptr()));
    if (!vector.is_valid()) throw nb::python_error();
    out.append(vector);
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

// Logs nothing when one batch holds everything. For 25 texts with step 10, start 20 gives 20/10+1
// = 3 and the total is 24/10+1 = 3, hence "Embedded batch 3/3"; using count - 1 keeps 20 texts at
// 2 batches rather than 3.
void log_batch(Py_ssize_t start, Py_ssize_t step, Py_ssize_t count) {
  if (count <= step) return;
  std::string line = "Embedded batch " + std::to_string(start / step + 1) + "/" + std::to_string((count - 1) / step + 1);
  py::log(g_module, py::LogLevel::debug, line.c_str());
}

void set_output(nb::handle self, nb::handle span, const nb::list& vectors) {
  nb::dict output;
  output["vectors_count"] = nb::int_(PyList_GET_SIZE(vectors.ptr()));
  // This is the configured size, not a length measured on the returned vectors.
  output["vector_dimension"] = self.attr("_dimension");
  nb::dict attrs;
  attrs["output.value"] = g_module.attr("serialize_for_span")(output);
  g_module.attr("set_span_attributes")(span, attrs);
}

}  // namespace

// Settings are copied at construction, so later changes to them do not reach an existing service.
void service_init(nb::handle self) {
  self.attr("_model") = py::setting(g_module, "embedding_model");
  self.attr("_batch_size") = py::setting(g_module, "embedding_batch_size");
  self.attr("_dimension") = py::setting(g_module, "embedding_dimension");
  self.attr("_timeout") = py::setting(g_module, "embedding_timeout");
  self.attr("_max_retries") = py::setting(g_module, "embedding_max_retries");
}

nb::object resolve_task_type(nb::handle, nb::handle task) {
  // The upper-cased fallback is computed before the look-up, so a task without an upper method,
  // such as None, raises even though the map is never asked.
  nb::object upper = task.attr("upper")();
  return g_module.attr("_TASK_TYPE_MAP").attr("get")(task, upper);
}

nb::object service_encode(nb::handle self, nb::handle texts, nb::handle task) {
  if (!py::py_truthy(texts)) return nb::list();
  EncodeCall call = start_call(self, texts, task);
  SpanScope scope("embeddings.encode", call.attributes);
  nb::list vectors;
  try {
    try {
      Py_ssize_t step = batch_step(self);
      for (Py_ssize_t start = 0; step > 0 && start < call.count; start += step) {
        nb::dict kw = request_kwargs(self, batch_of(texts, start, step), call.provider_task);
        append_vectors(vectors, call_client("embed", kw));
        log_batch(start, step, call.count);
      }
      set_output(self, scope.span(), vectors);
    } catch (nb::python_error&) {
      // nb::python_error is itself a std::exception, so its handler must come first to pass it on
      // unchanged; other C++ exceptions are converted below, because leave_with takes a Python
      // error.
      throw;
    } catch (const std::exception&) {
      throw py::current_python_error();
    }
  } catch (nb::python_error& e) {
    if (!scope.leave_with(e)) throw;
    return vectors;
  }
  // Placed after the try block so that an error raised by the span's own exit is not fed back into
  // leave_with.
  scope.leave();
  return vectors;
}

nb::object service_encode_single(nb::handle self, nb::handle text, nb::handle task) {
  nb::list one;
  one.append(text);
  // Goes through the Python attribute, so an overridden encode is honoured. If the span suppressed
  // an error before any vector arrived, the list is empty and taking item 0 raises IndexError.
  nb::object vectors = self.attr("encode")(one, "task"_a = task);
  nb::object first = nb::steal(PySequence_GetItem(vectors.ptr(), 0));
  if (!first.is_valid()) throw nb::python_error();
  return first;
}

Coro service_encode_async(nb::object self, nb::object texts, nb::object task) {
  if (!py::py_truthy(texts)) co_return nb::list();
  EncodeCall call = start_call(self, texts, task);
  SpanScope scope("embeddings.encode_async", call.attributes);
  nb::list vectors;
  std::optional<nb::python_error> failure;
  try {
    Py_ssize_t step = batch_step(self);
    for (Py_ssize_t start = 0; step > 0 && start < call.count; start += step) {
      nb::dict kw = request_kwargs(self, batch_of(texts, start, step), call.provider_task);
      // Batches run one after another: the next request is not built until this reply has arrived,
      // which keeps vectors in the order of the texts.
      nb::object reply = co_await call_client("embed_async", kw);
      append_vectors(vectors, reply);
      log_batch(start, step, call.count);
    }
    set_output(self, scope.span(), vectors);
  } catch (nb::python_error& e) {
    // The error is moved out of the handler and outlives it, so the span is left, and the error
    // rethrown if not suppressed, after the try statement has ended.
    failure.emplace(std::move(e));
  } catch (const std::exception&) {
    failure.emplace(py::current_python_error());
  }
  if (failure) {
    if (!scope.leave_with(*failure)) throw std::move(*failure);
    co_return vectors;
  }
  scope.leave();
  co_return vectors;
}

}  // namespace qv::embeddings
