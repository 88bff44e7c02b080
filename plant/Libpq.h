#pragma once
// libpq, opened when the plant's database is first wanted instead of at every start of the
// program: a station starts the program once per scanner, and libpq brings some twenty
// libraries (Kerberos, LDAP, TLS) that only the collector uses, each costing every child its
// share of a start-up herd.
#include <libpq-fe.h>

#include <string>

struct Libpq {
    decltype(&::PQconnectdb) connectdb;
    decltype(&::PQstatus) status;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQfinish) finish;
    decltype(&::PQreset) reset;
    decltype(&::PQexec) exec;
    decltype(&::PQexecParams) execParams;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQresultErrorMessage) resultErrorMessage;
    decltype(&::PQresultErrorField) resultErrorField;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQclear) clear;
};

// The library, loaded on the first call from any thread; nullptr when it cannot be.
const Libpq* LoadLibpq();
// Why it could not be.
const std::string& LibpqLoadError();
