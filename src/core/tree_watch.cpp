// Recursive inotify watch: watch descriptors per directory, the recorded tree, net changes.
// No Python, no threads, never blocks (the descriptor is non-blocking).
#include "core/tree_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace qv::core {

namespace {

long g_watch_limit = -1;  // test hook: refuse watches beyond this many per instance

constexpr std::uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string read_proc_value(const char* path) {
  std::ifstream in(path);
  std::string value;
  if (in) in >> value;
  return value;
}

/// The setting named with its current value, when it can be read.
std::string limit_text(const char* name, const char* proc_path) {
  std::string value = read_proc_value(proc_path);
  return value.empty() ? std::string(name) : std::string(name) + " = " + value;
}

WatchStatus failure(int code, const std::string& what, const std::string& path) {
  if (code == ENOSPC)
    return {code, "inotify watch limit reached while watching " + path + " (" +
                      limit_text("fs.inotify.max_user_watches", "/proc/sys/fs/inotify/max_user_watches") +
                      "); raise it, for example: sysctl fs.inotify.max_user_watches=524288"};
  if (code == EMFILE)
    return {code, "cannot start a file watch: the per-user limit of inotify instances is reached (" +
                      limit_text("fs.inotify.max_user_instances", "/proc/sys/fs/inotify/max_user_instances") +
                      ")"};
  if (code == ENOENT) return {code, "path does not exist: " + path};
  return {code, what + " " + path + ": " + std::strerror(code)};
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::string join(const std::string& dir, const char* name, std::size_t len) {
  std::string out;
  out.reserve(dir.size() + 1 + len);
  out.append(dir);
  out.push_back('/');
  out.append(name, len);
  return out;
}

/// The first key past every path below `dir` in an ordered map ('0' follows '/').
std::string subtree_end(const std::string& dir) {
  return dir + "0";
}

/// Erases `dir` and every key below it from an ordered container.
template <class Ordered>
void erase_subtree(Ordered& keys, const std::string& dir) {
  keys.erase(keys.lower_bound(dir + "/"), keys.lower_bound(subtree_end(dir)));
  keys.erase(dir);
}

bool vanished(int err) {
  return err == ENOENT || err == ENOTDIR;
}

/// lstat of `name` in the directory `dir`; through the directory's descriptor when the joined
/// path is longer than the kernel takes.
int lstat_child(const std::string& dir, const std::string& path, const char* name, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 0;
  if (errno != ENAMETOOLONG) return -1;
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW);
  ::close(dfd);
  return rc;
}

/// Reads the entries of `dir` (opened through a link only when it is the root) and hands each to
/// `fn(path, stat)`, stopping at the first status `fn` fails with. `complete` turns false when
/// the directory or one of its entries exists but could not be examined (permissions, a path
/// longer than PATH_MAX).
template <class Fn>
WatchStatus list_dir(const std::string& dir, bool is_root, bool& complete, Fn&& fn) {
  complete = true;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (is_root ? 0 : O_NOFOLLOW));
  if (dfd < 0) {
    complete = vanished(errno);
    return {};
  }
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    complete = false;
    return {};
  }
  WatchStatus status;
  while (struct dirent* de = readdir(d)) {
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!vanished(errno)) complete = false;
      continue;
    }
    status = fn(join(dir, name, std::strlen(name)), st);
    if (!status.ok()) break;
  }
  closedir(d);
  return status;
}

}  // namespace

namespace testing {
void limit_watches(long n) {
  g_watch_limit = n;
}
}  // namespace testing

TreeWatch::TreeWatch(std::string root, bool recursive) : root_(std::move(root)), recursive_(recursive) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

TreeWatch::Entry TreeWatch::entry_of(const struct stat& st) {
  return Entry{S_ISDIR(st.st_mode), mtime_ns(st), st.st_size, st.st_ino, false};
}

TreeWatch::~TreeWatch() {
  close();
}

void TreeWatch::close() {
  // Closing the descriptor drops every watch of this instance. No inotify_rm_watch here: in a
  // forked child the instance is shared with the parent, and removing watches would blind it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_wd_ = -1;
  wd_names_.clear();
  path_wd_.clear();
  incomplete_.clear();
}

WatchStatus TreeWatch::open_fd() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return failure(errno, "cannot start a file watch of", root_);
  return {};
}

WatchStatus TreeWatch::start() {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) return failure(errno, "cannot watch", root_);
  root_is_dir_ = S_ISDIR(st.st_mode);
  if (WatchStatus s = open_fd(); !s.ok()) return s;
  if (!root_is_dir_) {
    root_wd_ = inotify_add_watch(fd_, root_.c_str(), kFileMask);
    if (root_wd_ < 0) {
      WatchStatus s = failure(errno, "cannot watch", root_);
      close();
      return s;
    }
    wd_names_[root_wd_] = {root_};
    known_[root_] = Entry{false, mtime_ns(st), st.st_size, st.st_ino, false};
    return {};
  }
  WatchStatus s = watch_dir(root_, true);
  if (s.ok()) s = add_tree(root_, false);
  if (!s.ok()) close();
  return s;
}

WatchStatus TreeWatch::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  root_wd_ = -1;
  wd_names_.clear();
  path_wd_.clear();
  if (root_gone_) return {};
  if (WatchStatus s = open_fd(); !s.ok()) return s;
  return rescan();
}

WatchStatus TreeWatch::watch_dir(const std::string& path, bool is_root) {
  if (g_watch_limit >= 0 && static_cast<long>(wd_names_.size()) >= g_watch_limit && !path_wd_.count(path))
    return failure(ENOSPC, "", path);
  // The root may be a link to a directory; links below it are recorded, never followed.
  int wd = inotify_add_watch(fd_, path.c_str(), kDirMask | (is_root ? 0 : IN_DONT_FOLLOW));
  if (wd < 0) {
    int err = errno;
    // A directory that vanished, cannot be read or lies deeper than PATH_MAX is skipped; its
    // parent still reports it, and one that can be read later is taken in on its IN_ATTRIB.
    if (!is_root && (err == ENOENT || err == ENOTDIR || err == EACCES || err == ELOOP || err == EPERM ||
                     err == ENAMETOOLONG))
      return {};
    return failure(err, "cannot watch", path);
  }
  // A watch of another directory under this name (it was replaced while events were lost) goes.
  if (auto held = path_wd_.find(path); held != path_wd_.end() && held->second != wd) forget_name(held->second, path);
  // inotify keeps one watch per inode: adding one for a directory already watched returns its
  // descriptor. A name of it that still shows this directory is another name of it (a bind
  // mount); one that does not is where the directory was before it moved here.
  std::vector<std::string>& names = wd_names_[wd];
  if (std::find(names.begin(), names.end(), path) == names.end()) {
    if (!names.empty()) {
      struct stat here;
      bool found = stat_dir(path, here);
      std::erase_if(names, [&](const std::string& other) {
        struct stat there;
        if (found && stat_dir(other, there) && there.st_dev == here.st_dev && there.st_ino == here.st_ino)
          return false;
        auto back = path_wd_.find(other);
        if (back != path_wd_.end() && back->second == wd) path_wd_.erase(back);
        return true;
      });
    }
    names.push_back(path);
  }
  path_wd_[path] = wd;
  if (is_root) root_wd_ = wd;
  return {};
}

bool TreeWatch::stat_dir(const std::string& path, struct stat& st) const {
  // The root may be a link to the directory it names; below it a name is taken as it is.
  int rc = path == root_ ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// Watches every directory below `top` (already watched) and records what it holds; with
// `report`, each path not recorded yet also joins the current batch as present.
WatchStatus TreeWatch::add_tree(const std::string& top, bool report) {
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    bool complete = true;
    WatchStatus s = list_dir(dir, dir == root_, complete, [&](std::string path, const struct stat& st) {
      Entry entry = entry_of(st);
      if (!report)
        known_[path] = entry;
      else if (!known_.count(path))
        note_present(path, entry);
      if (entry.dir && recursive_) {
        if (WatchStatus w = watch_dir(path, false); !w.ok()) return w;
        pending.push_back(std::move(path));
      }
      return WatchStatus{};
    });
    if (!s.ok()) return s;
    mark_read(dir, complete);
  }
  return {};
}

void TreeWatch::mark_read(const std::string& dir, bool complete) {
  // A directory without a watch sends no events: it counts as unread until one is added.
  if (complete && (dir == root_ || path_wd_.count(dir)))
    incomplete_.erase(dir);
  else
    incomplete_.insert(dir);
}

// After an overflow or a fork: walk the tree, watch every directory again and fold the
// differences from the recorded tree into the batch.
WatchStatus TreeWatch::rescan() {
  if (!root_is_dir_) return rescan_file_root();
  if (WatchStatus s = watch_dir(root_, true); !s.ok()) {
    if (s.code == ENOENT) {
      root_gone_ = true;
      return {};
    }
    return s;
  }
  incomplete_.clear();
  std::map<std::string, Entry> found;
  if (WatchStatus s = list_tree(found); !s.ok()) return s;
  reconcile(found);
  return {};
}

/// The rescan of a watch whose root is a file: watched again, modified when it changed.
WatchStatus TreeWatch::rescan_file_root() {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) {
    note_absent(root_);
    root_gone_ = true;
    return {};
  }
  root_wd_ = inotify_add_watch(fd_, root_.c_str(), kFileMask);
  if (root_wd_ < 0) return failure(errno, "cannot watch", root_);
  wd_names_[root_wd_] = {root_};
  Entry& e = known_[root_];
  if (e.stale || e.mtime_ns != mtime_ns(st) || e.size != st.st_size || e.ino != st.st_ino) note_modified(root_);
  e = Entry{false, mtime_ns(st), st.st_size, st.st_ino, false};
  return {};
}

/// Lists the whole tree into `found`, watching every directory on the way.
WatchStatus TreeWatch::list_tree(std::map<std::string, Entry>& found) {
  std::vector<std::string> pending{root_};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    bool complete = true;
    WatchStatus s = list_dir(dir, dir == root_, complete, [&](std::string path, const struct stat& st) {
      Entry entry = entry_of(st);
      if (entry.dir && recursive_) {
        if (WatchStatus w = watch_dir(path, false); !w.ok()) return w;
        pending.push_back(path);
      }
      found.emplace(std::move(path), entry);
      return WatchStatus{};
    });
    if (!s.ok()) return s;
    mark_read(dir, complete);
  }
  return {};
}

/// Compares the tree as listed with what was known: drops the watches of directories that went,
/// and notes what appeared, went or changed.
void TreeWatch::reconcile(std::map<std::string, Entry>& found) {
  // Watches of directories that went while events were lost (deleted, or moved out of the tree,
  // where they would go on reporting writes under their old names).
  std::vector<std::string> stale;
  for (const auto& [path, wd] : path_wd_) {
    auto f = found.find(path);
    if (path != root_ && (f == found.end() || !f->second.dir)) stale.push_back(path);
  }
  for (const auto& path : stale) unwatch(path);
  std::vector<std::string> gone;
  for (const auto& [path, entry] : known_)
    if (!found.count(path)) gone.push_back(path);
  for (const auto& path : gone) note_absent(path);
  for (auto& [path, entry] : found) {
    auto it = known_.find(path);
    if (it == known_.end()) {
      note_present(path, entry);
      continue;
    }
    const Entry& was = it->second;
    bool changed = was.stale || was.ino != entry.ino ||
                   (!entry.dir && (was.mtime_ns != entry.mtime_ns || was.size != entry.size));
    if (was.dir != entry.dir)
      touch(path);  // a file replaced by a directory, or the other way round
    else if (changed && !entry.dir)
      note_modified(path);
    it->second = entry;
  }
}

void TreeWatch::unwatch(const std::string& dir) {
  auto it = path_wd_.find(dir);
  if (it == path_wd_.end()) return;
  int wd = it->second;
  path_wd_.erase(it);
  forget_name(wd, dir);
}

// Drops one name of a watched directory; the watch itself goes with its last name.
void TreeWatch::forget_name(int wd, const std::string& dir) {
  auto where = wd_names_.find(wd);
  if (where == wd_names_.end()) return;
  std::erase(where->second, dir);
  if (!where->second.empty()) return;
  inotify_rm_watch(fd_, wd);
  wd_names_.erase(where);
  if (wd == root_wd_) root_wd_ = -1;
}

// A directory deleted or moved away: everything known below it is gone, and so are its watches
// (a directory moved elsewhere in the tree is watched again under its new name).
void TreeWatch::remove_tree(const std::string& path) {
  std::string lo = path + "/";
  std::vector<std::string> below;
  for (auto it = known_.lower_bound(lo), end = known_.lower_bound(subtree_end(path)); it != end; ++it)
    below.push_back(it->first);
  for (const auto& p : below) note_absent(p);
  std::vector<std::string> dirs;
  for (auto it = path_wd_.lower_bound(lo), end = path_wd_.lower_bound(subtree_end(path)); it != end; ++it)
    dirs.push_back(it->first);
  for (const auto& d : dirs) unwatch(d);
  unwatch(path);
  erase_subtree(incomplete_, path);
  note_absent(path);
}

void TreeWatch::touch(const std::string& path) {
  auto [it, inserted] = batch_.try_emplace(path);
  if (!inserted) return;
  auto known = known_.find(path);
  it->second.existed_before = known != known_.end();
  it->second.was_dir = it->second.existed_before && known->second.dir;
  batch_order_.push_back(path);
}

void TreeWatch::note_present(const std::string& path, const Entry& entry) {
  touch(path);
  known_[path] = entry;
}

void TreeWatch::note_modified(const std::string& path) {
  touch(path);
  known_[path].stale = true;
}

void TreeWatch::note_absent(const std::string& path) {
  touch(path);
  known_.erase(path);
}

void TreeWatch::handle_event(int wd, std::uint32_t mask, const char* name, std::size_t name_len,
                             WatchStatus& st) {
  auto where = wd_names_.find(wd);
  if (where == wd_names_.end()) return;  // a watch removed earlier; its last events are stale
  if (mask & IN_IGNORED) {
    for (const std::string& dir : where->second) {
      auto back = path_wd_.find(dir);
      if (back != path_wd_.end() && back->second == wd) path_wd_.erase(back);
    }
    wd_names_.erase(where);
    if (wd == root_wd_) root_gone_ = true;
    return;
  }
  if (wd == root_wd_ && (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
    if (!root_is_dir_) note_absent(root_);
    root_gone_ = true;
    return;
  }
  if (name_len == 0) {
    if (!root_is_dir_ && wd == root_wd_ && (mask & (IN_MODIFY | IN_ATTRIB))) note_modified(root_);
    return;  // events of a directory about itself are reported by its parent
  }
  // The change happened under every name of the directory. A copy: taking in a new directory
  // adds names to the map.
  const std::vector<std::string> dirs = where->second;
  for (const std::string& dir : dirs) handle_entry_event(dir, mask, name, name_len, st);
}

void TreeWatch::handle_entry_event(const std::string& dir, std::uint32_t mask, const char* name,
                                   std::size_t name_len, WatchStatus& st) {
  std::string path = join(dir, name, name_len);
  bool is_dir = (mask & IN_ISDIR) != 0;
  if (mask & (IN_DELETE | IN_MOVED_FROM)) {
    auto known = known_.find(path);
    if (is_dir || (known != known_.end() && known->second.dir))
      remove_tree(path);
    else
      note_absent(path);
    return;
  }
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    if (!is_dir) {
      note_present(path, Entry{false, 0, 0, 0, true});
      return;
    }
    struct stat s;
    if (lstat_child(dir, path, name, s) != 0 || !S_ISDIR(s.st_mode)) return;  // gone again already
    note_present(path, entry_of(s));
    if (!recursive_) return;
    // Watch first, then list: a file created in between shows in both and is reported once.
    WatchStatus w = watch_dir(path, false);
    if (w.ok()) w = add_tree(path, true);
    if (!w.ok() && st.ok()) st = std::move(w);
    return;
  }
  if (is_dir) {
    if ((mask & IN_ATTRIB) && recursive_) retake_dir(path, st);
    return;
  }
  if (mask & (IN_MODIFY | IN_ATTRIB)) note_modified(path);
}

// A directory that could not be watched or read when it was seen (its permissions, say) is
// taken in once its attributes change: watched, and what it holds reported as added.
void TreeWatch::retake_dir(const std::string& path, WatchStatus& st) {
  auto known = known_.find(path);
  if (known == known_.end() || !known->second.dir) return;
  if (path_wd_.count(path) && !incomplete_.count(path)) return;
  WatchStatus w = watch_dir(path, false);
  if (w.ok()) w = add_tree(path, true);
  if (!w.ok() && st.ok()) st = std::move(w);
}

WatchStatus TreeWatch::read_events() {
  if (fd_ < 0) return {};
  WatchStatus st;
  bool overflow = false;
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return failure(errno, "cannot read the file watch of", root_);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      ++events_;
      if (ev->wd < 0) {
        if (ev->mask & IN_Q_OVERFLOW) overflow = true;
        continue;
      }
      if (overflow) continue;  // the rescan below covers what follows the lost events
      std::size_t len = ev->len ? strnlen(ev->name, ev->len) : 0;
      handle_event(ev->wd, ev->mask, ev->name, len, st);
    }
  }
  if (overflow && !root_gone_) {
    WatchStatus r = rescan();
    if (!r.ok() && st.ok()) st = std::move(r);
  }
  return st;
}

std::vector<PathChange> TreeWatch::take_batch() {
  std::vector<PathChange> out;
  out.reserve(batch_order_.size());
  for (auto& path : batch_order_) {
    const Touch& touch = batch_[path];
    auto it = known_.find(path);
    bool now = it != known_.end();
    bool before = touch.existed_before;
    if (before && now && touch.was_dir != it->second.dir) {
      // One entry per path: a file replaced by a directory is a deleted file (what the directory
      // holds is reported as added); a file that takes a directory's place is new.
      out.push_back({touch.was_dir ? ChangeKind::added : ChangeKind::deleted, std::move(path)});
    } else if (!before && now) {
      out.push_back({ChangeKind::added, std::move(path)});
    } else if (before && !now) {
      out.push_back({ChangeKind::deleted, std::move(path)});
    } else if (before && now && !it->second.dir) {
      out.push_back({ChangeKind::modified, std::move(path)});
    }
  }
  batch_.clear();
  batch_order_.clear();
  return out;
}

}  // namespace qv::core
