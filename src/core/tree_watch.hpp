// Recursive file-system watch of one directory tree over inotify. No Python, no event loop:
// the owner polls fd() for readability and calls read_events(); batches are taken whole.
//
// What a batch holds: one net change per path since the previous batch, judged from the tree
// as it was when the batch began and as the events leave it:
//   - absent before, present now   -> added      (a rename's new name included)
//   - present before, absent now   -> deleted    (a rename's old name included)
//   - present before and now       -> modified   (files only; a replaced file included)
//   - absent before and now        -> nothing    (a temporary file created and removed)
//   - a file replaced by a directory -> deleted   (its contents are added)
//   - a directory replaced by a file -> added     (its contents are deleted)
// A directory that appears (created or moved in) is watched at once and its contents are
// reported as added, so files created before its watch existed are not missed; a directory
// that goes (deleted or moved out) reports every path known under it as deleted. A directory
// that the tree shows under several names (a bind mount inside it, of the root too) has one
// watch, as inotify keeps one per inode, and every change in it is reported under each name,
// as a listing of the tree finds it under each. A directory
// that cannot be watched or read (permissions, a path longer than PATH_MAX) is skipped, and
// taken in like a new one once an IN_ATTRIB shows its attributes changed. A kernel queue
// overflow is answered by a rescan that compares the tree with what was known and drops the
// watches of directories that went.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::core {

enum class ChangeKind : std::uint8_t { added = 1, modified = 2, deleted = 3 };

struct PathChange {
  ChangeKind kind;
  std::string path;  ///< the root as given, "/" and the path below it (raw bytes)
};

/// Outcome of an operation: errno-style code (0 = fine) and a message for the user.
struct [[nodiscard]] WatchStatus {
  int code = 0;         ///< an errno value, 0 when fine
  std::string message;  ///< names the path and, for limits, the setting to raise
  bool ok() const { return code == 0; }
};

class TreeWatch {
 public:
  /// `root`: a directory (watched recursively when `recursive`) or a single file.
  TreeWatch(std::string root, bool recursive);
  ~TreeWatch();
  TreeWatch(const TreeWatch&) = delete;
  TreeWatch& operator=(const TreeWatch&) = delete;

  /// Opens the inotify instance and watches and records the tree as it is now (nothing is
  /// reported for what exists already). Fails for a missing root, the watch limit, ...
  WatchStatus start();
  /// Reads every queued event without blocking and folds it into the current batch.
  WatchStatus read_events();
  /// Drops the inherited descriptor (after a fork) and starts anew; what changed meanwhile
  /// against the recorded tree becomes part of the current batch.
  WatchStatus reopen();
  /// Frees the descriptor and every watch; idempotent.
  void close();

  int fd() const { return fd_; }
  bool closed() const { return fd_ < 0; }
  /// The root was deleted, moved away or unmounted: no further events will come.
  bool root_gone() const { return root_gone_; }
  /// Events folded in since start (grows with every event, repeats included).
  std::uint64_t event_count() const { return events_; }
  /// Paths touched since the last take_batch (some may net to nothing).
  std::size_t touched() const { return batch_order_.size(); }
  /// The net changes since the previous batch, in the order paths were first touched.
  std::vector<PathChange> take_batch();
  /// Number of watches held: one per directory, whatever number of names it has.
  std::size_t watch_count() const { return wd_names_.size(); }

 private:
  struct Entry {
    bool dir = false;
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t ino = 0;
    bool stale = false;  ///< changed by an event since it was last read from disk
  };
  struct Touch {
    bool existed_before = false;
    bool was_dir = false;  ///< what existed before was a directory
  };
  static Entry entry_of(const struct stat& st);

  WatchStatus open_fd();
  WatchStatus watch_dir(const std::string& path, bool is_root);
  bool stat_dir(const std::string& path, struct stat& st) const;
  WatchStatus add_tree(const std::string& dir, bool report);
  WatchStatus rescan();
  WatchStatus rescan_file_root();
  WatchStatus list_tree(std::map<std::string, Entry>& found);
  void reconcile(std::map<std::string, Entry>& found);
  void remove_tree(const std::string& path);
  void retake_dir(const std::string& path, WatchStatus& st);
  void mark_read(const std::string& dir, bool complete);
  void unwatch(const std::string& dir);
  void forget_name(int wd, const std::string& dir);
  void handle_event(int wd, std::uint32_t mask, const char* name, std::size_t name_len, WatchStatus& st);
  void handle_entry_event(const std::string& dir, std::uint32_t mask, const char* name, std::size_t name_len,
                          WatchStatus& st);

  void note_present(const std::string& path, const Entry& entry);
  void note_modified(const std::string& path);
  void note_absent(const std::string& path);
  void touch(const std::string& path);

  std::string root_;
  bool recursive_;
  bool root_is_dir_ = true;
  bool root_gone_ = false;
  int fd_ = -1;
  int root_wd_ = -1;
  std::uint64_t events_ = 0;
  // The names under which the tree shows each watched directory: one, or several when it is
  // mounted a second time inside the tree.
  std::unordered_map<int, std::vector<std::string>> wd_names_;
  // Ordered, so that everything below a directory is one range ("dir/" up to "dir0").
  std::map<std::string, int> path_wd_;
  std::map<std::string, Entry> known_;
  // Directories known but not watched, or listed only in part: retried on their IN_ATTRIB.
  std::set<std::string> incomplete_;
  std::unordered_map<std::string, Touch> batch_;
  std::vector<std::string> batch_order_;
};

namespace testing {
/// Makes every TreeWatch refuse watches beyond `n` per instance with ENOSPC, as the kernel does
/// when fs.inotify.max_user_watches is reached; a negative `n` lifts the limit.
void limit_watches(long n);
}  // namespace testing

}  // namespace qv::core
