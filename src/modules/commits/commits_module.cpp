// quorvane.git.commits: a repository's git history as stored, summarised and embedded commits.
// Bindings only: the operations live in processor.cpp, ingest.cpp, enrichment.cpp and
// orchestration.cpp; this file fixes the module's contents and the class's methods in order.
#include "commits.hpp"
#include "stub_docs.inc"

namespace nb = nanobind;
using namespace nb::literals;
namespace cm = qv::commits;

namespace {

using qv::py::import_name;
using qv::py::self_of;

void bind_commit_processor(nb::module_& m) {
  // dynamic_attr gives each instance the __dict__ that holds its state; without it the fields
  // could not be stored on the object, as the C++ struct is empty.
  nb::class_<cm::CommitProcessor>(m, "CommitProcessor", nb::dynamic_attr(),
                                  "Loads, stores, summarises and embeds the commit history of one repository.")
      .def(
          "__init__",
          [](cm::CommitProcessor* p, nb::object repo_path, nb::object repo_name) {
            // The C++ object is constructed in nanobind's raw storage first. Only then does
            // processor_init work on the Python instance, which self_of finds from the pointer.
            new (p) cm::CommitProcessor();
            cm::processor_init(self_of(p), repo_path, repo_name);
          },
          "repo_path"_a.none(), "repo_name"_a.none() = nb::none())
      .def(
          "process_commits",
          [](nb::object self, nb::object limit, nb::object since, nb::object since_sha, nb::object summarize,
             nb::object embed_commits, nb::object batch_size) {
            // The lambda takes `self` as a Python object, because the stages work through its
            // attributes, and exists to give the coroutine its qualified name. Leaving out an
            // argument and passing None differ: an omitted limit is 1000, while an explicit None
            // reaches the stage as None. The same holds for the stages below.
            return cm::process_commits(self, limit, since, since_sha, summarize, embed_commits, batch_size)
                .named("CommitProcessor.process_commits");
          },
          "limit"_a.none() = 1000, "since"_a.none() = nb::none(), "since_sha"_a.none() = nb::none(),
          "summarize"_a.none() = true, "embed_commits"_a.none() = false, "batch_size"_a.none() = 10,
          "Ingest, then embed what lacks an embedding, then summarise; one merged result.")
      .def(
          "ingest_commits",
          [](nb::object self, nb::object limit, nb::object since, nb::object since_sha, nb::object embed_commits,
             nb::object batch_size) {
            // The same arguments as process_commits but without `summarize`, since this stage runs
            // alone.
            return cm::ingest_commits(self, limit, since, since_sha, embed_commits, batch_size)
                .named("CommitProcessor.ingest_commits");
          },
          "limit"_a.none() = 1000, "since"_a.none() = nb::none(), "since_sha"_a.none() = nb::none(),
          "embed_commits"_a.none() = false, "batch_size"_a.none() = 10,
          "Store every loaded commit with its edges; returns the ingest statistics.")
      .def(
          "summarize_commits",
          [](nb::object self, nb::object limit, nb::object since, nb::object since_sha, nb::object embed_commits,
             nb::object batch_size) {
            return cm::summarize_commits(self, limit, since, since_sha, embed_commits, batch_size)
                .named("CommitProcessor.summarize_commits");
          },
          "limit"_a.none() = 1000, "since"_a.none() = nb::none(), "since_sha"_a.none() = nb::none(),
          "embed_commits"_a.none() = false, "batch_size"_a.none() = 10,
          "Summarise stored commits that have no summary yet.")
      .def(
          "embed_missing_commits",
          [](nb::object self, nb::object limit, nb::object since, nb::object since_sha, nb::object batch_size) {
            // Has no embed_commits switch, because embedding is all this stage does.
            return cm::embed_missing_commits(self, limit, since, since_sha, batch_size)
                .named("CommitProcessor.embed_missing_commits");
          },
          "limit"_a.none() = 1000, "since"_a.none() = nb::none(), "since_sha"_a.none() = nb::none(),
          "batch_size"_a.none() = 10, "Embed stored commits that have no embedding yet.")
      .def("_load_commits", &cm::load_commits, "limit"_a.none(), "since"_a.none(), "since_sha"_a.none())
      .def("_build_ingest_payload", &cm::build_ingest_payload, "commit"_a.none())
      .def(
          "_summarize_commit",
          [](nb::object self, nb::object commit) {
            // The underscore methods are bound as well because the stages call each other through
            // attributes of `self`; removing or renaming one here breaks those lookups, not just
            // outside callers.
            return cm::summarize_commit(self, commit).named("CommitProcessor._summarize_commit");
          },
          "commit"_a.none())
      .def(
          "_embed_commit_text",
          [](nb::object self, nb::object message, nb::object summary) {
            return cm::embed_commit_text(self, message, summary).named("CommitProcessor._embed_commit_text");
          },
          "message"_a.none(), "summary"_a.none())
      .def("_get_commit_diff", &cm::get_commit_diff, "commit"_a.none(), "max_chars"_a.none() = 2000)
      .def("_create_commit_edges", &cm::create_commit_edges, "arango"_a.none(), "commit_data"_a.none())
      .def("get_file_history", &cm::get_file_history, "file_path"_a.none(), "limit"_a.none() = 10,
           "The recent commits that touched one file, from the native core (not stored).");
}

}  // namespace

QV_MODULE(commits, m) {
  qv::py::init_module(m);
  // Set before the attributes and bindings below, because the helpers look up their late-bound
  // names on this handle. It is a plain handle that holds no reference, so it relies on the module
  // object staying alive.
  cm::g_module = m;

  // Load-time bindings, looked up again at every use so a host or a test may replace them.
  m.attr("json") = qv::py::py_import("json");
  m.attr("logging") = qv::py::py_import("logging");
  // This is the datetime class, not the module of the same name, so code that reads this attribute
  // can call its class methods directly.
  m.attr("datetime") = import_name("datetime", "datetime");
  m.attr("timezone") = import_name("datetime", "timezone");
  m.attr("Path") = import_name("pathlib", "Path");
  // Imported while this module loads, so a failure in the configuration, embedding, LLM or storage
  // module makes the import of this one fail as well.
  m.attr("settings") = import_name("quorvane.config", "settings");
  // The getter is stored, not the service it returns. Nothing is requested from it at import, and
  // a replacement put on the module takes effect at the next lookup; the two getters below work
  // the same way.
  m.attr("get_embedding_service") = import_name("quorvane.embeddings", "get_embedding_service");
  m.attr("get_llm_service") = import_name("quorvane.llm", "get_llm_service");
  m.attr("get_arango") = import_name("quorvane.storage.tarnelle", "get_arango");
  m.attr("logger") = qv::py::get_logger("quorvane.git.commits");

  m.def("_compact_commit_stats", &cm::compact_commit_stats, "stats"_a.none(),
        "A copy of a statistics map whose commit_shas list is replaced by its length, commit_shas_count.");
  // Needs the module only as the place to define the class; the instances are not touched until
  // Python constructs one.
  bind_commit_processor(m);
  m.def(
      "process_repository_commits",
      [](nb::object repo_path, nb::object limit, nb::object summarize) {
        // A module-level function, so its coroutine name carries no class prefix, unlike the
        // methods above.
        return cm::process_repository_commits(repo_path, limit, summarize).named("process_repository_commits");
      },
      "repo_path"_a.none(), "limit"_a.none() = 1000, "summarize"_a.none() = true,
      "Process the commits of the repository at repo_path, named after its directory.");
  // Runs after the class and both functions are defined, because it is given only the module to
  // work from; the stub step after it depends on the same order.
  qv::py::name_coroutines(m);
  qv::py::apply_stub(m, stub_module_doc, stub_entries);
}
