// What one relationship batch has already learnt about its endpoints, so that a name seen again in
// the same call costs no further request. Valid for one add_relationships_batch call only: nothing
// outlives it, so every batch sees what other writers stored before it began.
//
// Needs the GIL. The memo is per thread (a batch runs on its caller's thread and the client releases
// the GIL only inside a request), and it answers only the instance whose batch installed it.
#pragma once

#include <nanobind/nanobind.h>

namespace qv::tarnelle {

namespace nb = nanobind;

struct ResolutionMemo {
  PyObject* client = nullptr;    ///< borrowed: the instance whose batch this is
  nb::dict endpoints;            ///< (endpoint, name, type, repo, file) -> (vertex id, kind)
  nb::dict candidates;           ///< (base name, repo, file, limit) -> rows of the candidate query
  nb::dict symbols_written;      ///< symbol key -> the vertex fields this batch wrote
  nb::object files_present;      ///< set of file keys known to exist (seen, or inserted by this batch)
  bool failure_logged = false;   ///< a vertex write failed (and was logged) since the flag was reset
  // Candidate rows of every name the batch will look up, read in one query before the first item:
  // base name -> rows {id, name, file} in the order the candidate query sorts them (by start_line).
  // Only lookups in `prefetch_repo` are answered from it; a name it lacks is asked as usual.
  nb::dict prefetched;
  nb::object prefetch_repo;
  bool prefetch_ready = false;
  // The stored symbol vertices under every key the batch may fall back to, read in the same step:
  // key -> the stored document, or None when there is none.
  nb::dict symbols_stored;
  ResolutionMemo* outer = nullptr;
};

/// Installs a memo for `client` on this thread for the scope's lifetime (nests: the outer one comes
/// back at the end).
class ResolutionMemoScope {
 public:
  explicit ResolutionMemoScope(nb::handle client);
  ~ResolutionMemoScope();
  ResolutionMemoScope(const ResolutionMemoScope&) = delete;
  ResolutionMemoScope& operator=(const ResolutionMemoScope&) = delete;
  ResolutionMemo& memo() { return memo_; }

 private:
  ResolutionMemo memo_;
};

/// The memo of the batch `client` is running on this thread, or nullptr.
ResolutionMemo* active_memo(nb::handle client);

/// dict[key] or an invalid object when absent; also invalid (and no error) for a key that cannot be
/// hashed, so a value the memo cannot hold simply goes unremembered.
nb::object memo_get(nb::handle dict, nb::handle key);
/// dict[key] = value, silently skipped for a key that cannot be hashed.
void memo_set(nb::handle dict, nb::handle key, nb::handle value);

}  // namespace qv::tarnelle
