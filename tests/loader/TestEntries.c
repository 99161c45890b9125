/* A tiny client library for the loading tests: a handful of entries under their exported
 * names, each with a result that tells it apart, plus names a loader must not take for
 * entries. Built as C to keep the entry header honest about being C. */
#include "KvoCliStl/KvoDbCliApi.h"

#include <stdlib.h>

KVODBCLI_API int32_t _FreePtr_4(void* block)
{
    free(block);
    return 0;
}

KVODBCLI_API int32_t _CreateDbHandler_4(int32_t* handle)
{
    *handle = 4711;
    return 0;
}

KVODBCLI_API int32_t _Reindex_8(int32_t handle, int32_t recType)
{
    (void)handle;
    return 8000 + recType;
}

KVODBCLI_API int32_t _Reindex_4(int32_t handle)
{
    (void)handle;
    return 4000;
}

KVODBCLI_API int32_t _GetMaxuser_4(int32_t* maxUsers)
{
    *maxUsers = 42;
    return 0;
}

/* Not entries: the right name with the wrong byte count, and an undecorated name. */
KVODBCLI_API int32_t _InitUserEx_12(int32_t handle, const void* params, int32_t extra)
{
    (void)handle;
    (void)params;
    (void)extra;
    return 0;
}

KVODBCLI_API int32_t SetCode(int32_t handle, int32_t length, const char* code)
{
    (void)handle;
    (void)length;
    (void)code;
    return 0;
}
