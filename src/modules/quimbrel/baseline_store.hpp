// FileBaselineStore: per-repository file content baselines over the graph store's baseline
// operations. Operations are free functions taking the instance as `self`; the one field,
// `_repo_name`, lives in the instance's __dict__, and operations reach each other, the graph
// client (`get_arango`), the settings and the logger through Python attributes, so a host or a
// test can replace any of them.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::quimbrel {

namespace nb = nanobind;

/// The module object, set once at import; `get_arango`, `settings` and `logger` are looked up on
/// it at call time.
extern nb::handle g_module;

/// The C++ side of FileBaselineStore holds nothing.
struct FileBaselineStore {};

void store_init(nb::handle self, nb::handle repo_name);
nb::object max_file_bytes(nb::handle self);
nb::str compress_text(nb::handle self, nb::handle content);
nb::object decompress_text(nb::handle self, nb::handle payload);
nb::object store_get(nb::handle self, nb::handle file_path);
bool store_upsert(nb::handle self, nb::handle file_path, nb::handle content, nb::handle language);
nb::object store_upsert_batch(nb::handle self, nb::handle items);
nb::object store_delete(nb::handle self, nb::handle file_path);
nb::object store_move(nb::handle self, nb::handle old_path, nb::handle new_path);

}  // namespace qv::quimbrel
