/*
 * Opens PostgreSQL's client library at run time and fills a table of function pointers from it.
 * The first call of either public function runs the load, and its outcome, table or error text,
 * stays for the life of the process, so a failed load is not tried again.
 */
#include "plant/Libpq.h"

#include <dlfcn.h>

namespace {

// The soname the headers were built for: version 5 has kept its interface since 2007.
constexpr const char* kLibrary = "libpq.so.5";

template <class F> void Bind(void* library, const char* name, F& slot, std::string& missing)
{
    slot = reinterpret_cast<F>(dlsym(library, name));
    // Keeps the first missing name alone, since one absent function is enough to refuse the
    // library.
    if (!slot && missing.empty())
        missing = name;
}

struct Loaded {
    Libpq api{};
    std::string error;
    bool ok = false;
};

Loaded Load()
{
    Loaded l;
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        l.error = std::string("cannot load ") + kLibrary + " (PostgreSQL's client library; Debian's libpq5): " + (why ? why : "not found");
        return l;
    }
    std::string missing;
#define KELMO_LIBPQ_BIND(member, name) Bind(library, #name, l.api.member, missing);
    KELMO_LIBPQ_FUNCTIONS(KELMO_LIBPQ_BIND)
#undef KELMO_LIBPQ_BIND
    if (!missing.empty()) {
        l.error = std::string(kLibrary) + " lacks " + missing;
        return l;  // kept loaded: a process opens it once
    }
    l.ok = true;
    return l;
}

const Loaded& Once()
{
    static const Loaded loaded = Load();
    return loaded;
}

}  // namespace

const Libpq* LoadLibpq() { return Once().ok ? &Once().api : nullptr; }

const std::string& LibpqLoadError() { return Once().error; }
