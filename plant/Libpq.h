#pragma once
// libpq, opened when the plant's database is first wanted instead of at every start of the
// program: a station starts the program once per scanner, and libpq brings some twenty
// libraries (Kerberos, LDAP, TLS) that only the collector uses, each costing every child its
// share of a start-up herd.
#include <libpq-fe.h>

#include <string>

// Each function the plant uses: its member here, its name in the library.
#define KELMO_LIBPQ_FUNCTIONS(X)                                                                      \
    X(connectdb, PQconnectdb) X(status, PQstatus) X(errorMessage, PQerrorMessage) X(finish, PQfinish) \
    X(reset, PQreset) X(exec, PQexec) X(execParams, PQexecParams) X(resultStatus, PQresultStatus)     \
    X(resultErrorMessage, PQresultErrorMessage) X(resultErrorField, PQresultErrorField)              \
    X(ntuples, PQntuples) X(nfields, PQnfields) X(getvalue, PQgetvalue) X(clear, PQclear) X(conninfoParse, PQconninfoParse)      \
    X(conninfoFree, PQconninfoFree) X(setNoticeProcessor, PQsetNoticeProcessor)                        \
    X(user, PQuser) X(host, PQhost) X(port, PQport) X(db, PQdb)

struct Libpq {
#define KELMO_LIBPQ_MEMBER(member, name) decltype(&::name) member;
    KELMO_LIBPQ_FUNCTIONS(KELMO_LIBPQ_MEMBER)
#undef KELMO_LIBPQ_MEMBER
};

// The library, loaded on the first call from any thread; nullptr when it cannot be.
const Libpq* LoadLibpq();
// Why it could not be.
const std::string& LibpqLoadError();
