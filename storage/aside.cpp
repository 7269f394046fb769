// The aside copy of a member. A writer that replaces a member's committed
// content (put_file's new file, a writer's write in place, a rename onto
// a listed member) first keeps that content under the member's aside name,
// and removes it once its commit is written. A writer that dies or fails
// in between leaves the member's file not matching its entry while the
// aside copy does: whoever holds the store's lock next puts the aside
// copy back, so that the member reads its committed content again.
#include "storage/internal.h"
#include "storage/tarvo_storage.h"
#include "support/tarvo_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace storage_internal {

std::string aside_name(const std::string &path)
{
    return path + ".ps-old";
}

}  // namespace storage_internal

using namespace storage_internal;

namespace tarvo {

namespace {

// The member file at path opened for reading, never through a link (an
// encrypted store's data files through their directories), or -1.
int open_for_reading(const std::string &path, bool encrypted)
{
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    return tarvo_keep_file_kind(open_member_file(path, encrypted, flags, 0), S_IFREG, EINVAL);
}

// Whether the file open at fd holds the content the entry records: for a
// signed member its digest and length, for an encrypted one the digest of
// the whole data file.
bool descriptor_matches(int fd, const file_entry &entry, bool encrypted)
{
    std::string digest;
    uint64_t length = 0;
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0 || !sha1_of_descriptor(fd, digest, length))
        return false;
    if (encrypted)
        return digest == entry.digest;
    if (uint64_t(entry.metadata.st_size) != length)
        return false;
    return digest == entry.digest || (length == 0 && entry.digest.empty());
}

// A second name `to` for the file at `from`, put over whatever has that
// name at once (through a temporary link renamed over it).
int link_over(const std::string &from, const std::string &to, bool encrypted)
{
    if (encrypted)
        return link_data_file(from, to);
    const std::string temp = to + ".link." + std::to_string(long(getpid()));
    ::unlink(temp.c_str());
    if (::link(from.c_str(), temp.c_str()) != 0)
        return -1;
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// Whether the file at path holds the content the entry records.
bool file_matches(const std::string &path, const file_entry &entry, bool encrypted)
{
    tarvo_unique_fd fd(open_for_reading(path, encrypted));
    return descriptor_matches(fd.get(), entry, encrypted);
}

}  // namespace

bool aside_holds_committed(const std::string &path, const file_entry &entry, bool encrypted)
{
    return file_matches(aside_name(path), entry, encrypted) &&
           !file_matches(path, entry, encrypted);
}

bool storage::place_replacements()
{
    const bool encrypted = m_protection == 1;
    for (replacement &r : m_replacements) {
        if (m_files.count(r.name) == 0 || r.placed)
            continue;
        struct stat st;
        bool present = stat_member_file(r.to, encrypted, &st) == 0;
        // The place's committed content is what goes aside. A writer killed
        // between moving it aside and its commit left it there already,
        // with its unfinished file at the place: that copy stays.
        const bool committed_aside =
            r.target_listed && aside_holds_committed(r.to, r.target, encrypted);
        if (present && !committed_aside &&
            link_over(r.to, aside_name(r.to), encrypted) != 0) {
            SERR("Rename '%s' failed: cannot keep '%s' (%s)", r.name.c_str(), r.to.c_str(),
                 errtext());
            undo_replacements();
            return false;
        }
        r.aside = present || committed_aside;
        if (link_over(r.from, r.to, encrypted) != 0 || tarvo_sync_directory_of(r.to.c_str()) != 0) {
            SERR("Rename '%s' to '%s' failed (%s)", r.from.c_str(), r.to.c_str(), errtext());
            r.placed = true;
            undo_replacements();
            return false;
        }
        r.placed = true;
    }
    return true;
}

void storage::undo_replacements()
{
    const bool encrypted = m_protection == 1;
    int e = errno;
    for (auto it = m_replacements.rbegin(); it != m_replacements.rend(); ++it) {
        replacement &r = *it;
        if (r.placed) {
            int back = r.aside ? rename_member_file(aside_name(r.to), r.to, encrypted)
                               : unlink_member_file(r.to, encrypted);
            if (back != 0 && errno != ENOENT)
                SERR("cannot put '%s' back (%s)", r.to.c_str(), errtext());
            tarvo_sync_directory_of(r.to.c_str());
        } else if (r.aside) {
            unlink_member_file(aside_name(r.to), encrypted);
        }
        r.placed = false;
        r.aside = false;
    }
    errno = e;
}

void storage::settle_replacements()
{
    for (const replacement &r : m_replacements)
        if (r.aside && unlink_member_file(aside_name(r.to), m_protection == 1) != 0)
            SERR("Couldn't unlink '%s' (%s)", aside_name(r.to).c_str(), errtext());
    m_replacements.clear();
}

bool storage::restore_aside(const std::string &name, const std::string &path)
{
    static const char *op = "restore_aside";
    if (!writable_with_path() || path.empty())
        return false;
    const bool encrypted = m_protection == 1;
    const std::string aside = aside_name(path);
    struct stat st;
    if (stat_member_file(aside, encrypted, &st) != 0)
        return false;
    if (!lock())
        return false;
    held_store_lock<storage> held{this};
    reload_if_changed();
    auto it = m_files.find(name);
    if (it == m_files.end())
        return false;
    // The present file, held with its writers' lock: a writer that holds
    // it is under way (its commit decides), and nothing is put back.
    tarvo_unique_fd present(open_for_reading(path, encrypted));
    if (present.get() >= 0 && flock(present.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    tarvo_unique_fd kept(open_for_reading(aside, encrypted));
    if (present.get() >= 0 && descriptor_matches(present.get(), it->second, encrypted)) {
        // The member is as committed: the aside copy is what a writer that
        // died after its commit left.
        if (unlink_member_file(aside, encrypted) != 0)
            SERR("%s: cannot unlink '%s' (%s)", op, aside.c_str(), errtext());
        return false;
    }
    if (!descriptor_matches(kept.get(), it->second, encrypted))
        return false;
    int r = rename_member_file(aside, path, encrypted);
    if (r != 0) {
        SERR("%s: cannot put '%s' back (%s)", op, path.c_str(), errtext());
        return false;
    }
    if (tarvo_sync_directory_of(path.c_str()) != 0)
        SERR("%s: cannot flush the directory of '%s' (%s)", op, path.c_str(), errtext());
    SERR("%s: '%s' put back from '%s'", op, path.c_str(), aside.c_str());
    return true;
}

bool p_file::restore_and_retry(int flags)
{
    int e = errno;
    // A member that fails its check may be under a change of another
    // process that holds the store's lock (a put_file with the old file
    // aside and its new one not yet committed, a writer): the open is
    // tried once more under the lock, once that change has ended, after
    // a copy aside that matches the entry was put back. Another writer
    // holding the member is no failed check.
    if (m_restoring || !alive() || (flags & O_TRUNC) || !listed() || e == EWOULDBLOCK ||
        !m_store->lock()) {
        errno = e;
        return false;
    }
    held_store_lock<storage> held{m_store};
    m_store->restore_aside(m_name, p_path());
    m_restoring = true;
    bool ok = p_open(flags);
    m_restoring = false;
    return ok;
}

bool p_file::keep_aside()
{
    static const char *op = "keep_aside";
    const bool encrypted = m_store->m_protection == 1;
    const std::string path = p_path();
    const std::string aside = aside_name(path);
    auto listed = m_store->m_files.find(m_name);
    if (listed != m_store->m_files.end() && aside_holds_committed(path, listed->second, encrypted)) {
        // A writer killed before its commit left the committed content
        // aside and its unfinished file here (an open that cuts the
        // content checks nothing): the copy aside is the one kept.
        m_aside_entry = listed->second;
        m_aside_kept = true;
        return true;
    }
    if (unlink_member_file(aside, encrypted) != 0 && errno != ENOENT) {
        SERR("%s: cannot unlink '%s' (%s)", op, aside.c_str(), errtext());
        return false;
    }
    struct stat st;
    if (fstat(m_fd, &st) != 0)
        return false;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    mode_t old_mask = umask(0);
    int out = open_member_file(aside, encrypted, flags, st.st_mode & 0777);
    umask(old_mask);
    bool ok = out >= 0;
    char chunk[16384];
    errno = 0;
    for (off_t at = 0; ok && at < st.st_size;) {
        ssize_t n = pread(m_fd, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0 && tarvo_write_fully(out, chunk, size_t(n)) == size_t(n);
        at += n > 0 ? n : 0;
    }
    ok = ok && fsync(out) == 0;
    int e = errno;
    if (out >= 0 && close(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && tarvo_sync_directory_of(aside.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        SERR("%s: cannot keep '%s' (%s)", op, aside.c_str(), strerror(e));
        unlink_member_file(aside, encrypted);
        errno = e ? e : EIO;
        return false;
    }
    auto it = m_store->m_files.find(m_name);
    if (it != m_store->m_files.end())
        m_aside_entry = it->second;
    m_aside_kept = true;
    return true;
}

void p_file::drop_aside()
{
    if (!m_aside_kept)
        return;
    m_aside_kept = false;
    const std::string aside = aside_name(p_path());
    int r = unlink_member_file(aside, m_store->m_protection == 1);
    if (r != 0 && errno != ENOENT)
        SERR("Couldn't unlink '%s' (%s)", aside.c_str(), errtext());
}

void p_file::settle_aside(bool committed)
{
    if (!m_aside_kept)
        return;
    if (committed) {
        drop_aside();
        return;
    }
    // Not committed: the entry is again the committed one the copy was
    // kept for, and the copy goes back.
    m_aside_kept = false;
    if (alive()) {
        m_store->m_files[m_name] = m_aside_entry;
        m_store->restore_aside(m_name, p_path());
    }
}

}  // namespace tarvo
