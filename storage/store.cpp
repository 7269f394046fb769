// The store object: address and directories, member names, the index
// format, the internal hash that the index signature covers, commit and the
// reload that picks up another process's commit.
#include "storage/internal.h"
#include "storage/tarvo_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/c_xmldoc.h"
#include "support/tarvo_common.h"

using namespace storage_internal;

namespace {

// The process-wide data directory of encrypted stores.
char data_directory[256] = "/home/user/.tarvo/ps/.e/";

// Whether an open reads the index text back: no larger than an open reads,
// and, once it is large enough for the document model's memory bound to
// matter, a text that the model parses whole. An index that could not be
// read back would have the next open recreate the store empty.
bool readable_back(const std::string &text)
{
    constexpr size_t ALWAYS_PARSED = size_t(1) << 20;
    if (text.size() > INDEX_FILE_MAX)
        return false;
    if (text.size() <= ALWAYS_PARSED)
        return true;
    c_xmldoc check;
    bool ok = check.parse_buffer(text.data(), text.size()) && check.root() != nullptr;
    check.free_parser();
    return ok;
}

}  // namespace

const char *signed_storage_root()
{
    return SIGNED_ROOT;
}

const char *storage_data_directory()
{
    return data_directory;
}

int set_alternative_storage_root(const char *path)
{
    size_t n = path ? strlen(path) : 0;
    if (path == nullptr || n == 0 || path[0] != '/' || n > 254) {
        SERR("%s: invalid argument '%s'", "set_alternative_storage_root",
             path ? path : "<null>");
        errno = EINVAL;
        return 0;
    }
    memcpy(data_directory, path, n + 1);
    if (data_directory[n - 1] != '/') {
        data_directory[n] = '/';
        data_directory[n + 1] = '\0';
    }
    return 1;
}

int storage_directory(int visibility, int protection, std::string &out)
{
    out = protection == 1 ? ENCRYPTED_ROOT : SIGNED_ROOT;
    out += visibility == 0 ? "/G" : visibility == 1 ? "/S" : "/P";
    out += protection == 1 ? "e/" : "s/";
    // Only the owner may add, remove or replace an index. The directory is
    // reached as the data directories are: one component at a time, each
    // the caller's or root's, never through a link.
    int dir = open_index_directory(out, true);
    if (dir < 0) {
        int e = errno != 0 ? errno : EACCES;
        SERR("cannot create directory '%s'", out.c_str());
        return e;
    }
    close(dir);
    return 0;
}

namespace tarvo {

storage::storage(const char *name, const char *owner, int visibility, int protection)
    : m_protection(protection == 1 ? 1 : 0), m_visibility(visibility), m_key(nullptr),
      m_keylen(0), m_lock(nullptr)
{
    init_storage(name, owner);
}

storage::storage(const char *name, int visibility, int protection)
    : storage(name, nullptr, visibility, protection)
{
}

storage::~storage()
{
    if (m_key != nullptr) {
        wipe(m_key, size_t(m_keylen));
        free(m_key);
    }
    delete m_lock;
}

bool storage::readable_with_path() const
{
    return m_lock != nullptr && m_lock->readable() && !m_index_path.empty();
}

bool storage::writable_with_path() const
{
    return m_lock != nullptr && m_lock->writable() && m_lock->readable() &&
           !m_index_path.empty();
}

void storage::reload_if_changed()
{
    if (index_stale())
        reload_index();
}

void storage::normalise_name(const char *name, std::string &out) const
{
    if (name == nullptr)
        return;
    if (m_protection == 1) {
        out = name[0] == '/' ? std::string(name) : std::string("/") + name;
        return;
    }
    std::string resolved;
    if (absolute_pathname(name, resolved))
        out = resolved;
}

bool storage::internal_hash(unsigned char *digest, std::string &text) const
{
    static const char *op = "internal_hash";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        SERR("%s: DIGEST_INIT failed (%s)", op, errtext());
        return false;
    }
    // Each text counts up to its first NUL.
    auto add = [&](const std::string &s) {
        return EVP_DigestUpdate(ctx.get(), s.c_str(), strlen(s.c_str())) == 1;
    };
    if (!add(m_index_path)) {
        SERR("%s: DIGEST_UPDATE failed (%s)", op, errtext());
        return false;
    }
    bool ok = true;
    for (const auto &f : m_files)
        ok = add(f.first) && add(f.second.digest) && ok;
    for (const auto &l : m_links)
        ok = add(l.first) && add(l.second) && ok;
    unsigned char d[20];
    unsigned int n = 0;
    int r = EVP_DigestFinal_ex(ctx.get(), d, &n);
    if (r != 1 || !ok) {
        SERR("%s: error %d from DIGEST_FINAL", op, r);
        return false;
    }
    char *b64 = base64_encode(d, 20);
    if (b64 == nullptr)
        return false;
    text = b64;
    free(b64);
    if (digest != nullptr)
        memcpy(digest, d, 20);
    return true;
}

bool storage::commit()
{
    static const char *op = "commit";
    bool is_credential = false;
    if (!writable_with_path() || !caller_has_token(m_owner.c_str(), &is_credential)) {
        SERR("%s: access denied, cannot commit '%s'", op, m_index_path.c_str());
        errno = EACCES;
        return false;
    }
    c_xmldoc doc;
    c_xmlnode *root = doc.create_root("pstore");
    c_xmlnode *envelope = root->add_child("envelope");
    // Never a commit without the lock: another process's commit between
    // the read and the rename would be lost.
    if (!lock()) {
        SERR("%s: cannot lock, cannot commit '%s'", op, m_index_path.c_str());
        return false;
    }
    // An index that another process committed and that cannot be read
    // back, or an owner the caller may no longer act for, is never
    // overwritten with what this object holds.
    if ((index_stale() && !reload()) || !writable_with_path() ||
        !caller_has_token(m_owner.c_str(), &is_credential)) {
        SERR("%s: access denied, cannot commit '%s'", op, m_index_path.c_str());
        unlock();
        errno = EACCES;
        return false;
    }
    // A member this object could not record as it is: the commit fails
    // (once) rather than write an entry that no longer describes it.
    if (m_unsettled.empty() && !schedules_current()) {
        SERR("%s: members open under another key, cannot commit '%s'", op, m_index_path.c_str());
        unlock();
        errno = ESTALE;
        return false;
    }
    if (!m_unsettled.empty()) {
        auto first = *m_unsettled.begin();
        SERR("%s: '%s' could not be recorded (%s), cannot commit '%s'", op, first.first.c_str(),
             strerror(first.second), m_index_path.c_str());
        m_unsettled.clear();
        unlock();
        errno = first.second;
        return false;
    }
    flush_open_members(m_lock);

    unsigned char digest[20];
    std::string text;
    if (!internal_hash(digest, text)) {
        SERR("%s: cannot compute digest", op);
        unlock();
        errno = EACCES;
        return false;
    }
    std::string signature;
    if (!is_credential) {
        signature = "external";
    } else {
        unsigned char sig[20];
        if (tarvo_crypto_sign(reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                              m_owner.c_str(), sig) != 0) {
            SERR("%s: Cannot make signature", op);
            errno = EACCES;
            unlock();
            return false;
        }
        char *formatted = nullptr;
        tarvo_crypto_format_signature(sig, 1, m_owner.c_str(), &formatted);
        if (formatted == nullptr) {
            SERR("%s: memory error? (%s)", op, errtext());
            errno = ENOMEM;
            unlock();
            return false;
        }
        signature = formatted;
        tarvo_crypto_release(formatted);
    }
    root->set_attribute("owner", m_owner.c_str());
    root->set_attribute("version", "2");
    if (m_protection == 1 && m_lock->m_data_directory != DEFAULT_DATA_DIRECTORY)
        root->set_attribute("storage-path", m_lock->m_data_directory.c_str());
    // A name or target that XML cannot carry would be missing from the
    // saved index, whose signature would then fail and drop every entry at
    // the next open: such an index is not written.
    auto carried = [&](const c_xmlnode *e, const char *attribute, const std::string &text) {
        const char *stored = e->get_attribute(attribute, false, nullptr);
        if (stored != nullptr && text == stored)
            return true;
        SERR("%s: '%s' cannot be kept in the index '%s'", op, text.c_str(),
             m_index_path.c_str());
        return false;
    };
    bool all_carried = true;
    for (auto &f : m_files) {
        c_xmlnode *e = envelope->add_child("file");
        e->set_attribute("name", f.first.c_str());
        e->set_attribute("hash", f.second.digest.c_str());
        all_carried = carried(e, "name", f.first) && carried(e, "hash", f.second.digest) &&
                      all_carried;
        if (m_protection != 1) {
            const struct stat &m = f.second.metadata;
            e->set_attribute_long("size", long(int32_t(m.st_size)));
            e->set_attribute_long("uid", long(int32_t(m.st_uid)));
            e->set_attribute_long("gid", long(int32_t(m.st_gid)));
            e->set_attribute_long("mode", long(int32_t(m.st_mode)));
            e->set_attribute_long("mtime", long(int32_t(m.st_mtime)));
            e->set_attribute_long("atime", long(int32_t(m.st_atime)));
            e->set_attribute_long("ctime", long(int32_t(m.st_ctime)));
        }
    }
    for (const auto &l : m_links) {
        c_xmlnode *e = envelope->add_child("link");
        e->set_attribute("name", l.first.c_str());
        e->set_attribute("to", l.second.c_str());
        all_carried = carried(e, "name", l.first) && carried(e, "to", l.second) && all_carried;
    }
    if (!all_carried) {
        unlock();
        errno = EINVAL;
        return false;
    }
    root->add_child("signature")->append_text(signature.c_str());
    if (m_protection == 1) {
        char *b64 = base64_encode(m_key, m_keylen);
        root->add_child("key")->append_text(b64 ? b64 : "");
        free(b64);
    }
    // Every commit publishes the digest of the whole index it writes, so
    // that the other objects of the store see also a commit that changed
    // only metadata, owner or key. The text is made once: the bytes
    // digested (and recorded in the vdata file) are the bytes written.
    unsigned char whole[20];
    const std::string saved = doc.to_string(true);
    if (!readable_back(saved)) {
        SERR("%s: the index '%s' would be too large to be read back (%lu bytes)", op,
             m_index_path.c_str(), (unsigned long)saved.size());
        unlock();
        errno = EFBIG;
        return false;
    }
    if (sha1(saved.data(), saved.size(), whole) != 1) {
        SERR("%s: cannot compute digest", op);
        unlock();
        errno = EACCES;
        return false;
    }
    // Without usable hardware an index counts through its vdata entry.
    // The new index's hash is recorded as pending first, so that both the
    // old and the new index verify until the new one is in place: a hash
    // that cannot be recorded leaves the old index, an index that cannot
    // be written drops the pending hash again, and the hash becomes the
    // index's entry only once the index is on the disk.
    const bool through_vdata = tarvo_crypto_hw_mode() == 3;
    if (through_vdata && save_pending_signature(m_index_path.c_str(), whole) != 1) {
        SERR("%s: cannot record '%s' in the vdata file", op, m_index_path.c_str());
        unlock();
        errno = EACCES;
        return false;
    }
    // The other objects of the store learn that the index changes before
    // it is replaced: a process killed between putting the index in place
    // and publishing its digest would otherwise leave them holding the
    // index before it as current, and the next commit of one of them
    // would write that back (a removed member listed again after its data
    // file went, a change a reader has seen undone).
    // Files that renames put in the place of others go there now, under
    // the lock, the files they replace kept aside until the index is in
    // place.
    if (!place_replacements()) {
        int e = errno;
        if (through_vdata)
            drop_pending_signature(m_index_path.c_str());
        unlock();
        errno = e ? e : EIO;
        return false;
    }
    m_lock->announce_digest(whole);
    if (!save_index(saved)) {
        int e = errno;
        SERR("%s: failed to commit '%s'", op, m_index_path.c_str());
        undo_replacements();
        if (through_vdata)
            drop_pending_signature(m_index_path.c_str());
        unlock();
        errno = e;
        return false;
    }
    // The pending hash already vouches for the index written: one that
    // cannot be settled now is settled by the next commit.
    if (through_vdata && save_global_signature(m_index_path.c_str(), whole) != 1)
        SERR("%s: cannot record '%s' in the vdata file", op, m_index_path.c_str());
    m_index_seen.assign(reinterpret_cast<const char *>(whole), 20);
    m_index_current = true;
    // Written: what this object added is in the index now. Until then a
    // failed commit keeps it across a reload.
    for (auto &f : m_files)
        f.second.dirty = false;
    m_removed.clear();
    m_removed_links.clear();
    settle_replacements();
    discard_data_files();
    errno = 0;
    m_lock->publish_digest(whole);
    unlock();
    return true;
}

bool storage::save_index(const std::string &text) const
{
    size_t slash = m_index_path.rfind('/');
    if (slash == std::string::npos) {
        errno = EINVAL;
        return false;
    }
    int dir = open_index_directory(m_index_path.substr(0, slash + 1), true);
    if (dir < 0)
        return false;
    bool saved = c_xmldoc::save_text_at(dir, m_index_path.c_str() + slash + 1, text);
    int e = errno;
    close(dir);
    errno = e;
    return saved;
}

void storage::discard_data_files()
{
    for (const auto &d : m_discarded_data)
        if (m_files.count(d.first) == 0 &&
            unlink_member_file(d.second, m_protection == 1) != 0 &&
            errno != ENOENT)
            SERR("Couldn't unlink '%s' (%s)", d.second.c_str(), errtext());
    m_discarded_data.clear();
}

void storage::reload_index()
{
    reload();
}

bool storage::reload()
{
    std::map<std::string, file_entry> old_files;
    std::map<std::string, std::string> old_links;
    bool keep = m_lock != nullptr && m_lock->writable();
    if (keep) {
        old_files.swap(m_files);
        old_links.swap(m_links);
    }
    std::string owner = m_owner;
    std::string name = m_name;
    // An encrypted store's members are sealed under its key: what this
    // object wrote under a key the reloaded index does not hold (two
    // processes made the same new store, each with a key of its own) is
    // not kept, and fails the commit.
    std::string key_before;
    if (m_protection == 1 && m_key != nullptr)
        key_before.assign(reinterpret_cast<const char *>(m_key), size_t(m_keylen));
    bool opened = open_index(name.c_str(), owner.empty() ? nullptr : owner.c_str());
    const bool key_replaced =
        !key_before.empty() &&
        (m_key == nullptr ||
         key_before != std::string(reinterpret_cast<const char *>(m_key), size_t(m_keylen)));
    wipe(&key_before[0], key_before.size());
    if (!opened && m_lock != nullptr)
        m_lock->mark_behind();
    if (!keep || m_lock == nullptr || !m_lock->writable())
        return opened;
    // The places that renames replace at the commit: their committed
    // entries now.
    for (replacement &r : m_replacements) {
        auto t = m_files.find(r.name);
        r.target_listed = t != m_files.end();
        r.target = r.target_listed ? t->second : file_entry();
    }
    for (auto &f : old_files) {
        if (!f.second.dirty)
            continue;
        if (key_replaced) {
            m_unsettled[f.first] = ESTALE;
            continue;
        }
        std::unique_ptr<p_file> m(member(f.first.c_str()));
        if (!m)
            continue;
        // A member a rename puts in place at the commit has its data at
        // the rename's source until then.
        std::string backing = m->p_path();
        for (const replacement &r : m_replacements)
            if (r.name == f.first)
                backing = r.from;
        if (access(backing.c_str(), R_OK) != 0)
            continue;
        // The entry holds only while the file that backs it (the file a
        // pending rename puts in its place) is still what the entry says:
        // another process may have changed it since this object recorded
        // it. A stale entry is not committed. Members open for writing
        // here are flushed by the commit itself.
        bool open_here = false;
        for (const p_file *o : m_lock->open_members())
            open_here = open_here || (o != nullptr && f.first == o->name());
        std::string now;
        uint64_t length = 0;
        if (!open_here &&
            (!sha1_of_file(backing.c_str(), now, length) ||
             !(now == f.second.digest || (length == 0 && f.second.digest.empty())) ||
             (m_protection != 1 && uint64_t(f.second.metadata.st_size) != length))) {
            m_unsettled[f.first] = ESTALE;
            continue;
        }
        file_entry &e = m_files[f.first];
        e.digest = f.second.digest;
        e.metadata = f.second.metadata;
        e.dirty = true;
    }
    for (auto &l : old_links) {
        if (m_links.count(l.first) == 0 && m_files.count(l.second) != 0)
            m_links[l.first] = l.second;
    }
    // What this object removed stays removed, unless it made the name
    // anew since (a dirty entry).
    for (const std::string &n : m_removed) {
        auto it = m_files.find(n);
        if (it == m_files.end() || it->second.dirty)
            continue;
        m_files.erase(it);
        drop_links_to(n);
    }
    for (const std::string &n : m_removed_links)
        m_links.erase(n);
    return opened;
}

bool storage::refresh()
{
    if (!readable_with_path()) {
        SERR("%s: access denied", "refresh");
        errno = EACCES;
        return false;
    }
    if (index_changed()) {
        reload_index();
        return true;
    }
    return false;
}

int storage::entry_count()
{
    reload_if_changed();
    if (!readable_with_path())
        return -1;
    return int(m_files.size() + m_links.size());
}

int storage::link_count()
{
    reload_if_changed();
    return int(m_links.size());
}

}  // namespace tarvo
