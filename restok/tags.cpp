// What each tag of the policy text does to the configuration, the two tag
// tables and their print operations.
#include "restok/policy.h"

#include <err.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace RESTOK {

namespace {

// A Package or Provides value spelled as this name is looked up and defined as the package with
// the empty name. SYSTEM_NAME_LENGTH must equal the string's length without its terminator (8),
// because is_system_name compares exactly that many bytes.
const char SYSTEM_NAME[] = "_system_";
constexpr int SYSTEM_NAME_LENGTH = 8;

// Used in warnings, where no package may have been defined yet.
const char *name_or(const package *p, const char *fallback)
{
    return p ? p->name : fallback;
}

// A one-line value: the token that spans the whole value, surrounding
// white space dropped; the cursor at the token. -1 for bad syntax (no
// token, or text on a further line).
int one_line_value(DB &db, int length)
{
    char *value_end = db.cursor + length;
    int n, skip;
    db.next_token(value_end, '\n', &n, &skip);
    // The token and the blank text skipped after it must end exactly at value_end. Anything left
    // over means a second token or a second line, so the value is refused.
    if (n <= 0 || db.cursor + n + skip != value_end)
        return -1;
    return n;
}

// one_line_value with bad syntax warned about under the tag's name: the
// token's length, or -2.
int tag_value(DB &db, int length, const char *tag)
{
    // Kept before the cursor moves, so that the warning shows the whole raw value.
    char *value = db.cursor;
    int n = one_line_value(db, length);
    if (n < 0) {
        warnx("The %s tag '%.*s' has bad syntax", tag, length, value);
        // The parsers here return -1 when allocation fails, -2 after a warning about the text, and
        // 0 on success.
        return -2;
    }
    return n;
}

// Moves the package's referenced resources to the pending list (merging
// with a pending one of the same name) and forgets the rest; false when
// memory runs out.
bool release_resources(configuration *cfg, package *p)
{
    // The package's resource list is detached here. The loop below either keeps each resource on
    // the pending list or drops it.
    resource *r = clear_resources(p);
    bool ok = true;
    while (r) {
        // Taken first, since r may be handed to the pending list.
        resource *next = r->next;
        // Only resources that other packages reference are kept. RequestCb::apply and parse_object
        // count those references. A redefinition must provide them again, or report_pending warns
        // about them.
        if (r->references > 0) {
            // A pending entry of the same name absorbs the count, so each name is pending at most
            // once.
            if (resource *same = find_pending(cfg, r->name, r->name_length))
                same->references += r->references;
            else if (!append_pending(cfg, r))  // in their order, to be reported so
                ok = false;
        }
        r = next;
    }
    return ok;
}

bool is_system_name(const char *s, int n)
{
    // Exact length first, so a prefix or a longer name never matches.
    return n == SYSTEM_NAME_LENGTH && std::memcmp(s, SYSTEM_NAME, SYSTEM_NAME_LENGTH) == 0;
}

// The decimal number at the start of [p, end) as strtol reads it (leading
// white space, a sign, digits; 0 when there is none), kept inside the
// line and saturated to the range of an int.
long line_number(const char *p, const char *end)
{
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    long long v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++)
        if (v <= INT_MAX)
            v = v * 10 + (*p - '0');
    if (negative)
        v = -v;
    // Clamped either way, for example "99999999999" gives INT_MAX and "-5000000000" gives INT_MIN.
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : long(v);
}

// The shared refusal for tags that need an earlier Package tag.
int no_current_package()
{
    warnx("No current package");
    return -2;
}

}  // namespace

package *package_qualifier(DB &db, int *length, package *default_package)
{
    int n = *length;
    const char *token = db.cursor;
    const char *colon = static_cast<const char *>(std::memchr(token, ':', size_t(n)));
    // The first colon must be followed by a second colon inside the token. Otherwise the cursor
    // and *length are left alone and the default is returned. For "a:b" or "abc", default_package
    // comes back. A leading "::x" gives a zero-length qualifier.
    if (!colon || colon + 1 >= token + n || colon[1] != ':')
        return default_package;
    int qn = int(colon - token);
    package *p = find_package(db.cfg, token, size_t(qn));
    // The cursor moves past the qualifier here only when the package already exists. Otherwise the
    // name at the cursor is left to make_package.
    if (p)
        db.cursor += qn;
    else if (!(p = make_package(db, size_t(qn))))
        return nullptr;
    db.cursor += 2;
    *length = n - qn - 2;
    // nullptr only when a new package cannot be made.
    return p;
}

void report_pending(configuration *cfg)
{
    // Called before cfg->current changes, so each warning names the package whose definition left
    // the resource unprovided.
    for (resource *r = clear_pending(cfg); r; r = r->next) {
        warnx("Undefined resource '%s::%s' referenced, but not provided by the package",
              name_or(cfg->current, "??"), r->name);
        cfg->unresolved++;
    }
}

int define_package(configuration *cfg, DB &db, field *f, int length, package **out)
{
    int n = tag_value(db, length, f->t->name);
    if (n < 0)
        return n;
    // The system name becomes a zero-length name at the cursor just past it, which is the
    // empty-named package.
    if (is_system_name(db.cursor, n)) {
        db.cursor += n;
        n = 0;
    }
    package *p = find_package(cfg, db.cursor, size_t(n));
    if (!p) {
        p = make_package(db, size_t(n));
        if (!p)
            return -1;
    } else {
        // A set provider means the package was already defined by a Package or Provides tag.
        if (p->provider) {
            if (!(cfg->flags & CONFIG_EXTRA)) {
                warnx("Duplicate package '%.*s'", n, db.cursor);
                return -2;
            }
            // The earlier definition is dropped.
            for (package *q = cfg->packages; q; q = q->next)
                if (q != p && q->provider == p)
                    q->provider = nullptr;
            p->provider = nullptr;
        }
        // Only an existing package is passed here. A new one was given the name at the cursor by
        // make_package.
        db.cursor += n;
        // Resources that other packages referenced stay pending until this definition provides
        // them again.
        if (!release_resources(cfg, p))
            return -1;
        clear_objects(p);
        // Cleared so that the new definition may carry its own Source tag.
        p->source = nullptr;
    }
    *out = p;
    return 0;
}

int parse_package(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    // The '-' tag sets this flag. After it, both Package and -Package, which share this parser,
    // are refused.
    if (cfg->flags & CONFIG_ACCOUNT_MODE) {
        warnx("The package tag '%.*s' not allowed here", length, db.cursor);
        return -2;
    }
    // The previous package is closed before the checks below. Its pending resources are reported,
    // and the per-package object and request state is reset even when this tag is then refused.
    report_pending(cfg);
    cfg->current_object = nullptr;
    cfg->data_tail = nullptr;
    cfg->loose_requests = nullptr;
    if (f->next) {
        warnx("The package tag '%.*s' was not the first in record", length, db.cursor);
        return -2;
    }
    package *p;
    int r = define_package(cfg, db, f, length, &p);
    if (r != 0)
        return r;
    // A package that is its own provider was defined by a Package tag. Provides sets the current
    // package instead.
    p->provider = p;
    cfg->current = p;
    f->value = p;
    return 0;
}

int parse_provides(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    if (cfg->flags & CONFIG_ACCOUNT_MODE) {
        warnx("The Provides tag '%.*s' not allowed here", length, db.cursor);
        return -2;
    }
    package *current = cfg->current;
    if (!current)
        return no_current_package();
    // Naming the current package is refused before anything changes: with
    // an extra configuration the definition below would drop it.
    {
        // Only a peek: the cursor is put back, so define_package parses the same value again and
        // does the warning on bad syntax.
        char *value = db.cursor;
        int n = one_line_value(db, length);
        const char *name = db.cursor;
        db.cursor = value;
        if (n >= 0) {
            if (is_system_name(name, n))
                n = 0, name = "";
            if (size_t(n) == current->name_length &&
                std::memcmp(name, current->name, size_t(n)) == 0) {
                warnx("Package '%s' provides self -- this is not acceptable", current->name);
                return -2;
            }
        }
    }
    package *p;
    int r = define_package(cfg, db, f, length, &p);
    if (r != 0)
        return r;
    p->provider = current;
    // For example, a current package of type -1 that provides a package of type 3 takes type 3.
    if (current->type == -1 && p->type != -1)
        current->type = p->type;
    f->value = p;
    return 0;
}

int parse_source(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    package *current = cfg->current;
    if (!current)
        return no_current_package();
    int n = tag_value(db, length, "source");
    if (n < 0)
        return n;
    if (current->source) {
        warnx("Package '%s' has multiple source definitions: '%s' and '%.*s'", current->name,
              current->source->name, n, db.cursor);
        return -2;
    }
    char *token = db.cursor;
    int whole = n;
    package *q = package_qualifier(db, &n, cfg->source_package);
    if (!q) {
        warnx("Out of memory in parsing package '%s' source '%.*s'", current->name, whole, token);
        return -1;
    }
    if (q != cfg->source_package) {
        warnx("Bad source %s::%.*s in package '%s'", q->name, n, db.cursor, current->name);
        return -2;
    }
    resource *r = find_or_make_resource(db, q, size_t(n));
    if (!r) {
        warnx("Out of memory in parsing package '%s' source '%.*s'", current->name, n,
              db.cursor);
        return -1;
    }
    current->source = r;
    f->value = r;
    return 0;
}

int RequestCb::apply(DB &db, int length)
{
    package *current = cfg->current;
    // Empty tokens are warned about but do not fail the tag.
    if (length == 0) {
        warnx("Request for empty credential string ignored in %s", name_or(current, "(unknown)"));
        return 0;
    }
    // Any token starting with ':' is skipped whole, including "::name", so it never reaches
    // package_qualifier.
    if (*db.cursor == ':') {
        db.cursor += length;
        return 0;
    }
    int n = length;
    char *token = db.cursor;
    package *p = package_qualifier(db, &n, current);
    if (!p) {
        warnx("Cannot locate/make resource defining package for '%.*s'", length, token);
        return -1;
    }
    resource *r = find_resource(p, db.cursor, size_t(n));
    // An unqualified name that the current package lacks falls back to the system package.
    if (!r && p == current && cfg->system_package) {
        r = find_resource(cfg->system_package, db.cursor, size_t(n));
        if (r)
            p = cfg->system_package;
    }
    if (r) {
        db.cursor += n;
    } else {
        // The warning is skipped under CONFIG_EXTRA. Either way, a resource is made for the
        // request.
        if (p->provider && !(cfg->flags & CONFIG_EXTRA))
            warnx("The package '%s' does not provide for resource '%.*s'", p->name, n, db.cursor);
        r = make_resource(db, size_t(n), p);
        if (!r)
            return -1;
    }
    auto *req = static_cast<request *>(db.alloc_aligned(sizeof(request)));
    if (!req)
        return -1;
    req->pkg = p;
    req->res = r;
    *link = req;
    // The tail pointer keeps requests in the order given.
    link = &req->next;
    // Only references across packages are counted. These are what release_resources keeps pending.
    if (p != current)
        r->references++;
    return 0;
}

int ProvideCb::apply(DB &db, int length)
{
    package *current = cfg->current;
    if (length == 0) {
        warnx("Provide for empty credential string ignored in %s", name_or(current, "(unknown)"));
        return 0;
    }
    int n = length;
    char *token = db.cursor;
    package *p = package_qualifier(db, &n, current);
    if (!p) {
        warnx("Out of memory for '%.*s", length, token);
        return -1;
    }
    // A qualifier naming another package is warned about and skipped without failing.
    if (p != current) {
        warnx("Package '%s' tries to provide a credential '%s::%.*s' -- ignored", current->name,
              p->name, n, db.cursor);
        db.cursor += n;
        return 0;
    }
    // A resource still pending from an earlier definition of this package is reclaimed, with its
    // reference count intact, so report_pending no longer sees it.
    if (resource *r = take_pending(cfg, db.cursor, size_t(n))) {
        r->value = -1;
        if (!append_resource(current, r))
            return -1;
        db.cursor += n;
        return 0;
    }
    return find_or_make_resource(db, current, size_t(n)) ? 0 : -1;
}

namespace {
// Declared ahead so that parse_tokens and print_tokens can tell Request from Provide by the tag's
// address.
extern const tag request_tag;
extern const tag provide_tag;
}  // namespace

int parse_tokens(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    package *current = cfg->current;
    if (!current)
        return no_current_package();
    if (f->t == &request_tag) {
        // Requests attach to the current object. Before any Object tag, they go to the loose list,
        // which the next Object tag adopts.
        request **head = cfg->current_object ? &cfg->current_object->requests
                                             : &cfg->loose_requests;
        *head = nullptr;
        RequestCb cb(cfg, head);
        // db.split calls cb.apply once for each token of the value.
        int r = db.split(length, 0, cb);
        if (r < 0)
            return r;
        f->value = *head;
        return 0;
    }
    ProvideCb cb(cfg);
    int r = db.split(length, 0, cb);
    if (r < 0)
        return r;
    // The whole resource list of the package, not only the names from this tag.
    f->value = current->resources;
    return 0;
}

int parse_object(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    package *current = cfg->current;
    if (!current)
        return no_current_package();
    int n = tag_value(db, length, "object");
    if (n < 0)
        return n;
    package *owner = package_qualifier(db, &n, current);
    // package_qualifier returns nullptr only when making the qualifier's package fails.
    if (!owner) {
        warnx("Object registry not properly initialized");
        return -2;
    }
    // Duplicates are checked per owner within the current package.
    if (object *o = find_object(current, owner, db.cursor, size_t(n))) {
        warnx("Duplicate definition of object '%s::%s'", owner->name, o->res->name);
        return -2;
    }
    auto *obj = static_cast<object *>(db.alloc_aligned(sizeof(object)));
    if (!obj)
        return -1;
    obj->owner = owner;
    obj->requests = cfg->loose_requests;
    resource *r;
    if (owner == current) {
        // An object of its own package starts from the flags that creds_flags_from_text gives for
        // no text. A later Policy tag replaces them.
        obj->flags = creds_flags_from_text(nullptr, &obj->mask);
        // Reclaimed from the pending list exactly as in ProvideCb::apply.
        r = take_pending(cfg, db.cursor, size_t(n));
        if (r) {
            r->value = -1;
            if (!append_resource(current, r))
                return -1;
            db.cursor += n;
        } else {
            r = find_or_make_resource(db, owner, size_t(n));
        }
    } else {
        obj->flags = 0;
        obj->mask = 0;
        r = find_or_make_resource(db, owner, size_t(n));
        // An object of another package counts as a reference to that package's resource.
        if (r)
            r->references++;
    }
    if (!r)
        return -1;
    obj->res = r;
    if (!append_object(current, obj))
        return -1;
    // Later data tags append to this object, and later Policy and Request tags apply to it.
    cfg->data_tail = &obj->data;
    cfg->current_object = obj;
    f->value = obj;
    return 0;
}

int parse_policy(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    object *obj = cfg->current_object;
    if (!obj) {
        warnx("'Policy: %.*s' without preceding Object in package '%s'\n", length, db.cursor,
              name_or(cfg->current, "[no-package]"));
        return -2;
    }
    auto *text = static_cast<char *>(db.copy(0, size_t(length)));
    if (!text)
        return -1;
    f->value = text;
    obj->flags = creds_flags_from_text(text, &obj->mask);
    // A -1 result with mask 0 is reported as unknown keywords. With a nonzero mask, it is reported
    // as conflicting keywords. Either way, the tag is accepted.
    if (obj->flags == -1) {
        if (obj->mask == 0)
            warnx("'Policy: %s' has unknown keyword(s) in package '%s'\n\n", text,
                  name_or(cfg->current, "[no-package]"));
        else
            warnx("'Polixy: %s' has conflicting keyword(s) in package '%s'\n", text,
                  name_or(cfg->current, "[no-package]"));
    }
    return 0;
}

int parse_data(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    if (!cfg->current)
        return no_current_package();
    // Data before any Object tag in the package is skipped without a warning. A null value prints
    // nothing.
    if (!cfg->data_tail) {
        db.cursor += length;
        f->value = nullptr;
        return 0;
    }
    // The record header sits before the copied text, which starts at offsetof(data_record, text).
    auto *rec = static_cast<data_record *>(db.copy(offsetof(data_record, text), size_t(length)));
    if (!rec) {
        warnx("Out of memory while reading data '%s' for '%s'", f->t->name, cfg->current->name);
        return -1;
    }
    rec->fld = f;
    rec->length = length;
    *cfg->data_tail = rec;
    cfg->data_tail = &rec->next;
    f->value = rec;
    return 0;
}

int parse_account_mode(DB &db, int length, field *f)
{
    db.cfg->flags |= CONFIG_ACCOUNT_MODE;
    db.cursor += length;
    f->value = nullptr;
    return 0;
}

int parse_account_line(DB &db, int length, field *f)
{
    configuration *cfg = db.cfg;
    package *current = cfg->current;
    if (!current)
        return no_current_package();
    char *line = db.cursor;
    char *line_end = line + length;
    char *colon = static_cast<char *>(std::memchr(line, ':', size_t(length)));
    // The length of the first colon-separated field, or the whole line when there is no colon. For
    // example, "alice:x:1005" gives 5.
    int first = int((colon ? colon : line_end) - line);
    int type = current->type;
    // Lines are taken only for packages of the first two restok_types types. Others are skipped
    // without failing.
    if (type == -1 || (type != restok_types[0].type && type != restok_types[1].type)) {
        warnx("Ignoring unknown tag '%.*s' while processing '%s'", first, line, current->name);
        db.cursor = line_end;
        f->value = nullptr;
        return 0;
    }
    // The third field, read before the name's copy may overwrite the line.
    long value = -1;
    char *second = colon ? static_cast<char *>(std::memchr(colon + 1, ':',
                                                           size_t(line_end - colon - 1)))
                         : nullptr;
    // For "alice:x:1005", the second colon is at offset 7, and line_number reads 1005. With fewer
    // than two colons, the value stays -1.
    if (second)
        value = line_number(second + 1, line_end);
    resource *r = make_resource(db, size_t(first), current);
    if (!r)
        return -1;
    // Fits in an int, since line_number clamps to that range.
    r->value = int(value);
    db.cursor = line_end;
    f->value = nullptr;
    return 0;
}

// ---- Print operations ---------------------------------------------------

namespace {

// The value was set by parse_package or parse_provides, which only succeed with a package.
int print_package(const field *f, output_fn out)
{
    return out(" %s", static_cast<const package *>(f->value)->name);
}

int print_source(const field *f, output_fn out)
{
    return out(" %s", static_cast<const resource *>(f->value)->name);
}

int print_tokens(const field *f, output_fn out)
{
    // Requests print one to a line, each with its package qualifier.
    if (f->t == &request_tag) {
        for (auto *r = static_cast<const request *>(f->value); r; r = r->next)
            if (out("\n\t%s::%s", r->pkg->name, r->res->name) < 0)
                return -1;
        return 0;
    }
    if (f->t == &provide_tag) {
        for (auto *r = static_cast<const resource *>(f->value); r; r = r->next)
            if (out("\n\t%s", r->name) < 0)
                return -1;
        return 0;
    }
    // Reached only for a tag other than Request or Provide that uses these ops.
    return out("<tokens printer>");
}

int print_object(const field *f, output_fn out)
{
    return out(" %s", static_cast<const object *>(f->value)->res->name);
}

int print_data(const field *f, output_fn out)
{
    auto *rec = static_cast<const data_record *>(f->value);
    // A null record is data that was skipped for lacking an object, so nothing is printed.
    return rec ? out(" %s", rec->text) : 0;
}

int print_text(const field *f, output_fn out)
{
    // No leading space here, unlike the other printers.
    return out("%s", static_cast<const char *>(f->value));
}

int print_nothing(const field *, output_fn) { return 0; }

// Each table entry pairs a tag's parser with its printer. Provides reuses print_package, since its
// value is also a package.
const tag_ops package_ops = {parse_package, print_package};
const tag_ops source_ops = {parse_source, print_source};
const tag_ops provides_ops = {parse_provides, print_package};
const tag_ops tokens_ops = {parse_tokens, print_tokens};
const tag_ops object_ops = {parse_object, print_object};
const tag_ops data_ops = {parse_data, print_data};
const tag_ops policy_ops = {parse_policy, print_text};
const tag_ops account_mode_ops = {parse_account_mode, print_nothing};
const tag_ops account_line_ops = {parse_account_line, print_nothing};

// The length excludes the terminator, so "Package" gives 7 and "" gives 0.
#define KS_TAG(ops, name) {&ops, name, int(sizeof(name) - 1)}
const tag package_tag = KS_TAG(package_ops, "Package");
const tag source_tag = KS_TAG(source_ops, "Source");
const tag provides_tag = KS_TAG(provides_ops, "Provides");
const tag request_tag = KS_TAG(tokens_ops, "Request");
const tag provide_tag = KS_TAG(tokens_ops, "Provide");
const tag object_tag = KS_TAG(object_ops, "Object");
const tag key_tag = KS_TAG(data_ops, "Key");
const tag rank_tag = KS_TAG(data_ops, "Rank");
const tag untrusted_tag = KS_TAG(data_ops, "Untrusted");
const tag recover_tag = KS_TAG(data_ops, "Recover");
const tag grant_tag = KS_TAG(data_ops, "Grant");
const tag policy_tag = KS_TAG(policy_ops, "Policy");
// The account tags share the Package and Provides parsers, so the same checks apply to them.
const tag account_package_tag = KS_TAG(package_ops, "-Package");
const tag account_provides_tag = KS_TAG(provides_ops, "-Provides");
const tag account_mode_tag = KS_TAG(account_mode_ops, "-");
// The empty name is the account table's entry for plain account lines.
const tag account_line_tag = KS_TAG(account_line_ops, "");
#undef KS_TAG

}  // namespace

// Null-terminated, so a reader stops at the first null entry.
const tag *const restok_tags[] = {
    &package_tag, &source_tag, &provides_tag, &request_tag, &provide_tag, &object_tag,
    &key_tag,     &rank_tag,   &untrusted_tag, &recover_tag, &grant_tag,  &policy_tag,
    nullptr,
};

// The account table, also null-terminated.
const tag *const restok_account_tags[] = {
    &account_package_tag, &account_provides_tag, &account_mode_tag, &account_line_tag, nullptr,
};

}  // namespace RESTOK
