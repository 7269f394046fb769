// The policy model: the configuration's overflow memory, packages and
// resources, the untrusted bit and the release of a configuration.
#include "restok/policy.h"

#include <err.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace RESTOK {

type_row restok_types[4] = {{-1, "UID"}, {-1, "GID"}, {-1, "GRP"}, {-1, "CAP"}};

void set_restok_types()
{
    static const char *const texts[4] = {"UID::", "GID::", "GRP::", "CAP::"};
    for (int i = 0; i < 4; i++) {
        long value = -1;
        restok_types[i].type = creds_from_text(texts[i], &value);
    }
}

void *DB::Overflow::alloc(size_t, unsigned) { return nullptr; }

void *Allocator::alloc(size_t size, unsigned mask) { return cfg->alloc(size, mask); }

// Packages by name: the first package registered under a name.
struct package_index {
    std::unordered_map<std::string_view, package *> map;
};

namespace {

std::string_view name_of(const resource *r) { return std::string_view(r->name, r->name_length); }

bool is_named(const resource *r, const char *name, size_t length)
{
    return name_of(r) == std::string_view(name, length);
}

// Adds an item to its list's index (add_to_index, which may throw
// std::bad_alloc), then links it at the list's end; false when memory runs
// out, with the list and its index as they were.
template <class T, class Add> bool append_linked(T **&tail, T *item, Add add_to_index)
{
    try {
        add_to_index();
    } catch (const std::bad_alloc &) {
        return false;
    }
    item->next = nullptr;
    *tail = item;
    tail = &item->next;
    return true;
}

// A set of pointers found by a key they carry (Keys::of), kept in one
// array with open addressing: a pointer a slot, so that a package of many
// resources costs little beside them. The first pointer of a key stays.
template <class T, class Keys> class first_of_key {
public:
    template <class K> T *find(const K &key) const
    {
        if (slots_.empty())
            return nullptr;
        for (size_t i = Keys::hash(key) & mask(); slots_[i]; i = (i + 1) & mask())
            if (Keys::same(slots_[i], key))
                return slots_[i];
        return nullptr;
    }
    // Adds the pointer unless its key is held; throws std::bad_alloc when
    // the set cannot grow (nothing changed).
    void add(T *item)
    {
        if (find(Keys::of(item)))
            return;
        // At most three quarters full: a search ends soon.
        if (4 * (count_ + 1) > 3 * slots_.size())
            grow();
        place(item);
        count_++;
    }
    void clear()
    {
        std::vector<T *>().swap(slots_);
        count_ = 0;
    }

private:
    size_t mask() const { return slots_.size() - 1; }
    void place(T *item)
    {
        size_t i = Keys::hash(Keys::of(item)) & mask();
        while (slots_[i])
            i = (i + 1) & mask();
        slots_[i] = item;
    }
    void grow()
    {
        std::vector<T *> bigger(slots_.empty() ? 8 : 2 * slots_.size(), nullptr);
        bigger.swap(slots_);
        for (T *item : bigger)
            if (item)
                place(item);
    }
    std::vector<T *> slots_;
    size_t count_ = 0;
};

struct resource_keys {
    static std::string_view of(const resource *r) { return name_of(r); }
    static size_t hash(std::string_view name) { return std::hash<std::string_view>()(name); }
    static bool same(const resource *r, std::string_view name) { return name_of(r) == name; }
};

// An object's key in its package: the owner and the resource's name.
struct object_key {
    const package *owner;
    std::string_view name;
};
struct object_keys {
    static object_key of(const object *o) { return object_key{o->owner, name_of(o->res)}; }
    static size_t hash(const object_key &k)
    {
        return std::hash<std::string_view>()(k.name) * 31 + std::hash<const void *>()(k.owner);
    }
    static bool same(const object *o, const object_key &k)
    {
        return o->owner == k.owner && name_of(o->res) == k.name;
    }
};

}  // namespace

// What finds in a package's lists without walking them: where the next
// resource and object are linked, the first resource of each name and the
// object of each owner and name. Released with the configuration.
struct package_lookup {
    resource **resource_tail;
    object **object_tail;
    first_of_key<resource, resource_keys> resources;
    first_of_key<object, object_keys> objects;
};

// The pending list by name (its names are distinct): the link that points
// at each pending resource, and the list's last link.
struct pending_index {
    std::unordered_map<std::string_view, resource **> links;
    resource **tail = nullptr;
};

// The free room of every overflow chunk, by creation number, in a tree of
// maxima: the newest chunk with room for a request is found in log time,
// so the search order stays newest first, first fit.
struct chunk_index {
    std::vector<chunk *> chunks;  // by creation number
    std::vector<size_t> room;     // tree of maxima; leaves at capacity + i
    size_t capacity = 0;

    void set(size_t i, size_t free)
    {
        size_t n = capacity + i;
        room[n] = free;
        for (n /= 2; n >= 1; n /= 2)
            room[n] = std::max(room[2 * n], room[2 * n + 1]);
    }
    // Adds a chunk; false when memory runs out (nothing changed).
    bool add(chunk *c)
    {
        try {
            if (chunks.size() == capacity) {
                size_t grown = capacity ? 2 * capacity : 16;
                std::vector<size_t> tree(2 * grown, 0);
                for (size_t i = 0; i < chunks.size(); i++)
                    tree[grown + i] = chunks[i]->free;
                for (size_t n = grown - 1; n >= 1; n--)
                    tree[n] = std::max(tree[2 * n], tree[2 * n + 1]);
                chunks.reserve(grown);
                room.swap(tree);
                capacity = grown;
            }
            chunks.push_back(c);
        } catch (const std::bad_alloc &) {
            return false;
        }
        set(chunks.size() - 1, c->free);
        return true;
    }
    // The newest chunk with at least size bytes free, or null.
    size_t newest_with(size_t size, chunk **found) const
    {
        *found = nullptr;
        if (capacity == 0 || room[1] < size)
            return 0;
        size_t n = 1;
        while (n < capacity)
            n = room[2 * n + 1] >= size ? 2 * n + 1 : 2 * n;
        *found = chunks[n - capacity];
        return n - capacity;
    }
};

namespace {

// Takes size bytes from the top of the chunk's free room, aligned down to
// the mask; null when they do not fit. The data start is aligned to the
// largest mask, so a chunk fits exactly when its free room is size or more.
void *take_from(chunk *c, size_t size, unsigned mask)
{
    if (size > c->free)
        return nullptr;
    uintptr_t start = reinterpret_cast<uintptr_t>(c->data);
    uintptr_t candidate = (start + (c->free - size)) & ~uintptr_t(mask);
    if (candidate < start)
        return nullptr;
    c->free = candidate - start;
    return reinterpret_cast<void *>(candidate);
}

}  // namespace

void *configuration::alloc(size_t size, unsigned mask)
{
    assert((mask & (mask + 1)) == 0);
    if ((mask & (mask + 1)) != 0)
        abort();
    if (!chunk_room) {
        chunk_room = new (std::nothrow) chunk_index;
        if (!chunk_room)
            return nullptr;
    }
    if (mask > PARSER_MASK) {
        // Coarser than the chunk data's alignment: room alone does not
        // tell whether a chunk fits, so each is tried in turn, newest first.
        for (size_t i = chunk_room->chunks.size(); i-- > 0;) {
            chunk *c = chunk_room->chunks[i];
            if (void *p = take_from(c, size, mask)) {
                chunk_room->set(i, c->free);
                return p;
            }
        }
    }
    chunk *c;
    size_t i = chunk_room->newest_with(size, &c);
    if (c && mask <= PARSER_MASK) {
        void *p = take_from(c, size, mask);
        chunk_room->set(i, c->free);
        return p;
    }
    if (size > SIZE_MAX - sizeof(chunk) - mask - 1)
        return nullptr;
    size_t data_size = size + mask + 1;
    if (data_size < CHUNK_MIN_SIZE)
        data_size = CHUNK_MIN_SIZE;
    c = static_cast<chunk *>(std::malloc(sizeof(chunk) + data_size));
    if (!c)
        return nullptr;
    c->free = data_size;
    if (!chunk_room->add(c)) {
        std::free(c);
        return nullptr;
    }
    c->next = chunks;
    chunks = c;
    if (void *p = take_from(c, size, mask)) {
        chunk_room->set(chunk_room->chunks.size() - 1, c->free);
        return p;
    }
    warnx("Allocator -- BAD CODING");
    return nullptr;
}

package *find_package(const configuration *cfg, const char *name, size_t length)
{
    if (!cfg->names)
        return nullptr;
    auto it = cfg->names->map.find(std::string_view(name, length));
    return it == cfg->names->map.end() ? nullptr : it->second;
}

package *register_package(configuration *cfg, package *p, size_t length)
{
    p->provider = nullptr;
    clear_resources(p);
    clear_objects(p);
    p->next = nullptr;
    if (length > PACKAGE_NAME_MAX) {
        warnx("Package name '%.*s' is too long", int(length), p->name);
        return nullptr;
    }
    if (!cfg->names) {
        cfg->names = new (std::nothrow) package_index;
        if (!cfg->names)
            return nullptr;
    }
    try {
        cfg->names->map.emplace(std::string_view(p->name, length), p);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    p->name_length = uint8_t(length);
    p->type = -1;
    if (length == 3)
        for (const type_row &row : restok_types)
            if (std::memcmp(row.name, p->name, 3) == 0) {
                p->type = row.type;
                p->id = -1;
            }
    if (cfg->last_package)
        cfg->last_package->next = p;
    else
        cfg->packages = p;
    cfg->last_package = p;
    return p;
}

package *make_package(DB &db, size_t length)
{
    auto *p = static_cast<package *>(db.copy(offsetof(package, name), length));
    if (!p)
        return nullptr;
    return register_package(db.cfg, p, length);
}

package *builtin_package(configuration *cfg, const char *name)
{
    size_t length = std::strlen(name);
    auto *p = static_cast<package *>(std::calloc(1, offsetof(package, name) + length + 1));
    if (!p)
        return nullptr;
    std::memcpy(p->name, name, length);
    if (!register_package(cfg, p, length)) {
        std::free(p);
        return nullptr;
    }
    p->provider = p;
    return p;
}

namespace {

// The package's lookup, made with the lists as they stand; null when
// memory runs out.
package_lookup *lookup_of(package *p)
{
    if (p->lookup)
        return p->lookup;
    auto *l = new (std::nothrow) package_lookup;
    if (!l)
        return nullptr;
    l->resource_tail = &p->resources;
    l->object_tail = &p->objects;
    try {
        for (resource *r = p->resources; r; r = r->next) {
            l->resources.add(r);
            l->resource_tail = &r->next;
        }
        for (object *o = p->objects; o; o = o->next) {
            l->objects.add(o);
            l->object_tail = &o->next;
        }
    } catch (const std::bad_alloc &) {
        delete l;
        return nullptr;
    }
    p->lookup = l;
    return l;
}

}  // namespace

resource *find_resource(const package *p, const char *name, size_t length)
{
    const package *holder = p->provider ? p->provider : p;
    if (!holder->lookup) {
        // Nothing was ever linked through the model: a short walk.
        for (resource *r = holder->resources; r; r = r->next)
            if (is_named(r, name, length))
                return r;
        return nullptr;
    }
    return holder->lookup->resources.find(std::string_view(name, length));
}

bool append_resource(package *p, resource *r)
{
    package_lookup *l = lookup_of(p);
    // The first resource of a name is the one found.
    return l && append_linked(l->resource_tail, r, [&] { l->resources.add(r); });
}

resource *clear_resources(package *p)
{
    resource *held = p->resources;
    p->resources = nullptr;
    if (p->lookup) {
        p->lookup->resources.clear();
        p->lookup->resource_tail = &p->resources;
    }
    return held;
}

object *find_object(const package *p, const package *owner, const char *name, size_t length)
{
    if (!p->lookup) {
        for (object *o = p->objects; o; o = o->next)
            if (o->owner == owner && is_named(o->res, name, length))
                return o;
        return nullptr;
    }
    return p->lookup->objects.find(object_key{owner, std::string_view(name, length)});
}

bool append_object(package *p, object *o)
{
    package_lookup *l = lookup_of(p);
    return l && append_linked(l->object_tail, o, [&] { l->objects.add(o); });
}

void clear_objects(package *p)
{
    p->objects = nullptr;
    if (p->lookup) {
        p->lookup->objects.clear();
        p->lookup->object_tail = &p->objects;
    }
}

namespace {

// The pending list's index, made with the list as it stands; null when
// memory runs out.
pending_index *waiting_of(configuration *cfg)
{
    if (cfg->waiting)
        return cfg->waiting;
    auto *w = new (std::nothrow) pending_index;
    if (!w)
        return nullptr;
    w->tail = &cfg->pending;
    try {
        for (resource **link = &cfg->pending; *link; link = &(*link)->next) {
            w->links.emplace(name_of(*link), link);
            w->tail = &(*link)->next;
        }
    } catch (const std::bad_alloc &) {
        delete w;
        return nullptr;
    }
    cfg->waiting = w;
    return w;
}

}  // namespace

resource *find_pending(const configuration *cfg, const char *name, size_t length)
{
    if (!cfg->waiting) {
        for (resource *r = cfg->pending; r; r = r->next)
            if (is_named(r, name, length))
                return r;
        return nullptr;
    }
    auto it = cfg->waiting->links.find(std::string_view(name, length));
    return it == cfg->waiting->links.end() ? nullptr : *it->second;
}

resource *take_pending(configuration *cfg, const char *name, size_t length)
{
    pending_index *w = waiting_of(cfg);
    if (!w) {
        // Without memory for the index the list is walked.
        for (resource **link = &cfg->pending; *link; link = &(*link)->next) {
            resource *r = *link;
            if (is_named(r, name, length)) {
                *link = r->next;
                r->next = nullptr;
                return r;
            }
        }
        return nullptr;
    }
    auto it = w->links.find(std::string_view(name, length));
    if (it == w->links.end())
        return nullptr;
    resource **link = it->second;
    resource *r = *link;
    w->links.erase(it);
    *link = r->next;
    // The resource after it is now pointed at by the same link.
    if (r->next)
        w->links[name_of(r->next)] = link;
    else
        w->tail = link;
    r->next = nullptr;
    return r;
}

bool append_pending(configuration *cfg, resource *r)
{
    pending_index *w = waiting_of(cfg);
    return w && append_linked(w->tail, r, [&] { w->links.emplace(name_of(r), w->tail); });
}

resource *clear_pending(configuration *cfg)
{
    resource *held = cfg->pending;
    cfg->pending = nullptr;
    if (cfg->waiting) {
        cfg->waiting->links.clear();
        cfg->waiting->tail = &cfg->pending;
    }
    return held;
}

resource *find_or_make_resource(DB &db, package *p, size_t length)
{
    if (resource *r = find_resource(p, db.cursor, length)) {
        db.cursor += length;
        return r;
    }
    return make_resource(db, length, p);
}

resource *make_resource(DB &db, size_t length, package *p)
{
    // Refused before anything is made: the name length is a 16-bit field.
    if (length > RESOURCE_NAME_MAX) {
        warnx("Resource name '%s::%.*s' is too long", p->name, int(length), db.cursor);
        return nullptr;
    }
    auto *r = static_cast<resource *>(db.copy(offsetof(resource, name), length));
    if (!r)
        return nullptr;
    r->value = -1;
    r->name_length = uint16_t(length);
    return append_resource(p, r) ? r : nullptr;
}

}  // namespace RESTOK

using RESTOK::configuration;

int restok_is_untrusted(const configuration *cfg)
{
    return cfg && (cfg->flags & RESTOK::CONFIG_UNTRUSTED) ? 1 : 0;
}

void restok_set_untrusted(configuration *cfg)
{
    if (cfg)
        cfg->flags |= RESTOK::CONFIG_UNTRUSTED;
}

void restok_destroy(configuration *cfg)
{
    if (!cfg)
        return;
    // The packages lie in the memory released below: their finding aids
    // go first.
    for (RESTOK::package *p = cfg->packages; p; p = p->next)
        delete p->lookup;
    for (RESTOK::chunk *c = cfg->chunks; c;) {
        RESTOK::chunk *next = c->next;
        std::free(c);
        c = next;
    }
    delete cfg->names;
    delete cfg->chunk_room;
    delete cfg->waiting;
    std::free(cfg->user_accounts);
    std::free(cfg->group_accounts);
    std::free(cfg->source_package);
    std::free(cfg->socket_package);
    std::free(cfg->system_package);
    std::free(cfg);
}

void restok_free(configuration *cfg) { restok_destroy(cfg); }
