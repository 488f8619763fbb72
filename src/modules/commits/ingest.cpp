// The ingest stage: every loaded commit stored as a commit document with its edges, in batches
// that pace the progress lines, with per-commit failures counted and the run going on.
#include "commits.hpp"

using namespace nanobind::literals;

namespace qv::commits {

namespace {

/// Python's min(a, b) for two ints.
nb::object smaller(nb::handle a, nb::handle b) {
  int less = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_LT);
  if (less < 0) throw nb::python_error();
  return nb::borrow(less ? b : a);
}

/// range(start, stop, step): a step of zero raises ValueError, a negative one gives no start.
nb::object starts_of(nb::handle count, nb::handle step) {
  nb::int_ zero(0);
  PyObject* r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), zero.ptr(), count.ptr(),
                                             step.ptr(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

/// A commit sha names immutable content, so a summary or an embedding already stored for it
/// stays valid. The document is stored whole (the store writes a none field as null), so where
/// the payload carries none for either, the stored value is carried into it first; a second
/// ingest then keeps what the enrichment stages wrote instead of paying the model again. It runs
/// before the embedding, so a kept summary is part of the embedded text and the stored embedding
/// never falls back to the message alone.
void keep_stored_enrichment(nb::handle self, nb::handle arango, nb::handle commit_data) {
  const bool no_summary = py_get(commit_data, "summary", nb::none()).is_none();
  const bool no_embedding = py_get(commit_data, "embedding", nb::none()).is_none();
  if (!no_summary && !no_embedding) return;
  nb::object stored =
      arango.attr("get_commit")(py_getitem(commit_data, "commit_sha"), "repo"_a = self.attr("_repo_name"));
  if (!py::py_truthy(stored)) return;
  for (const char* field : {"summary", "embedding"}) {
    if (!py_get(commit_data, field, nb::none()).is_none()) continue;
    nb::object value = py_get(stored, field, nb::none());
    if (!value.is_none()) commit_data[field] = value;
  }
}

}  // namespace

Coro ingest_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                    nb::object embed_commits, nb::object batch_size) {
  // The loaded commits and their shas (a commit without one fails the stage before any write);
  // the statistics name the newest commit and keep the whole sha list.
  nb::object commits = self.attr("_load_commits")("limit"_a = limit, "since"_a = since, "since_sha"_a = since_sha);
  nb::list shas;
  for (nb::handle commit : commits) shas.append(py_getitem(commit, "sha"));
  nb::dict stats;
  stats["commits_ingested"] = 0;
  stats["commits_embedded"] = 0;
  stats["errors"] = 0;
  stats["latest_commit_sha"] = PyList_GET_SIZE(shas.ptr()) > 0 ? nb::object(shas[0]) : nb::none();
  stats["commit_shas"] = shas;

  // The store is obtained also when nothing was loaded.
  nb::object arango = module_attr("get_arango")();

  // Commits one after another; batches only pace the progress lines.
  const bool embed = py::py_truthy(embed_commits);
  nb::object count = py_len(commits);
  long ingested = 0, embedded = 0, errors = 0;
  for (nb::handle start : starts_of(count, batch_size)) {
    nb::object stop = py_add(start, batch_size);
    for (nb::handle commit : py_slice(commits, start, stop)) {
      nb::object sha = py_getitem(commit, "sha");
      try {
        nb::object commit_data = self.attr("_build_ingest_payload")(commit);
        keep_stored_enrichment(self, arango, commit_data);
        if (embed) {
          // a kept summary is embedded with the message, as the summary stage embeds it
          nb::object summary = py_get(commit_data, "summary", nb::none());
          nb::object summary_text = py::py_truthy(summary) ? nb::object(py::py_str(summary)) : nb::str("");
          nb::object vector = co_await self.attr("_embed_commit_text")(py_getitem(commit_data, "message"), summary_text);
          if (!vector.is_none()) commit_data["embedding"] = vector;  // a failure keeps what was stored
        }
        arango.attr("upsert_commit")(commit_data);
        self.attr("_create_commit_edges")(arango, commit_data);
        ++ingested;
        if (embed && is_nonempty_list(py_get(commit_data, "embedding", nb::none()))) ++embedded;
      } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        log_text(LogLevel::warning, nb::str("Error ingesting commit {}: {}").format(sha, e.value()));
        ++errors;
      }
    }
    log_text(LogLevel::info, nb::str("Ingest progress: {}/{} commits").format(smaller(stop, count), count));
  }

  // The completion line shows the compacted statistics; the result keeps the sha list.
  stats["commits_ingested"] = ingested;
  stats["commits_embedded"] = embedded;
  stats["errors"] = errors;
  nb::object compacted = module_attr("_compact_commit_stats")(stats);
  log_text(LogLevel::info, nb::str("Commit ingestion complete: {}").format(py::py_str(compacted)));
  co_return stats;
}

}  // namespace qv::commits
