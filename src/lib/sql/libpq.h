#pragma once

// libpq, loaded when the first PostgreSQL pool opens rather than when the
// program starts: its dependencies (Kerberos, LDAP, SASL, GnuTLS with its
// PKCS#11 modules) take longer to load and initialise than the whole rest of
// the start-up, and most instances never reach a PostgreSQL server. Internal
// to the PostgreSQL driver.

#include <libpq-fe.h>

#include "lib/base/result.h"

namespace oxvane::sql {

// Every libpq function the driver calls.
// clang-format off
#define OX_LIBPQ_FUNCTIONS(X) \
  X(PQcancel)                 \
  X(PQclear)                  \
  X(PQcmdTuples)              \
  X(PQconnectPoll)            \
  X(PQconnectStart)           \
  X(PQconninfoFree)           \
  X(PQconninfoParse)          \
  X(PQconsumeInput)           \
  X(PQerrorMessage)           \
  X(PQfinish)                 \
  X(PQfname)                  \
  X(PQfreeCancel)             \
  X(PQfreemem)                \
  X(PQftype)                  \
  X(PQgetCancel)              \
  X(PQgetCopyData)            \
  X(PQgetResult)              \
  X(PQgetisnull)              \
  X(PQgetlength)              \
  X(PQgetvalue)               \
  X(PQisBusy)                 \
  X(PQnfields)                \
  X(PQnotifies)               \
  X(PQntuples)                \
  X(PQputCopyEnd)             \
  X(PQresStatus)              \
  X(PQresultErrorField)       \
  X(PQresultErrorMessage)     \
  X(PQresultStatus)           \
  X(PQsendPrepare)            \
  X(PQsendQuery)              \
  X(PQsendQueryParams)        \
  X(PQsendQueryPrepared)      \
  X(PQsetNoticeReceiver)      \
  X(PQsetSingleRowMode)       \
  X(PQsocket)                 \
  X(PQstatus)                 \
  X(PQtransactionStatus)      \
  X(PQunescapeBytea)
// clang-format on

struct LibPq {
#define OX_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
  OX_LIBPQ_FUNCTIONS(OX_LIBPQ_MEMBER)
#undef OX_LIBPQ_MEMBER
};

// The library, loaded once (thread-safe); fails like "load libpq.so.5: ..."
// when it or one of its functions is missing.
Result<const LibPq*> LoadLibPq();

// The loaded library; only for code that runs after LoadLibPq succeeded.
const LibPq& Pq();

}  // namespace oxvane::sql
