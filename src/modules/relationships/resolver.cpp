// ContextResolver: which repositories a search covers, from an explicit repository, a file path or
// a workspace, widened by the repositories linked through dependency edges.
#include "relationships.hpp"

#include "py/pyvalue.hpp"

using namespace nanobind::literals;

namespace qv::relationships {

namespace {

using qv::py::LogLevel;
using qv::py::py_truthy;

constexpr const char* kAllMetadata = "FOR doc IN repo_metadata RETURN doc";

constexpr const char* kWorkspaceRepos =
    "\n"
    "            FOR doc IN workspaces\n"
    "                FILTER doc.name == @workspace\n"
    "                RETURN doc.repos\n"
    "            ";

// The key of the other end of every edge leaving or entering the repository, each once.
constexpr const char* kLinkedRepos =
    "\n"
    "        FOR d IN repo_dependencies\n"
    "            FILTER d._from == CONCAT('repo_metadata/', @repo)\n"
    "                OR d._to == CONCAT('repo_metadata/', @repo)\n"
    "            RETURN DISTINCT (\n"
    "                d._from == CONCAT('repo_metadata/', @repo)\n"
    "                ? PARSE_IDENTIFIER(d._to).key\n"
    "                : PARSE_IDENTIFIER(d._from).key\n"
    "            )\n"
    "        ";

constexpr Py_UCS4 kSeparator = '/';

/// True when `root` is the path itself or one of its ancestor directories: the path equals the
/// root or continues with a separator right after it. A plain text prefix would let /r/app claim
/// /r/app2/x.py.
bool root_holds(nb::handle path, nb::handle root) {
  const Py_ssize_t root_len = PyUnicode_GET_LENGTH(root.ptr());
  const Py_ssize_t path_len = PyUnicode_GET_LENGTH(path.ptr());
  if (root_len == 0 || root_len > path_len) return false;
  Py_ssize_t starts = PyUnicode_Tailmatch(path.ptr(), root.ptr(), 0, root_len, -1);
  if (starts < 0) throw nb::python_error();
  if (!starts) return false;
  if (root_len == path_len) return true;
  return PyUnicode_READ_CHAR(root.ptr(), root_len - 1) == kSeparator ||
         PyUnicode_READ_CHAR(path.ptr(), root_len) == kSeparator;
}

/// First pass: the `name` of the first document (in query order) whose stored `path` holds the
/// normalised path, when that name is text; an invalid handle when none does.
nb::object repo_by_stored_path(nb::handle docs, nb::handle normalised) {
  for (nb::handle doc : docs) {
    nb::object stored = py_get(doc, "path", nb::none());
    nb::str root = py_truthy(stored) ? qv::py::py_str(stored) : nb::str("");
    if (!root_holds(normalised, root)) continue;
    nb::object name = py_get(doc, "name", nb::none());
    if (PyUnicode_Check(name.ptr())) return name;
  }
  return nb::object();
}

/// Second pass: the deepest directory of the path as passed that is named like a repository.
nb::object repo_by_directory_name(nb::handle docs, nb::handle file_path) {
  nb::object path = g_module.attr("Path")(file_path);
  nb::list parts = nb::steal<nb::list>(PySequence_List(path.attr("parts").ptr()));
  if (!parts.is_valid()) throw nb::python_error();
  // A final component with an extension is a file name, not a directory.
  if (py_truthy(path.attr("suffix"))) {
    if (PyList_SetSlice(parts.ptr(), PyList_GET_SIZE(parts.ptr()) - 1, PyList_GET_SIZE(parts.ptr()), nullptr) < 0)
      throw nb::python_error();
  }
  nb::object names = nb::steal(PySet_New(nullptr));
  if (!names.is_valid()) throw nb::python_error();
  for (nb::handle doc : docs) {
    nb::object name = py_get(doc, "name", nb::none());
    if (py_truthy(name) && PySet_Add(names.ptr(), qv::py::py_str(name).ptr()) < 0) throw nb::python_error();
  }
  for (Py_ssize_t i = PyList_GET_SIZE(parts.ptr()) - 1; i >= 0; --i) {
    nb::handle part = PyList_GET_ITEM(parts.ptr(), i);
    int found = PySet_Contains(names.ptr(), part.ptr());
    if (found < 0) throw nb::python_error();
    if (found) return nb::borrow(part);
  }
  return nb::object();
}

nb::dict scope(nb::handle repos, const char* scope_type) {
  nb::dict result;
  result["repos"] = repos;
  result["scope_type"] = scope_type;
  return result;
}

nb::list just(nb::handle repo) {
  nb::list repos;
  repos.append(repo);
  return repos;
}

}  // namespace

void resolver_init(nb::handle self) { nb::setattr(self, "_path_to_repo_cache", nb::dict()); }

nb::object resolve_repo_from_path(nb::handle self, nb::handle file_path) {
  // A path resolved before keeps its first answer.
  nb::object cache = self.attr("_path_to_repo_cache");
  int cached = PySequence_Contains(cache.ptr(), file_path.ptr());
  if (cached < 0) throw nb::python_error();
  if (cached) return cache[file_path];

  // Every metadata document; any failure to read them resolves nothing.
  nb::object client = get_arango();
  nb::object docs;
  try {
    docs = client.attr("_aql_dicts")(kAllMetadata);
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::none();
  }

  // Stored repository roots first, against the absolute, resolved path;
  nb::object normalised = qv::py::py_str(g_module.attr("Path")(file_path).attr("resolve")());
  nb::object name = repo_by_stored_path(docs, normalised);
  // then directory names of the path as passed.
  if (!name.is_valid()) name = repo_by_directory_name(docs, file_path);
  if (!name.is_valid()) return nb::none();
  cache[file_path] = name;
  return name;
}

nb::list get_workspace_repos(nb::handle, nb::handle workspace) {
  nb::object client = get_arango();
  try {
    nb::dict bind;
    bind["workspace"] = workspace;
    nb::object rows = client.attr("_aql_list")(kWorkspaceRepos, "bind_vars"_a = bind);
    if (!py_truthy(rows)) return nb::list();
    nb::object first = rows[0];
    nb::list repos;
    if (PyList_Check(first.ptr()))
      for (nb::handle repo : first) repos.append(qv::py::py_str(repo));
    return repos;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    return nb::list();
  }
}

nb::dict resolve_search_scope(nb::handle self, nb::handle repo, nb::handle workspace, nb::handle file_context,
                              nb::handle expand_linked) {
  const bool linked = py_truthy(expand_linked);
  if (py_truthy(repo)) {
    if (linked) return scope(g_module.attr("get_linked_repos")(repo), "explicit_repo_with_linked");
    return scope(just(repo), "explicit_repo");
  }
  if (py_truthy(file_context)) {
    nb::object inferred = self.attr("resolve_repo_from_path")(file_context);
    if (py_truthy(inferred)) {
      if (linked) return scope(g_module.attr("get_linked_repos")(inferred), "inferred_from_file_with_linked");
      return scope(just(inferred), "inferred_from_file");
    }
  }
  if (py_truthy(workspace)) {
    nb::object repos = self.attr("get_workspace_repos")(workspace);
    if (py_truthy(repos)) return scope(repos, "workspace");
  }
  return scope(nb::none(), "all");
}

nb::list get_linked_repos(nb::handle repo_name) {
  nb::object client = get_arango();
  try {
    if (!py_truthy(client.attr("db").attr("has_collection")("repo_dependencies"))) return just(repo_name);
    nb::dict bind;
    bind["repo"] = repo_name;
    nb::object rows = client.attr("_aql_list")(kLinkedRepos, "bind_vars"_a = bind);
    nb::list repos = just(repo_name);
    for (nb::handle row : rows) {
      // Only text rows; an edge from the repository to itself does not repeat it.
      if (PyUnicode_Check(row.ptr()) && !qv::py::py_eq(row, repo_name)) repos.append(row);
    }
    return repos;
  } catch (nb::python_error& e) {
    if (!is_ordinary_error(e)) throw;
    log_text(LogLevel::debug, py_str_concat({nb::str("Error getting linked repos: "), e.value()}));
    return just(repo_name);
  }
}

nb::object get_context_resolver() {
  if (g_module.attr("_context_resolver").is_none())
    nb::setattr(g_module, "_context_resolver", g_module.attr("ContextResolver")());
  return g_module.attr("_context_resolver");
}

}  // namespace qv::relationships
