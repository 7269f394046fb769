// Bringing a loaded policy into the kernel: packages and resources become
// tokens or named credentials, and every object becomes a credential
// policy.
#include "restok/policy.h"
#include "restok/restok.h"
#include "restok/socket_policy.h"

#include <err.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

using RESTOK::configuration;
using RESTOK::object;
using RESTOK::package;
using RESTOK::request;
using RESTOK::resource;

namespace RESTOK {

// The objects of every resource, in package and object order, made once
// per activation.
struct object_index {
    std::unordered_map<const resource *, std::vector<const object *>> map;
};

}  // namespace RESTOK

namespace {

constexpr size_t NAME_ROOM = 512;

// The objects defined on r, in package and object order: from the
// activation's index when there is one, else gathered into scanned. Null
// when memory runs out.
const std::vector<const object *> *objects_on(const configuration *cfg, const resource *r,
                                              std::vector<const object *> &scanned)
{
    if (cfg->by_resource) {
        auto it = cfg->by_resource->map.find(r);
        return it == cfg->by_resource->map.end() ? &scanned : &it->second;
    }
    try {
        for (const package *q = cfg->packages; q; q = q->next)
            for (const object *o = q->objects; o; o = o->next)
                if (o->res == r)
                    scanned.push_back(o);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return &scanned;
}

// Indexes the objects of the configuration by resource for one activation;
// released by the destructor.
class activation_index {
public:
    explicit activation_index(configuration *cfg) : cfg_(cfg)
    {
        auto *index = new (std::nothrow) RESTOK::object_index;
        if (!index)
            return;
        try {
            for (const package *q = cfg->packages; q; q = q->next)
                for (const object *o = q->objects; o; o = o->next)
                    index->map[o->res].push_back(o);
        } catch (const std::bad_alloc &) {
            delete index;
            return;  // without an index each look-up scans
        }
        cfg->by_resource = index;
    }
    ~activation_index()
    {
        delete cfg_->by_resource;
        cfg_->by_resource = nullptr;
    }
    activation_index(const activation_index &) = delete;
    activation_index &operator=(const activation_index &) = delete;

private:
    configuration *cfg_;
};

// Defines the resources of one package (its own provider) whose value is
// still unresolved; the result -1 when any could not be.
int define_package_resources(configuration *cfg, package *p)
{
    // Ends as -1 when any resource conflicts in type or fails to register, yet the loop goes on,
    // so every resource of the package still gets its attempt.
    int result = 0;
    // Resources of the package that provides for the system package are looked up with an empty
    // package name, so "shared" there is looked up as "::shared"; any other package uses its own
    // name, so net's dialout is looked up as "net::dialout".
    const char *prefix =
        cfg->system_package && cfg->system_package->provider == p ? "" : p->name;
    for (resource *r = p->resources; r; r = r->next) {
        // A value other than -1 is already resolved and is left alone, so a second pass over the
        // same package registers nothing twice.
        if (r->value != -1)
            continue;
        // Names starting with '/' are handled by the socket policy, except in the source package,
        // where they are treated like any other name.
        if (r->name[0] == '/' && p != cfg->source_package)
            continue;  // a socket object
        long value = -1;
        // A name that already reads as a credential takes that type and value; t is -1 only when
        // the text does not resolve.
        int t = restok_credential(prefix, r->name, &value);
        if (t != -1) {
            // The first resolved resource fixes the package's type. A later one of another type is
            // reported and fails the step, but its value is still stored.
            if (p->type == -1) {
                p->type = t;
            } else if (p->type != t) {
                warnx("Resource '%s::%s' has conflicting resource type %d != %d -- all "
                      "resources of package must be of same type",
                      p->name, r->name, t, p->type);
                result = -1;
            }
            r->value = int(value);
            continue;
        }
        // A name that does not resolve becomes a token of the group type. In the test, UID already
        // has type 1, so "ghost" cannot be one (GRP is 3).
        if (p->type == -1) {
            p->type = restok_grp_type;
        } else if (p->type != restok_grp_type) {
            warnx("Resource '%s::%s' cannot be defined -- package not configured for GRP (%d) "
                  "but %d",
                  p->name, r->name, restok_grp_type, p->type);
            result = -1;
            continue;
        }
        // An id of 0 or -1 means the package was never registered. The resource is skipped and
        // reported, and this case alone does not change the result.
        if (p->id <= 0) {
            warnx("Resource '%s::%s' cannot be registered -- package is not registerable",
                  p->name, r->name);
            continue;
        }
        // An answer of 0 or below defines nothing: the resource stays
        // unresolved, so no credential set ever holds it.
        int id = restok_define(r->name, p->id);
        if (id <= 0) {
            // A negative answer is reported with the errno text (warn), and an answer of zero
            // without it (warnx).
            if (id < 0)
                warn("Could not register token '%s::%s' -- return id %d", p->name, r->name, id);
            else
                warnx("Could not register token '%s::%s' -- return id %d", p->name, r->name, id);
            result = -1;
            continue;
        }
        // The token id the kernel returned becomes the resource's value, which build_object_creds
        // later adds as (GRP, value).
        r->value = id;
    }
    return result;
}

}  // namespace

// Returns the credential type of "package::resource" and stores its value. UID::root gives type 1
// and value 0, and a 600-byte name gives -1 and value -1 without any look-up.
int restok_credential(const char *package_name, const char *resource_name, long *value)
{
    char text[NAME_ROOM];
    int n = std::snprintf(text, sizeof text, "%s::%s", package_name, resource_name);
    // A negative n is an encoding error. An n of NAME_ROOM or more means the text was cut short,
    // and a cut name would resolve to some other credential.
    if (n < 0 || size_t(n) >= sizeof text) {
        *value = -1;
        return -1;
    }
    return creds_from_text(text, value);
}

// A null package name sends the object name unchanged, as with socket names such as "/inet".
// Otherwise the name sent is "package::object".
int define_object_policy(const char *package_name, int flags, const char *object_name,
                         const creds_set *set)
{
    if (!package_name)
        return creds_define_policy(flags, object_name, set);
    char name[NAME_ROOM];
    int n = std::snprintf(name, sizeof name, "%s::%s", package_name, object_name);
    // A name that does not fit is refused before anything reaches the kernel, so no request is
    // recorded.
    if (n < 0 || size_t(n) >= sizeof name)
        return -1;
    return creds_define_policy(flags, name, set);
}

// Registers the system package first, under an empty name with parent 0. Then it registers each
// package that is its own provider and defines its unresolved resources. A null configuration
// gives -1.
int restok_define_resources(configuration *cfg)
{
    if (!cfg)
        return -1;
    int result = 0;
    if (package *sys = cfg->system_package) {
        sys->id = restok_define("", 0);
        if (sys->id <= 0) {
            warnx("Could not register package '%s' for the kernel module -- return id %d",
                  sys->name, sys->id);
            result = -1;
            // An answer of 0 is turned into -1 like a failure, so later tests of id <= 0 or id > 0
            // treat the package as unregistered.
            sys->id = -1;
        }
        // The provider of the system package shares its id, so the provider's resources register
        // under the system package.
        if (sys->provider)
            sys->provider->id = sys->id;
    }
    for (package *p = cfg->packages; p; p = p->next) {
        // A package with no provider becomes its own. Packages provided by another are skipped
        // here, so nothing is registered for them.
        if (!p->provider)
            p->provider = p;
        if (p->provider != p)
            continue;
        // Only unregistered packages whose names do not start with '_' are registered, and only
        // when they have resources or objects. In the test this gives net 2, other 5 and sockets
        // 6.
        if (p->id == 0 && p->name[0] != '_' && (p->resources || p->objects)) {
            p->id = restok_define(p->name, 0);
            if (p->id <= 0) {
                warnx("Could not register package '%s' for the kernel module -- return id %d",
                      p->name, p->id);
                result = -1;
                p->id = -1;
            }
        }
        // Resources are defined even when the package failed to register. Those that must become
        // group tokens are then reported as not registrable.
        if (define_package_resources(cfg, p) != 0)
            result = -1;
    }
    return result;
}

// Fills set with the package's own id, then its source token, then the requests of every object on
// r, kept only when filter holds them. Returns 0, or -1 on failure, and 1 when the source cannot
// be added.
int build_object_creds(configuration *cfg, creds_handle *set, package *p, resource *r,
                       const creds_set *filter)
{
    // Without a group type no package id can be expressed, so nothing is added.
    if (restok_grp_type == -1)
        return -1;
    // The source package contributes no package id, so the SRC policies hold only what their
    // requests grant.
    if (p->id > 0 && p != cfg->source_package) {
        if (creds_add(set, restok_grp_type, p->id) != 0) {
            warnx("Couldn't add package id for '%s' to policy", p->name);
            return -1;
        }
    }
    if (p->source) {
        // The source's value belongs to the type it was resolved in, the
        // source package's; a source that resolved to nothing is granted
        // nowhere.
        package *sp = cfg->source_package;
        // The source package's own type is used first, then its provider's.
        int type = sp ? sp->type : -1;
        if (type == -1 && sp && sp->provider)
            type = sp->provider->type;
        // An unresolved source is reported and left out, and the build still succeeds.
        if (type == -1 || p->source->value == -1) {
            warnx("Source '%s' of '%s' resolves to no token -- not added", p->source->name,
                  p->name);
        } else if (creds_add(set, type, int(p->source->value)) != 0) {
            warnx("Couldn't add source id for '%s' to policy", p->name);
            return 1;
        }
    }
    // scanned lives in this frame so that the pointer objects_on returns stays valid through the
    // loop.
    std::vector<const object *> scanned;
    const std::vector<const object *> *on_r = objects_on(cfg, r, scanned);
    if (!on_r)
        return -1;
    for (const object *o : *on_r) {
        for (request *req = o->requests; req; req = req->next) {
            package *rp = req->pkg;
            // A request's type is its package's type or, failing that, its provider's. For net's
            // "dialout" this is GRP 3 with value 3, which gives the entry (3, 3).
            int type = rp->type;
            if (type == -1)
                type = rp->provider ? rp->provider->type : -1;
            long value = req->res->value;
            // The warning prints the package's id and the resource's value, as in
            // 'UID(1::-1)::ghost(-1)'. The request is dropped and the others stay.
            if (type == -1 || value == -1) {
                warnx("Policy for '%s' refers to undefined resource '%s(%d::%ld)::%s(%ld)' "
                      "-- ignored",
                      r->name, rp->name, type, long(rp->id), req->res->name, value);
                continue;
            }
            // Only the source package's policies pass a filter. In the tests, SRC::trusted asks
            // for alice and staff, SRC::SRC grants alice and root, so only alice (3, 1500) is
            // kept.
            if (filter && !creds_has(filter, type, int(value)))
                continue;
            if (creds_add(set, type, int(value)) != 0) {
                warnx("Couldn't add '%s:%s to policy", rp->name, req->res->name);
                return -1;
            }
        }
    }
    return 0;
}

// Returns -1 when the configuration is null or there is no group type. Otherwise it sends one
// object policy for each resource that has policy, and returns 0 or -1 depending on whether every
// definition succeeded.
int restok_activate_policy(configuration *cfg)
{
    if (!cfg || restok_grp_type == -1)
        return -1;
    // The index exists only for this call, and its destructor removes it on every return path.
    activation_index index(cfg);
    int result = 0;
    creds_handle filter = creds_empty();
    resource *src = cfg->source_package
                        ? RESTOK::find_resource(cfg->source_package, "SRC", 3)
                        : nullptr;
    if (src) {
        // The filter is built without a filter of its own. Its result becomes the starting result,
        // and activation goes on.
        result = build_object_creds(cfg, &filter, cfg->source_package, src, nullptr);
    } else {
        warnx("Didn't find object for 'SRC::SRC'");
    }
    creds_handle set = creds_empty();
    package *socket_provider = cfg->socket_package ? cfg->socket_package->provider : nullptr;
    for (package *p = cfg->packages; p; p = p->next) {
        // The socket package loads the socket policy from its provider at its place in package
        // order. Neither it nor its provider sends object policies here.
        if (p == cfg->socket_package) {
            if (socket_provider)
                load_socket_policy(cfg, socket_provider);
            continue;
        }
        if (socket_provider && p == socket_provider)
            continue;
        bool is_src = p == cfg->source_package;
        for (resource *r = p->resources; r; r = r->next) {
            int flags = 0;
            // Every resource of the source package is sent, with flags 0 and the prefix "SRC",
            // whether or not any object is on it.
            const char *prefix = "SRC";
            if (!is_src) {
                object *first = nullptr;
                // Only the objects of p's own list count. In the test, the object "other" places
                // on net::dialout sends no policy, because net has no object there.
                for (object *o = p->objects; o && !first; o = o->next)
                    if (o->res == r)
                        first = o;
                if (!first)
                    continue;
                if (first->flags == -1) {
                    // Its "Policy:" line was reported when it was read; a
                    // guessed flag word would reach the kernel as policy.
                    warnx("Policy for '%s::%s' not loaded -- its 'Policy:' line does not parse",
                          p->name, r->name);
                    if (result == 0)
                        result = -1;
                    continue;
                }
                // The flags come from the first object alone, even when several objects of p are
                // on r.
                flags = first->flags;
                // Socket names ('/') are sent without a prefix, and other names as
                // "package::resource".
                prefix = r->name[0] == '/' ? nullptr : p->name;
            }
            // The set handle is reused for each policy, and the reset returns the handle to use
            // from then on.
            set = creds_reset(set);
            // A build failure stops the whole activation. Policies sent before it stay in the
            // kernel.
            int rc = build_object_creds(cfg, &set, p, r, is_src ? filter : nullptr);
            if (rc != 0) {
                creds_release(set);
                creds_release(filter);
                return rc;
            }
            // A policy the kernel refused is not in force: the step goes
            // on with the others, and its result says that one failed.
            if (define_object_policy(prefix, flags, r->name, set) != 0) {
                warnx("Failed loading policy for '%s::%s'", p->name, r->name);
                if (result == 0)
                    result = -1;
            }
        }
    }
    creds_release(set);
    creds_release(filter);
    return result;
}
