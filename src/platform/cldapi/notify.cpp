// The notification loop: directory-entry events of a connected sync root
// (deletions, renames, new folders) and content changes of placeholders.
// The notification callbacks run on this one thread, in the order the events
// happened.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/cldapi/cf_internal.h"
#include "platform/filter/protocol.h"
#include "platform/win32/item_state.h"
#include "platform/win32/strings.h"

namespace platform::cf {

namespace {

constexpr int kPollMilliseconds = 1000;
constexpr const char* kDeletedSuffix = " (deleted)";

// A directory entry as an event names it: the folder's handle record and
// the name. The folder's path is looked up only when an event needs it.
struct DirEntryRef {
  const void* fid = nullptr;
  std::string name;
};

}  // namespace

std::optional<std::string> Connection::ResolveDirHandle(const void* fidInfo) {
  auto* fid = static_cast<const fanotify_event_info_fid*>(fidInfo);
  const auto* raw = reinterpret_cast<const unsigned char*>(fid->handle);
  file_handle header{};
  std::memcpy(&header, raw, sizeof header);
  if (header.handle_bytes > MAX_HANDLE_SZ) return std::nullopt;
  alignas(file_handle) unsigned char buffer[sizeof(file_handle) + MAX_HANDLE_SZ];
  std::memcpy(buffer, raw, sizeof(file_handle) + header.handle_bytes);
  auto* handle = reinterpret_cast<file_handle*>(buffer);

  std::string keyBytes(reinterpret_cast<const char*>(&handle->handle_type), sizeof(int));
  keyBytes.append(reinterpret_cast<const char*>(handle->f_handle), handle->handle_bytes);

  // The folder's path as of the event: events are handled in order, and the
  // table follows every folder rename as it is handled. The folder's
  // current path would be wrong for an event older than a later rename of
  // it (a deletion in x reported after "mv x y" would name y).
  {
    std::lock_guard<std::mutex> lock(folderMutex_);
    auto it = folderPaths_.find(keyBytes);
    if (it != folderPaths_.end()) return it->second;
  }
  // A folder the table does not know yet: where it is now.
  int fd = ::open_by_handle_at(mountFd_, handle, O_PATH | O_CLOEXEC);
  if (fd >= 0) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink(proc.c_str(), path.data(), path.size());
    ::close(fd);
    if (n > 0) {
      path.resize(static_cast<std::size_t>(n));
      path = InRootSpelling(path);
      const std::size_t suffix = std::strlen(kDeletedSuffix);
      if (!(path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0)) {
        std::lock_guard<std::mutex> lock(folderMutex_);
        folderPaths_[keyBytes] = path;
        return path;
      }
    }
  }
  return std::nullopt;
}

void Connection::FolderRenamed(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (auto& [key, path] : folderPaths_) {
    if (PathIsInside(path, from)) path = to + path.substr(from.size());
  }
}

void Connection::FolderDeleted(const std::string& path) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (auto it = folderPaths_.begin(); it != folderPaths_.end();) {
    it = it->second == path ? folderPaths_.erase(it) : std::next(it);
  }
}

bool Connection::FolderKnown(const std::string& path) {
  std::lock_guard<std::mutex> lock(folderMutex_);
  for (const auto& [key, known] : folderPaths_) {
    if (known == path) return true;
  }
  return false;
}

void Connection::NotifyLoop() {
  for (;;) {
    const std::uint32_t attachment = attachments_;
    pollfd fds[2] = {{noticeSocket_, POLLIN, 0}, {notifyWakeFd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollMilliseconds);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fds[1].revents & POLLIN) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    filter::Message message;
    const int err = filter::Receive(noticeSocket_, message);
    filter::CloseFds(message);
    if (err != 0 && err != EINTR && err != EAGAIN) {
      // The filter has gone: no more notices until the content thread has
      // attached the connection again.
      while (attachments_ == attachment) {
        pollfd wake{notifyWakeFd_, POLLIN, 0};
        if (::poll(&wake, 1, 200) > 0) return;
      }
      continue;
    }
    // One fanotify record as the filter read it, copied out aligned.
    const std::string& record = message.payload;
    if (err != 0 || message.header.type != filter::Type::Notify ||
        record.size() < sizeof(fanotify_event_metadata) || record.size() > 4096) {
      continue;
    }
    fanotify_event_metadata event;
    std::memcpy(&event, record.data(), sizeof event);
    if (event.vers != FANOTIFY_METADATA_VERSION || event.event_len != record.size()) continue;
    alignas(8) char aligned[4096];
    std::memcpy(aligned, record.data(), record.size());
    HandleNotifyEvent(aligned, record.size());
  }
}

void Connection::HandleNotifyEvent(const void* data, std::size_t length) {
  auto* event = static_cast<const fanotify_event_metadata*>(data);
  if (event->mask & FAN_Q_OVERFLOW) return;

  DirEntryRef entry, oldEntry, newEntry;
  std::size_t pos = event->metadata_len;
  while (pos + sizeof(fanotify_event_info_header) <= length) {
    auto* header = reinterpret_cast<const fanotify_event_info_header*>(
        static_cast<const char*>(data) + pos);
    if (header->len == 0 || pos + header->len > length) break;
    const std::size_t minimum = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
    if ((header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
         header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME ||
         header->info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) &&
        header->len >= minimum) {
      auto* fid = reinterpret_cast<const fanotify_event_info_fid*>(header);
      file_handle handle{};
      std::memcpy(&handle, fid->handle, sizeof handle);
      const std::size_t nameOffset = sizeof(fanotify_event_info_fid) + sizeof(file_handle) +
                                     handle.handle_bytes;
      if (handle.handle_bytes <= MAX_HANDLE_SZ && nameOffset < header->len) {
        const char* name = reinterpret_cast<const char*>(header) + nameOffset;
        DirEntryRef ref{fid, std::string(name, strnlen(name, header->len - nameOffset))};
        if (header->info_type == FAN_EVENT_INFO_TYPE_DFID_NAME) entry = std::move(ref);
        else if (header->info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) oldEntry = std::move(ref);
        else newEntry = std::move(ref);
      }
    }
    pos += header->len;
  }

  const bool isDir = (event->mask & FAN_ONDIR) != 0;
  const bool own = event->pid == ::getpid();
  const CF_REQUEST_KEY requestKey = own ? 0 : 1;
  auto join = [this](const DirEntryRef& ref) -> std::string {
    if (ref.fid == nullptr || ref.name.empty() || ref.name == ".") return {};
    std::optional<std::string> folder = ResolveDirHandle(ref.fid);
    if (!folder) return {};
    return *folder == "/" ? "/" + ref.name : *folder + "/" + ref.name;
  };

  if ((event->mask & FAN_CREATE) && isDir) {
    // A folder placeholder this process made is watched by its maker, with
    // nothing in it that is not marked already.
    std::string path = join(entry);
    if (PathIsInside(path, root_) && !(own && WatchedByCreator(path))) WatchTree(path);
  }

  if ((event->mask & FAN_MODIFY) && !isDir && !own) {
    // Content changed by another process: the placeholder no longer matches
    // the server.
    std::string path = join(entry);
    if (PathIsInside(path, root_) &&
        state::GetAttr(path, state::kPlaceholder).value_or("") == "1") {
      state::SetAttr(path, state::kInSync, "0");
    }
  }

  if (event->mask & FAN_RENAME) {
    std::string from = join(oldEntry);
    std::string to = join(newEntry);
    // A name with a "\" is out of the system's reach: a rename to one is not
    // reported (like a move out of the sync root), nor one from one.
    // Later events of the folder and of everything below it name it by its
    // new path.
    if (isDir && !from.empty() && !to.empty()) FolderRenamed(from, to);
    if (PathIsInside(to, root_) && !HasBackslashName(to)) {
      if (!PathIsInside(from, root_)) {
        // Moved in from outside: its folders need watching and its
        // dehydrated files their marks.
        if (isDir) {
          WatchTree(to);
        } else {
          UniqueFd fd(::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
          struct stat st{};
          // Stays closed if it cannot be marked.
          if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0 && ReadFetches(fd.get(), st)) {
            ApplyDehydratedMode(fd.get(), MarkDehydrated(fd.get()));
          }
        }
      } else if (isDir && !FolderKnown(to)) {
        // Created and renamed before its creation was handled: its watch
        // could not be added under the first name.
        WatchTree(to);
      }
      // Only placeholders are the provider's: a file made here and renamed
      // (an editor's save through a temporary file, a file moved in) has no
      // server item yet and must stay out of sync until it is uploaded. An
      // item already gone from its new name (renamed on or deleted before
      // this notice) cannot be examined; it is reported as before, so that
      // the notices after it still find the server item where they expect.
      struct stat st{};
      const bool exists = ::lstat(to.c_str(), &st) == 0;
      const bool placeholder =
          !exists || state::GetAttr(to, state::kPlaceholder).value_or("") == "1";
      CF_CALLBACK callback = Callback(CF_CALLBACK_TYPE_NOTIFY_RENAME_COMPLETION);
      if (callback != nullptr && !HasBackslashName(from) && placeholder) {
        const std::string identity = state::GetAttr(to, state::kIdentity).value_or("");
        const std::u16string path = FromLinuxPath(to);
        const std::u16string source = FromLinuxPath(from);
        CF_CALLBACK_INFO info;
        FillInfo(info, path, identity, exists ? static_cast<std::int64_t>(st.st_ino) : 0,
                 exists && S_ISREG(st.st_mode) ? st.st_size : 0, NextTransferKey(), requestKey);
        CF_CALLBACK_PARAMETERS params{};
        params.ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
        params.RenameCompletion.Flags = CF_CALLBACK_RENAME_COMPLETION_FLAG_NONE;
        params.RenameCompletion.SourcePath = source.c_str();
        try {
          callback(&info, &params);
        } catch (...) {
        }
      }
    }
  }

  if (event->mask & FAN_DELETE) {
    std::string path = join(entry);
    if (PathIsInside(path, root_) && path != root_ && !HasBackslashName(path)) {
      const std::u16string widePath = FromLinuxPath(path);
      // The item is gone already; while the callback runs, attribute
      // queries for its path answer from what the event said.
      state::NoteDeletedItem(path, isDir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
      if (CF_CALLBACK callback = Callback(CF_CALLBACK_TYPE_NOTIFY_DELETE)) {
        CF_CALLBACK_INFO info;
        FillInfo(info, widePath, std::string(), 0, 0, NextTransferKey(), requestKey);
        CF_CALLBACK_PARAMETERS params{};
        params.ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
        params.Delete.Flags = isDir ? CF_CALLBACK_DELETE_FLAG_IS_DIRECTORY : CF_CALLBACK_DELETE_FLAG_NONE;
        try {
          callback(&info, &params);
        } catch (...) {
        }
      }
      state::ForgetDeletedItem(path);
      if (isDir) FolderDeleted(path);
      if (CF_CALLBACK callback = Callback(CF_CALLBACK_TYPE_NOTIFY_DELETE_COMPLETION)) {
        CF_CALLBACK_INFO info;
        FillInfo(info, widePath, std::string(), 0, 0, NextTransferKey(), requestKey);
        CF_CALLBACK_PARAMETERS params{};
        params.ParamSize = sizeof(CF_CALLBACK_PARAMETERS);
        params.DeleteCompletion.Flags = CF_CALLBACK_DELETE_COMPLETION_FLAG_NONE;
        try {
          callback(&info, &params);
        } catch (...) {
        }
      }
    }
  }
}

}  // namespace platform::cf
