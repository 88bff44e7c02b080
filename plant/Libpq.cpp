#include "plant/Libpq.h"

#include <dlfcn.h>

namespace {

// The soname the headers were built for: version 5 has kept its interface since 2007.
constexpr const char* kLibrary = "libpq.so.5";

template <class F> bool Bind(void* library, const char* name, F& slot, std::string& missing)
{
    slot = reinterpret_cast<F>(dlsym(library, name));
    if (!slot && missing.empty())
        missing = name;
    return slot != nullptr;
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
    Libpq& a = l.api;
    Bind(library, "PQconnectdb", a.connectdb, missing);
    Bind(library, "PQstatus", a.status, missing);
    Bind(library, "PQerrorMessage", a.errorMessage, missing);
    Bind(library, "PQfinish", a.finish, missing);
    Bind(library, "PQreset", a.reset, missing);
    Bind(library, "PQexec", a.exec, missing);
    Bind(library, "PQexecParams", a.execParams, missing);
    Bind(library, "PQresultStatus", a.resultStatus, missing);
    Bind(library, "PQresultErrorMessage", a.resultErrorMessage, missing);
    Bind(library, "PQresultErrorField", a.resultErrorField, missing);
    Bind(library, "PQntuples", a.ntuples, missing);
    Bind(library, "PQgetvalue", a.getvalue, missing);
    Bind(library, "PQclear", a.clear, missing);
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
