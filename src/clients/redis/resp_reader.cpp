// RESP2 reader: hiredis parses, our object functions build Python objects.
#include "clients/redis/resp_reader.hpp"

#include "clients/redis/redis_errors.hpp"

#include <hiredis/read.h>

#include <exception>
#include <string>
#include <string_view>

namespace qv::redis {

namespace {

/// Per-reader state the object functions reach through the reader's privdata.
struct ReadState {
  PyObject* decode_error = nullptr;  ///< first UTF-8 failure of the current reply (owned)
  const core::SecretScrubber* secrets = nullptr;  ///< the reader's, taken out of errors
};

/// Appends `obj` (stolen) to its parent array, or returns it as the root reply. Elements
/// arrive in order, so arrays grow with what was received, never with what was announced.
void* place(const redisReadTask* task, PyObject* obj) {
  if (!obj) return nullptr;
  if (task->parent) {
    auto* parent = static_cast<PyObject*>(task->parent->obj);
    int rc = PyList_Append(parent, obj);
    Py_DECREF(obj);  // still alive: the parent holds it
    if (rc < 0) {
      PyErr_Clear();
      return nullptr;
    }
  }
  return obj;
}

ReadState* state_of(const redisReadTask* task) {
  // The reader is reachable only through the root task's privdata, which we set.
  const redisReadTask* t = task;
  while (t->parent) t = t->parent;
  return static_cast<ReadState*>(t->privdata);
}

/// The raised failure to decode `raw` as UTF-8, taken, with the client's credentials out of the
/// text it holds: a UnicodeDecodeError keeps the whole text it decoded (its `object` and args),
/// where a server may put anything. Its `object` is then the scrubbed text, with `start` and
/// `end` found in it again; when every byte that is not UTF-8 was inside a secret, they span it
/// all. Null (no error set) when memory runs out.
PyObject* decode_failure(std::string_view raw, const core::SecretScrubber* secrets) {
  PyObject* err = PyErr_GetRaisedException();
  if (!secrets || secrets->empty()) return err;
  std::string clean;
  try {
    clean = secrets->scrub(raw);
  } catch (const std::exception&) {
    Py_XDECREF(err);
    return nullptr;
  }
  if (clean == raw) return err;
  Py_XDECREF(err);
  if (PyObject* text = PyUnicode_DecodeUTF8(clean.data(), (Py_ssize_t)clean.size(), nullptr)) {
    Py_DECREF(text);
    err = PyUnicodeDecodeError_Create("utf-8", clean.data(), (Py_ssize_t)clean.size(), 0, (Py_ssize_t)clean.size(),
                                      "not UTF-8 inside a hidden secret");
    if (!err) PyErr_Clear();
    return err;
  }
  err = PyErr_GetRaisedException();
  if (!PyErr_GivenExceptionMatches(err, PyExc_UnicodeDecodeError)) {  // out of memory
    Py_XDECREF(err);
    return nullptr;
  }
  return err;
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  PyObject* obj = nullptr;
  if (task->type == REDIS_REPLY_ERROR) {
    try {
      std::string_view text(str, len);
      const ReadState* st = state_of(task);
      if (st && st->secrets && !st->secrets->empty()) {
        std::string clean = st->secrets->scrub(text);
        obj = error_from_reply(clean).release().ptr();
      } else {
        obj = error_from_reply(text).release().ptr();
      }
    } catch (nb::python_error& e) {
      e.restore();
      PyErr_Clear();
      return nullptr;
    }
  } else {
    obj = PyUnicode_DecodeUTF8(str, (Py_ssize_t)len, nullptr);
    if (!obj) {
      // Keep the failure for the whole reply; stand in with bytes to keep the shape.
      ReadState* st = state_of(task);
      if (st && !st->decode_error) {
        st->decode_error = decode_failure(std::string_view(str, len), st->secrets);
        if (!st->decode_error) return nullptr;  // out of memory: the reader fails
      } else {
        PyErr_Clear();
      }
      obj = PyBytes_FromStringAndSize(str, (Py_ssize_t)len);
    }
  }
  return place(task, obj);
}

void* create_array(const redisReadTask* task, int) {
  return place(task, PyList_New(0));
}

void* create_integer(const redisReadTask* task, long long value) {
  return place(task, PyLong_FromLongLong(value));
}

void* create_nil(const redisReadTask* task) {
  return place(task, Py_NewRef(Py_None));
}

void free_object(void* obj) {
  Py_XDECREF(static_cast<PyObject*>(obj));
}

redisReplyObjectFunctions g_functions = {
    create_string, create_array, create_integer, create_nil, free_object,
};

}  // namespace

RespReader::RespReader() {
  reader_ = redisReaderCreateWithFunctions(&g_functions);
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = new ReadState();
}

RespReader::~RespReader() {
  auto* st = static_cast<ReadState*>(reader_->privdata);
  Py_XDECREF(st->decode_error);
  delete st;
  redisReaderFree(reader_);
}

void RespReader::feed(const char* data, size_t len) {
  if (redisReaderFeed(reader_, data, len) != REDIS_OK)
    raise_error(connection_error(), "Redis reader buffer error");
}

std::optional<nb::object> RespReader::next() {
  void* reply = nullptr;
  if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
    std::string msg = "Protocol error from Redis: ";
    msg += reader_->errstr;
    raise_error(connection_error(), msg.c_str());
  }
  if (!reply) return std::nullopt;
  nb::object obj = nb::steal(static_cast<PyObject*>(reply));
  auto* st = static_cast<ReadState*>(reader_->privdata);
  if (st->decode_error) return nb::steal(std::exchange(st->decode_error, nullptr));
  return obj;
}

void RespReader::set_secrets(std::shared_ptr<const core::SecretScrubber> secrets) {
  secrets_ = std::move(secrets);
  static_cast<ReadState*>(reader_->privdata)->secrets = secrets_.get();
}

void RespReader::reset() {
  auto* st = static_cast<ReadState*>(reader_->privdata);
  Py_CLEAR(st->decode_error);
  redisReaderFree(reader_);
  reader_ = redisReaderCreateWithFunctions(&g_functions);
  if (!reader_) throw std::bad_alloc();
  reader_->privdata = st;
}

}  // namespace qv::redis
