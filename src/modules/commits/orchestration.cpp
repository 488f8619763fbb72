// The orchestrating process_commits, a file's commit history from the native core, and the
// module functions _compact_commit_stats and process_repository_commits.
#include "commits.hpp"

#include "py/json_reader.hpp"
#include "py/json_writer.hpp"

#include <initializer_list>

using namespace nanobind::literals;

namespace qv::commits {

namespace {

/// The map a stage that did not run contributes: zero counts, no latest sha, no shas.
nb::dict neutral_stage(const char* counter, const char* latest_key) {
  // The keys match those process_commits reads from a finished stage, so it can sum and look up
  // without asking which stages ran.
  nb::dict m;
  m[counter] = 0;
  m["errors"] = 0;
  m[latest_key] = nb::none();
  m["commit_shas"] = nb::list();
  return m;
}

/// Every trimmed, non-empty sha text that the stage maps list under commit_shas.
nb::object stage_shas(std::initializer_list<nb::handle> maps) {
  // A set is used because the stages load the same history: three stages listing the same 3
  // commits give 9 entries but 3 shas.
  nb::object shas = nb::steal(PySet_New(nullptr));
  if (!shas.is_valid()) throw nb::python_error();
  for (nb::handle m : maps) {
    nb::object listed = py_get(m, "commit_shas", nb::none());
    // A map whose commit_shas is absent or not a list adds nothing and is no error.
    if (!PyList_Check(listed.ptr())) continue;
    for (nb::handle sha : listed) {
      nb::object text = stripped_text(sha);
      // PySet_Add also reports success for a sha already present; only a negative result is a
      // failure.
      if (py::py_truthy(text) && PySet_Add(shas.ptr(), text.ptr()) < 0) throw nb::python_error();
    }
  }
  return shas;
}

/// sum(int(m.get(key, 0)) for m in maps)
nb::object summed_ints(std::initializer_list<nb::handle> maps, const char* key) {
  // Each value goes through int() first, so 3, "2" and 1.9 add up to 3 + 2 + 1 = 6.
  nb::object total = nb::int_(0);
  for (nb::handle m : maps) {
    PyObject* whole = PyNumber_Long(py_get(m, key, nb::int_(0)).ptr());
    if (!whole) throw nb::python_error();
    total = py_add(total, nb::steal(whole));
  }
  return total;
}

/// sum(m.get(key, 0) for m in maps)
nb::object summed(std::initializer_list<nb::handle> maps, const char* key) {
  // Values are added unconverted, so a count given as text raises TypeError here, where
  // summed_ints would accept it.
  nb::object total = nb::int_(0);
  for (nb::handle m : maps) total = py_add(total, py_get(m, key, nb::int_(0)));
  return total;
}

}  // namespace

// No try surrounds the stages: an exception leaving one reaches the caller and the later ones do
// not run. Ingest has to come first because the other two pass over commits without a stored
// document. The summary stage comes last and, with embedding on, embeds again the commits it
// summarizes, so that their vectors cover the new summary.
Coro process_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                     nb::object summarize, nb::object embed_commits, nb::object batch_size) {
  log_text(LogLevel::info, nb::str("Processing commits for {}").format(py::py_str(self.attr("_repo_path"))));

  // The stages in their fixed order; each loads the history again.
  nb::object ingest = co_await self.attr("ingest_commits")("limit"_a = limit, "since"_a = since,
                                                           "since_sha"_a = since_sha, "embed_commits"_a = embed_commits,
                                                           "batch_size"_a = batch_size);
  nb::object embedding = neutral_stage("commits_embedded", "latest_embedded_commit_sha");
  nb::object summary = neutral_stage("commits_summarized", "latest_summarized_commit_sha");
  const bool embed = py::py_truthy(embed_commits);
  if (embed)
    embedding = co_await self.attr("embed_missing_commits")("limit"_a = limit, "since"_a = since,
                                                            "since_sha"_a = since_sha, "batch_size"_a = batch_size);
  if (py::py_truthy(summarize))
    summary = co_await self.attr("summarize_commits")("limit"_a = limit, "since"_a = since, "since_sha"_a = since_sha,
                                                      "embed_commits"_a = embed_commits, "batch_size"_a = batch_size);

  // The embedded count: one store query over the distinct shas, so a commit embedded by two
  // stages counts once; the stage counts only when no sha was loaded.
  nb::object embedded = nb::int_(0);
  // With embedding off the count stays 0 and the store is not queried.
  if (embed) {
    nb::object shas = stage_shas({ingest, embedding, summary});
    if (PySet_GET_SIZE(shas.ptr()) > 0) {
      // The set has no fixed order; sorting gives the query the same list for the same commits.
      nb::object ordered = nb::steal(PySequence_List(shas.ptr()));
      if (!ordered.is_valid() || PyList_Sort(ordered.ptr()) < 0) throw nb::python_error();
      embedded = module_attr("get_arango")().attr("count_commits_with_embeddings")(
          "repo"_a = self.attr("_repo_name"), "commit_shas"_a = ordered);
    } else {
      embedded = summed_ints({ingest, embedding, summary}, "commits_embedded");
    }
  }

  nb::dict result;
  // A key missing from a stage's map reads as zero or none instead of raising.
  result["commits_processed"] = py_get(ingest, "commits_ingested", nb::int_(0));
  result["commits_embedded"] = embedded;
  result["commits_summarized"] = py_get(summary, "commits_summarized", nb::int_(0));
  // Unlike the embedded count, this is a plain sum: a commit that fails in two stages counts as 2
  // errors.
  result["errors"] = summed({ingest, embedding, summary}, "errors");
  result["latest_commit_sha"] = py_get(ingest, "latest_commit_sha", nb::none());
  result["latest_embedded_commit_sha"] = py_get(embedding, "latest_embedded_commit_sha", nb::none());
  result["latest_summarized_commit_sha"] = py_get(summary, "latest_summarized_commit_sha", nb::none());
  // This map carries no sha list, so the compaction here is just a copy.
  nb::object compacted = module_attr("_compact_commit_stats")(result);
  log_text(LogLevel::info, nb::str("Commit processing complete: {}").format(py::py_str(compacted)));
  co_return result;
}

// Only RuntimeError and OSError become an empty history. Anything else, such as the KeyError from
// an entry without a sha, reaches the caller. An error partway through also discards the entries
// built so far.
nb::object get_file_history(nb::handle self, nb::handle file_path, nb::handle limit) {
  try {
    nb::object core = native_core();
    nb::dict request;
    // The path is a Path object, which JSON cannot hold, so it is sent as text.
    request["repo_path"] = py::py_str(self.attr("_repo_path"));
    request["file_path"] = file_path;
    request["limit"] = limit;
    nb::object reply =
        py::json_loads(core.attr("file_history")(py::json_dumps_str(request)), module_attr("json"));
    nb::list entries;
    for (nb::handle commit : reply) {
      nb::dict entry;
      entry["sha"] = py_getitem(commit, "sha");
      entry["message"] = py_getitem(commit, "message").attr("strip")();
      entry["author"] = py_getitem(commit, "author_name");
      // Seconds since 1970 become ISO text in UTC: 0 gives "1970-01-01T00:00:00+00:00".
      entry["timestamp"] = iso_utc(py_getitem(commit, "committed_date"));
      entries.append(entry);
    }
    return entries;
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_OSError)) throw;
    log_text(LogLevel::error, nb::str("Git error getting history for {}: {}").format(file_path, e.value()));
  }
  return nb::list();
}

nb::object compact_commit_stats(nb::handle stats) {
  // Calling dict makes a shallow copy, so removing the key below leaves the caller's map whole. A
  // list of 3 shas is replaced by a commit_shas_count of 3; a map without such a list comes back
  // as an equal copy.
  nb::object copy = nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type))(stats);
  nb::object shas = py_get(copy, "commit_shas", nb::none());
  if (PyList_Check(shas.ptr())) {
    copy["commit_shas_count"] = py_len(shas);
    if (PyDict_DelItemString(copy.ptr(), "commit_shas") < 0) throw nb::python_error();
  }
  return copy;
}

// The class is looked up in the module at each call. Only limit and summarize are passed on, so
// the remaining options take the defaults of process_commits. The processor is a local of this
// coroutine and so stays alive until the awaited run ends.
Coro process_repository_commits(nb::object repo_path, nb::object limit, nb::object summarize) {
  nb::object processor = module_attr("CommitProcessor")(repo_path);
  nb::object result = co_await processor.attr("process_commits")("limit"_a = limit, "summarize"_a = summarize);
  co_return result;
}

}  // namespace qv::commits
