// The enrichment stages: summaries from the host's language-model service for stored commits
// without one, and embeddings for stored commits without one; plus one commit's summary and
// diff statistics.
#include "commits.hpp"

using namespace nanobind::literals;

namespace qv::commits {

namespace {

/// What both stages start from: the loaded commits, their shas (a commit without one fails the
/// stage before any write), the store and the commit count.
struct StageStart {
  nb::object commits;
  nb::list shas;
  nb::object arango;
  nb::object count;
};

// The three filters go to _load_commits by keyword, and shas keeps its order. No try surrounds
// this, so a failed load or a missing sha ends the calling stage instead of being counted as one
// commit's error. The store is obtained even when nothing was loaded.
StageStart start_stage(nb::handle self, nb::handle limit, nb::handle since, nb::handle since_sha) {
  StageStart s;
  s.commits = self.attr("_load_commits")("limit"_a = limit, "since"_a = since, "since_sha"_a = since_sha);
  for (nb::handle commit : s.commits) s.shas.append(py_getitem(commit, "sha"));
  s.arango = module_attr("get_arango")();
  s.count = py_len(s.commits);
  return s;
}

/// range(0, count, step), so a step of zero raises ValueError and a negative one gives nothing.
nb::object batch_starts(nb::handle count, nb::handle step) {
  // A count of 5 and a step of 2 give the starts 0, 2 and 4. The call returns a new reference,
  // hence the steal below.
  nb::int_ zero(0);
  PyObject* r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyRange_Type), zero.ptr(), count.ptr(),
                                             step.ptr(), nullptr);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

/// min(start + step, count): how many commits a progress line reports.
nb::object progress_of(nb::handle start, nb::handle step, nb::handle count) {
  // With 5 commits and a step of 2, the last start is 4; the stop of 6 exceeds 5, so 5 is
  // reported.
  nb::object stop = py_add(start, step);
  int less = PyObject_RichCompareBool(count.ptr(), stop.ptr(), Py_LT);
  if (less < 0) throw nb::python_error();
  return less ? nb::borrow(count) : stop;
}

/// The stored message when it is set, else the loaded one; trimmed text either way.
nb::object message_of(nb::handle existing, nb::handle commit) {
  // A stored message of blanks only is still truthy, so it wins over the loaded one and trims to
  // an empty text.
  nb::object stored = py_get(existing, "message", nb::none());
  if (!stored.is_none() && py::py_truthy(stored)) return stripped_text(stored);
  return stripped_text(py_getitem(commit, "message"));
}

/// A stored summary counts only as text that is not blank.
bool has_summary(nb::handle existing) {
  // The type check comes first, so strip is not called on none or on another type.
  nb::object summary = py_get(existing, "summary", nb::none());
  return PyUnicode_Check(summary.ptr()) && py::py_truthy(summary.attr("strip")());
}

}  // namespace

// The arguments are owning objects because the coroutine frame must keep them alive across each
// co_await. Commits are handled strictly one after another, and each is written before the next
// starts, so a stage that breaks off keeps what it has already stored.
Coro summarize_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                       nb::object embed_commits, nb::object batch_size) {
  StageStart s = start_stage(self, limit, since, since_sha);
  nb::dict stats;
  stats["commits_summarized"] = 0;
  stats["commits_embedded"] = 0;
  stats["errors"] = 0;
  stats["latest_summarized_commit_sha"] = nb::none();
  stats["commit_shas"] = s.shas;

  const bool embed = py::py_truthy(embed_commits);
  nb::object repo = self.attr("_repo_name");
  long summarized = 0, embedded = 0, errors = 0;
  // A batch size of zero raises here, outside the per-commit try, and so fails the whole stage.
  for (nb::handle start : batch_starts(s.count, batch_size)) {
    // A slice end past the list is harmless: for 5 commits in batches of 2, the last slice 4 to 6
    // holds one commit.
    for (nb::handle commit : py_slice(s.commits, start, py_add(start, batch_size))) {
      nb::object sha = py_getitem(commit, "sha");
      try {
        nb::object existing = s.arango.attr("get_commit")(sha, "repo"_a = repo);
        // A commit with no stored document is passed over as well, and neither case changes a
        // counter.
        if (!py::py_truthy(existing) || has_summary(existing)) continue;
        nb::object summary = co_await self.attr("_summarize_commit")(commit);
        // summarize_commit answers none for a blank reply and for a failure it has logged itself,
        // so such a commit is not counted in errors here.
        if (summary.is_none()) continue;
        nb::object message = message_of(existing, commit);
        nb::object embedding = nb::none();
        // The text is embedded with the new summary even if the document already has an embedding.
        // If this yields none, the summary is still written.
        if (embed) embedding = co_await self.attr("_embed_commit_text")(message, summary);
        s.arango.attr("update_commit_summary")("commit_sha"_a = sha, "summary"_a = summary,
                                               "embedding"_a = embedding, "repo"_a = repo);
        // Counted only after the write, so a commit whose update raises appears in errors alone.
        ++summarized;
        if (embed && is_nonempty_list(embedding)) ++embedded;
      } catch (nb::python_error& e) {
        // An exception that is_ordinary_error rejects ends the stage and its statistics are not
        // returned; any other costs one commit.
        if (!is_ordinary_error(e)) throw;
        log_text(LogLevel::warning, nb::str("Error summarizing commit {}: {}").format(sha, e.value()));
        ++errors;
      }
    }
    log_text(LogLevel::info,
             nb::str("Summary progress: {}/{} commits").format(progress_of(start, batch_size, s.count), s.count));
  }

  stats["commits_summarized"] = summarized;
  stats["commits_embedded"] = embedded;
  stats["errors"] = errors;
  // This is the first loaded commit, whether or not this run summarized it.
  if (PyList_GET_SIZE(s.shas.ptr()) > 0) stats["latest_summarized_commit_sha"] = s.shas[0];
  // The compacted copy serves the log line; the returned map keeps the sha list, which
  // process_commits needs to count distinct commits.
  nb::object compacted = module_attr("_compact_commit_stats")(stats);
  log_text(LogLevel::info, nb::str("Commit summarization complete: {}").format(py::py_str(compacted)));
  co_return stats;
}

Coro embed_missing_commits(nb::object self, nb::object limit, nb::object since, nb::object since_sha,
                           nb::object batch_size) {
  StageStart s = start_stage(self, limit, since, since_sha);
  nb::dict stats;
  stats["commits_embedded"] = 0;
  stats["commits_skipped"] = 0;
  stats["errors"] = 0;
  stats["latest_embedded_commit_sha"] = nb::none();
  stats["commit_shas"] = s.shas;

  nb::object repo = self.attr("_repo_name");
  long embedded = 0, skipped = 0, errors = 0;
  for (nb::handle start : batch_starts(s.count, batch_size)) {
    for (nb::handle commit : py_slice(s.commits, start, py_add(start, batch_size))) {
      nb::object sha = py_getitem(commit, "sha");
      try {
        nb::object existing = s.arango.attr("get_commit")(sha, "repo"_a = repo);
        // An empty list counts as no embedding and is tried again. A commit without a stored
        // document is counted as skipped too.
        if (!py::py_truthy(existing) || is_nonempty_list(py_get(existing, "embedding", nb::none()))) {
          ++skipped;
          continue;
        }
        nb::object message = message_of(existing, commit);
        nb::object stored_summary = py_get(existing, "summary", nb::none());
        // A missing summary becomes empty text, since formatting none would put the word None into
        // the embedded text.
        nb::object summary = !stored_summary.is_none() && py::py_truthy(stored_summary)
                                 ? stripped_text(stored_summary)
                                 : nb::object(nb::str(""));
        nb::object embedding = co_await self.attr("_embed_commit_text")(message, summary);
        // This outcome raises no counter, so embedded, skipped and errors can add up to less than
        // the number loaded. The document is left unwritten, and a later run can try again.
        if (embedding.is_none()) continue;
        // only the embedding is written; the stored summary stays as it is
        s.arango.attr("update_commit_summary")("commit_sha"_a = sha, "summary"_a = nb::none(),
                                               "embedding"_a = embedding, "repo"_a = repo);
        ++embedded;
      } catch (nb::python_error& e) {
        if (!is_ordinary_error(e)) throw;
        log_text(LogLevel::warning, nb::str("Error embedding commit {}: {}").format(sha, e.value()));
        ++errors;
      }
    }
    log_text(LogLevel::info,
             nb::str("Embedding progress: {}/{} commits").format(progress_of(start, batch_size, s.count), s.count));
  }

  stats["commits_embedded"] = embedded;
  stats["commits_skipped"] = skipped;
  stats["errors"] = errors;
  if (PyList_GET_SIZE(s.shas.ptr()) > 0) stats["latest_embedded_commit_sha"] = s.shas[0];
  py::log(g_module, LogLevel::info, "Commit embedding complete: %d newly embedded, %d already embedded (skipped), %d errors",
          embedded, skipped, errors);
  co_return stats;
}

// The sha is read outside the try because the warning needs it; a commit without one therefore
// raises to the caller, while a missing message is caught and gives none.
Coro summarize_commit(nb::object self, nb::object commit) {
  nb::object sha = py_getitem(commit, "sha");
  try {
    nb::object max_chars = py::setting(g_module, "commit_diff_max_chars");
    nb::object diff_text = self.attr("_get_commit_diff")(commit, "max_chars"_a = max_chars);
    // get_commit_diff answers an ordinary failure with empty text, so the model is still asked,
    // with the message alone.
    nb::object answer = co_await self.attr("_llm").attr("summarize_commit")(py_getitem(commit, "message"), diff_text);
    // An answer that has no strip, such as none, raises here and ends as a logged warning and a
    // none result.
    nb::object summary = answer.attr("strip")();
    if (py::py_truthy(summary)) co_return summary;
    co_return nb::none();
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_text(LogLevel::warning, nb::str("Could not summarize commit {}: {}").format(sha, e.value()));
  }
  co_return nb::none();
}

// The core produces the full text first and the slice then keeps its start: a limit of 4 turns
// "abcdef" into "abcd", and a limit of none keeps everything.
nb::object get_commit_diff(nb::handle self, nb::handle commit, nb::handle max_chars) {
  try {
    nb::object text = native_core().attr("commit_diff_stat")(py::py_str(self.attr("_repo_path")), py_getitem(commit, "sha"));
    return py_slice(text, nb::none(), max_chars);
  } catch (nb::python_error& e) {
    // An ordinary failure is dropped without a log line, and the caller sees only the empty text.
    if (!is_ordinary_error(e)) throw;
  }
  return nb::str("");
}

}  // namespace qv::commits
