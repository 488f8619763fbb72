// Commit search by file, by text and by embedding similarity, and the coverage statistics. Read
// only. The semantic search scores each candidate through the instance's _cosine_similarity and
// ranks in C++.
#include "commit_search.hpp"

#include "state_support.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/vector_similarity.hpp"
#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::tarnelle {

namespace {

// The queries are built once from three shared pieces: the commits of the repository, the
// files of a commit that match the path, and the row every search returns.

/// The commit loop over the repository's commits (all repositories when @repo is null).
constexpr std::string_view kEachCommit =
    "FOR commit IN commits\n"
    "    FILTER @repo == null OR commit.repo == @repo\n";

/// `matched`: the commit's changed files that are the path itself, its file name, or any path
/// ending in "/" and the file name. With `any_without_path`, every file when @file_path is null.
/// `in` is the indentation of the LET; the FILTER that keeps commits with a match follows it.
std::string matched_files(std::string_view in, bool any_without_path) {
  std::string out;
  const auto line = [&](std::string_view extra, std::string_view text) {
    out.append(in).append(extra).append(text).push_back('\n');
  };
  line("", "LET matched = (");
  line("    ", "FOR f IN commit.changed_files");
  if (any_without_path) {
    line("        ", "FILTER @file_path == null");
    line("            ", "OR f == @file_path");
  } else {
    line("        ", "FILTER f == @file_path");
  }
  line("            ", "OR f == @filename");
  line("            ", "OR RIGHT(f, LENGTH(@filename) + 1) == CONCAT('/', @filename)");
  line("        ", "RETURN f");
  line("", ")");
  line("", any_without_path ? "FILTER @file_path == null OR LENGTH(matched) > 0"
                            : "FILTER LENGTH(matched) > 0");
  return out;
}

/// The row of a commit found by a search; `extra` adds fields after the matched files.
std::string commit_row(std::string_view extra = {}) {
  std::string out =
      "    RETURN {\n"
      "        sha: commit.commit_sha,\n"
      "        message: commit.message,\n"
      "        summary: commit.summary,\n"
      "        author: commit.author,\n"
      "        timestamp: commit.timestamp,\n"
      "        matched_files: matched";
  if (!extra.empty()) out.append(",\n        ").append(extra);
  return out.append("\n    }");
}

/// One search: the commit loop, the file match, `filters` and `sort_limit`, then the row.
std::string commit_search(std::string_view filters, std::string_view sort_limit,
                          std::string_view row_extra = {}, bool any_without_path = false) {
  std::string out(kEachCommit);
  out.append(filters).append(matched_files("    ", any_without_path));
  return out.append(sort_limit).append(commit_row(row_extra));
}

const std::string kCommitsForFile = commit_search(
    "", "    SORT commit.timestamp DESC\n    LIMIT @limit\n");

const std::string kSemanticCandidates = commit_search(
    "    FILTER commit.embedding != null\n",
    "    SORT commit.timestamp DESC\n    LIMIT @candidate_limit\n",
    "embedding: commit.embedding", /*any_without_path=*/true);

const std::string kTextWholeQuery = commit_search(
    "",
    "    FILTER CONTAINS(LOWER(commit.message), @q)\n"
    "        OR (commit.summary != null AND CONTAINS(LOWER(commit.summary), @q))\n"
    "    SORT commit.timestamp DESC\n"
    "    LIMIT @limit\n");

const std::string kTextWords = commit_search(
    "",
    "    LET msg_lower = LOWER(CONCAT_SEPARATOR(' ',\n"
    "        commit.message,\n"
    "        commit.summary != null ? commit.summary : ''\n"
    "    ))\n"
    "    LET word_hits = LENGTH(\n"
    "        FOR w IN @words\n"
    "            FILTER CONTAINS(msg_lower, w)\n"
    "            RETURN 1\n"
    "    )\n"
    "    FILTER word_hits >= @min_word_matches\n"
    "    SORT word_hits DESC, commit.timestamp DESC\n"
    "    LIMIT @limit\n");

const std::string kEmbeddingStats =
    "LET rows = (\n"
    "    FOR commit IN commits\n"
    "        FILTER commit.repo == @repo\n" +
    matched_files("        ", /*any_without_path=*/true) +
    "        RETURN {\n"
    "            has_embedding: commit.embedding != null\n"
    "        }\n"
    ")\n"
    "RETURN {\n"
    "    total_commits: LENGTH(rows),\n"
    "    embedded_commits: LENGTH(FOR r IN rows FILTER r.has_embedding RETURN 1)\n"
    "}";

constexpr const char* kSummaryStats = R"(LET rows = (
    FOR commit IN commits
        FILTER commit.repo == @repo
        RETURN {
            has_summary: commit.summary != null
                AND commit.summary != ""
        }
)
RETURN {
    total_commits: LENGTH(rows),
    summarized_commits: LENGTH(FOR r IN rows FILTER r.has_summary RETURN 1)
})";

constexpr const char* kCountEmbedded = R"(FOR c IN commits
    FILTER c.repo == @repo
    FILTER c.commit_sha IN @commit_shas
    FILTER IS_ARRAY(c.embedding) AND LENGTH(c.embedding) > 0
    RETURN 1)";

/// float(obj) as a double; false with the Python error set when float() would raise.
bool to_double(PyObject* obj, double* out) {
  if (PyFloat_CheckExact(obj)) {
    *out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    *out = PyLong_AsDouble(obj);
    return !(*out == -1.0 && PyErr_Occurred());
  }
  PyObject* converted = PyNumber_Float(obj);
  if (!converted) return false;
  *out = PyFloat_AS_DOUBLE(converted);
  Py_DECREF(converted);
  return true;
}

/// A sequence's elements converted to doubles on demand, in index order, so a bad element raises
/// exactly when a comparison first reaches it (as an element-by-element float() would).
class LazyVector {
 public:
  explicit LazyVector(nb::handle seq) {
    PyObject* fast = PySequence_Fast(seq.ptr(), "expected a sequence of numbers");
    if (!fast) throw nb::python_error();
    seq_ = nb::steal(fast);
    values_.reserve(size());
  }
  std::size_t size() const { return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq_.ptr())); }
  /// The first n values (n <= size()); raises the conversion error of the first bad element.
  std::span<const double> prefix(std::size_t n) {
    while (values_.size() < n) convert_next();
    return {values_.data(), n};
  }
  /// Converts one more element.
  void convert_next() {
    // A list is read in place, and an element's __float__ may change it: check the index on every
    // read and hold the element while it converts.
    const auto i = static_cast<Py_ssize_t>(values_.size());
    if (i >= PySequence_Fast_GET_SIZE(seq_.ptr())) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      throw nb::python_error();
    }
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq_.ptr(), i));
    double v = 0.0;
    if (!to_double(item.ptr(), &v)) throw nb::python_error();
    values_.push_back(v);
  }

 private:
  nb::object seq_;
  std::vector<double> values_;
};

/// The cosine of two lists whose compared elements are all exact floats, read in place without a
/// Python call (commit search calls this once per candidate); false when another form needs the
/// general, element-by-element conversion.
bool exact_float_lists_cosine(nb::handle a, nb::handle b, double* score) {
  if (!PyList_CheckExact(a.ptr()) || !PyList_CheckExact(b.ptr())) return false;
  const Py_ssize_t n = std::min(PyList_GET_SIZE(a.ptr()), PyList_GET_SIZE(b.ptr()));
  // Reused between calls; nothing in here runs Python code, so no call can re-enter while in use.
  thread_local std::vector<double> left;
  thread_local std::vector<double> right;
  left.resize(static_cast<std::size_t>(n));
  right.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GET_ITEM(a.ptr(), i);
    PyObject* y = PyList_GET_ITEM(b.ptr(), i);
    if (!PyFloat_CheckExact(x) || !PyFloat_CheckExact(y)) return false;
    left[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(x);
    right[static_cast<std::size_t>(i)] = PyFloat_AS_DOUBLE(y);
  }
  *score = qv::core::cosine_similarity(left, right);
  return true;
}

/// [float(x) for x in value] for a stored embedding, converted once and handed to the cosine as is;
/// an invalid object (no error left set) when it is not a list, an element does not convert, or it
/// is empty.
nb::object converted_embedding(nb::handle value) {
  if (!PyList_Check(value.ptr())) return {};
  const Py_ssize_t size = PyList_GET_SIZE(value.ptr());
  if (size == 0) return {};
  // The common case, every element an exact float: float(x) is x itself, and no Python code runs.
  nb::object out = nb::steal(PyList_New(size));
  if (!out.is_valid()) throw nb::python_error();
  Py_ssize_t filled = 0;
  for (; filled < size; ++filled) {
    PyObject* item = PyList_GET_ITEM(value.ptr(), filled);
    if (!PyFloat_CheckExact(item)) break;
    PyList_SET_ITEM(out.ptr(), filled, Py_NewRef(item));
  }
  if (filled == size) return out;

  // Otherwise convert element by element from the start (nothing observable has happened yet).
  // The size is read on every step: float() may run Python code that changes the list.
  out = nb::steal(PyList_New(0));
  if (!out.is_valid()) throw nb::python_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(value.ptr(), i));
    // float() of an exact float is that float: the common case runs no Python code.
    nb::object number = PyFloat_CheckExact(item.ptr()) ? item : nb::steal(PyNumber_Float(item.ptr()));
    if (!number.is_valid()) {
      // Only the host's ordinary errors drop the row; an interrupt still propagates.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      return {};
    }
    if (PyList_Append(out.ptr(), number.ptr()) < 0) throw nb::python_error();
  }
  if (PyList_GET_SIZE(out.ptr()) == 0) return {};
  return out;
}

/// self._cosine_similarity(a, b), looked up on the instance at every call.
nb::object cosine_of(nb::handle self, nb::handle name, nb::handle a, nb::handle b) {
  PyObject* args[] = {self.ptr(), a.ptr(), b.ptr()};
  PyObject* score =
      PyObject_VectorcallMethod(name.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!score) throw nb::python_error();
  return nb::steal(score);
}

/// rows[:limit] as a count, with Python's slice rules (negative counts from the end).
std::size_t slice_stop(nb::handle limit, std::size_t size) {
  if (!PyIndex_Check(limit.ptr())) {
    PyErr_SetString(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    throw nb::python_error();
  }
  Py_ssize_t stop = PyNumber_AsSsize_t(limit.ptr(), nullptr);
  if (stop == -1 && PyErr_Occurred()) throw nb::python_error();
  const auto n = static_cast<Py_ssize_t>(size);
  if (stop < 0) stop = std::max<Py_ssize_t>(0, stop + n);
  return static_cast<std::size_t>(std::min(stop, n));
}

/// max(limit * 10, 100) with Python's operators.
nb::object candidate_limit_for(nb::handle limit) {
  PyObject* scaled = PyNumber_Multiply(limit.ptr(), nb::int_(10).ptr());
  if (!scaled) throw nb::python_error();
  nb::object result = nb::steal(scaled);
  nb::int_ floor(100);
  int greater = PyObject_RichCompareBool(floor.ptr(), result.ptr(), Py_GT);
  if (greater < 0) throw nb::python_error();
  return greater ? nb::object(floor) : result;
}

/// The search row of a semantic candidate, with the client-side defaults for missing keys.
nb::dict semantic_row(nb::handle candidate, nb::handle score) {
  nb::str empty("");
  nb::dict row;
  row["sha"] = py_get(candidate, "sha", empty);
  row["message"] = py_get(candidate, "message", empty);
  row["summary"] = py_get(candidate, "summary", nb::none());
  row["author"] = py_get(candidate, "author", empty);
  row["timestamp"] = py_get(candidate, "timestamp", empty);
  nb::object matched = py_get(candidate, "matched_files", nb::none());
  row["matched_files"] = map_contains(candidate, "matched_files") ? matched : nb::object(nb::list());
  row["semantic_score"] = score;
  return row;
}

/// The first row's count under `name`, as int() of it; 0 where absent.
nb::object count_field(nb::handle row, const char* name) {
  nb::object value = py_get(row, name, nb::none());
  if (value.is_none()) return nb::int_(0);
  PyObject* number = PyNumber_Long(value.ptr());
  if (!number) throw nb::python_error();
  return nb::steal(number);
}

/// {total_commits, <second>, coverage_ratio} from the statistics query's rows.
nb::dict coverage_stats(nb::handle rows, const char* second) {
  nb::dict stats;
  if (PyObject_Length(rows.ptr()) <= 0) {
    stats["total_commits"] = 0;
    stats[second] = 0;
    stats["coverage_ratio"] = 0.0;
    return stats;
  }
  nb::object first = rows[0];
  nb::object total = count_field(first, "total_commits");
  nb::object part = count_field(first, second);
  stats["total_commits"] = total;
  stats[second] = part;
  int positive = PyObject_RichCompareBool(total.ptr(), nb::int_(0).ptr(), Py_GT);
  if (positive < 0) throw nb::python_error();
  if (positive) {
    PyObject* ratio = PyNumber_TrueDivide(part.ptr(), total.ptr());
    if (!ratio) throw nb::python_error();
    stats["coverage_ratio"] = nb::steal(ratio);
  } else {
    stats["coverage_ratio"] = 0.0;
  }
  return stats;
}

/// The file name bound by the queries whose path may be none: "" unless the path is a non-empty str.
nb::str optional_file_name(nb::handle file_path) {
  if (PyUnicode_Check(file_path.ptr()) && PyUnicode_GET_LENGTH(file_path.ptr()) > 0) return file_name_of(file_path);
  return nb::str("");
}

}  // namespace

nb::object get_commits_for_file(nb::handle self, nb::handle file_path, nb::handle limit, nb::handle repo) {
  nb::str filename = file_name_of(file_path);
  nb::dict bind;
  bind["file_path"] = file_path;
  bind["filename"] = filename;
  bind["limit"] = limit;
  bind["repo"] = repo;
  return aql_dicts(self, kCommitsForFile.c_str(), bind);
}

nb::object search_commits_semantic(nb::handle self, nb::handle file_path, nb::handle query_embedding,
                                   nb::handle limit, nb::handle repo) {
  // nothing to compare with
  if (!qv::py::py_truthy(query_embedding)) return nb::list();
  // the newest embedded candidates
  nb::dict bind;
  bind["repo"] = repo;
  bind["file_path"] = file_path;
  bind["filename"] = optional_file_name(file_path);
  bind["candidate_limit"] = candidate_limit_for(limit);
  nb::object candidates = aql_dicts(self, kSemanticCandidates.c_str(), bind);

  // score each candidate whose embedding is a non-empty list of numbers, through the instance's
  // _cosine_similarity (the query embedding as `a`, the converted list as `b`)
  const nb::str cosine_name("_cosine_similarity");
  std::vector<nb::object> kept;  // owned: the rows may come from any iterable, not only a list
  std::vector<nb::object> scores;
  for (nb::handle candidate : candidates) {
    nb::object converted = converted_embedding(py_get(candidate, "embedding", nb::none()));
    if (!converted.is_valid()) continue;
    scores.push_back(cosine_of(self, cosine_name, query_embedding, converted));
    kept.push_back(nb::borrow(candidate));
  }

  // highest score first (stable: ties keep the newest-first order), cut to `limit`; the sort
  // key is float() of each score, taken once the rows are all scored
  std::vector<double> keys(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (!to_double(scores[i].ptr(), &keys[i])) throw nb::python_error();
  const std::size_t stop = slice_stop(limit, kept.size());
  nb::list rows;
  for (std::size_t i : qv::core::rank_descending(keys, stop)) rows.append(semantic_row(kept[i], scores[i]));
  return rows;
}

nb::object search_commits_text(nb::handle self, nb::handle file_path, nb::handle query, nb::handle limit,
                               nb::handle repo) {
  nb::str filename = file_name_of(file_path);
  nb::object q = query.attr("strip")().attr("lower")();
  if (!qv::py::py_truthy(q)) return self.attr("get_commits_for_file")(file_path, limit, repo);

  nb::list words;
  for (nb::handle word : q.attr("split")())
    if (PyObject_Length(word.ptr()) >= 2) words.append(word);
  const Py_ssize_t word_count = PyList_GET_SIZE(words.ptr());

  nb::dict bind;
  bind["file_path"] = file_path;
  bind["filename"] = filename;
  if (word_count <= 1) {
    bind["q"] = q;
    bind["limit"] = limit;
    bind["repo"] = repo;
    return aql_dicts(self, kTextWholeQuery.c_str(), bind);
  }
  bind["words"] = words;
  bind["min_word_matches"] = nb::int_(word_count / 2);
  bind["limit"] = limit;
  bind["repo"] = repo;
  return aql_dicts(self, kTextWords.c_str(), bind);
}

nb::object get_commit_embedding_stats(nb::handle self, nb::handle repo, nb::handle file_path) {
  nb::dict bind;
  bind["repo"] = repo;
  bind["file_path"] = file_path;
  bind["filename"] = optional_file_name(file_path);
  return coverage_stats(aql_dicts(self, kEmbeddingStats.c_str(), bind), "embedded_commits");
}

nb::object get_commit_summary_stats(nb::handle self, nb::handle repo) {
  nb::dict bind;
  bind["repo"] = repo;
  return coverage_stats(aql_dicts(self, kSummaryStats, bind), "summarized_commits");
}

nb::object count_commits_with_embeddings(nb::handle self, nb::handle repo, nb::handle commit_shas) {
  // Text form, trimmed; empty ones and repeats dropped, first occurrence kept.
  nb::list shas;
  nb::set seen;
  for (nb::handle sha : commit_shas) {
    nb::object text = qv::py::py_str(sha).attr("strip")();
    if (!qv::py::py_truthy(text) || seen.contains(text)) continue;
    seen.add(text);
    shas.append(text);
  }
  if (PyList_GET_SIZE(shas.ptr()) == 0) return nb::int_(0);
  nb::dict bind;
  bind["repo"] = repo;
  bind["commit_shas"] = shas;
  return py_len(aql_list(self, kCountEmbedded, bind));
}

double cosine_similarity(nb::handle, nb::handle a, nb::handle b) {
  if (!qv::py::py_truthy(a) || !qv::py::py_truthy(b)) return 0.0;
  double score = 0.0;
  if (exact_float_lists_cosine(a, b, &score)) return score;
  LazyVector left(a);
  LazyVector right(b);
  const std::size_t n = std::min(left.size(), right.size());
  // Element pairs convert in index order, a[i] before b[i], as the element-wise formula reads them.
  for (std::size_t i = 0; i < n; ++i) {
    left.convert_next();
    right.convert_next();
  }
  return qv::core::cosine_similarity(left.prefix(n), right.prefix(n));
}

}  // namespace qv::tarnelle
